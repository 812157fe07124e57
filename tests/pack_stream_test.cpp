// qvtx reading its input as a stream: the container depends on the bytes alone (not on
// how they arrive or on the thread count), the scan finds files across the edges of its
// window and only whole ones, files too large to take whole pass through, long inputs
// split into container streams that decode apart, and memory stays within its bound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bits/grow_buffer.h"
#include "crnsynth/synth_params.h"
#include "crnsynth/synth_stream.h"
#include "pack/container_list.h"
#include "pack/packer.h"
#include "platform/threads.h"
#include "support/decode_runs.h"
#include "support/program_run.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Defining this leaves out the long stream test at the end, which measures qvtx's resident memory:
// a sanitizer's own bookkeeping memory would count towards that peak.
#define STREAM_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test sits in a nested #if because a preprocessor without __has_feature cannot parse
// the call, even behind a defined() check on the same line.
#define STREAM_TEST_SANITIZED 1
#endif
#endif

namespace {

const uint64_t MiB = 1ull << 20;

// Seed and size settle the bytes, so a caller can make the same input again. The single read must
// deliver the full size; a shorter one would leave zeros at the end and fail the expectation.
Bytes generated(uint64_t seed, uint64_t size) {
    SynthStream stream;
    EXPECT_EQ(openSynthStream(&stream, seed, size), 1);
    Bytes bytes(size);
    EXPECT_EQ(readSynthStream(&stream, bytes.data(), size), size);
    closeSynthStream(&stream);
    return bytes;
}

// A width of 0 takes the parameters from the seed and ignores the height. Any other width makes a
// DXT5 file of that size with 8192 entries asked for in each palette and a random order, which is
// how the tests get files of several MiB.
Bytes synthesized(uint64_t seed, uint32_t width, uint32_t height) {
    SynthParams params;
    defaultSynthParams(&params);
    if (width == 0) {
        randomSynthParams(seed, &params);
    } else {
        params.seed = seed;
        params.format = crnFormatDxt5;
        params.width = width;
        params.height = height;
        for (uint32_t& count : params.paletteCounts) count = 8192;
        params.order = synthOrderRandom;
    }
    GrowBuffer out = {};
    EXPECT_EQ(synthesizeCrn(&params, &out), 1);
    Bytes bytes(out.data, out.data + out.size);
    freeGrowBuffer(&out);
    return bytes;
}

// Uses the low byte of each draw. The standard fixes this generator's sequence, so a seed gives
// the same bytes on any platform.
Bytes noise(uint64_t seed, size_t n) {
    std::mt19937_64 rng(seed);
    Bytes bytes(n);
    for (auto& b : bytes) b = (uint8_t)rng();
    return bytes;
}

Bytes joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& part : parts) appendAll(all, part);
    return all;
}

// n must not exceed the size of bytes, as the end iterator is formed without a check.
Bytes head(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

struct Packed {
    Bytes container;
    PackStatistics statistics;
};

// A splitSize of 0 leaves the output as one container stream. The statistics come back beside the
// container so that tests can check how the input was divided as well as what was written.
Packed packInProcess(const Bytes& input, uint32_t threads = 4, uint64_t memoryLimit = 512 * MiB,
                     uint64_t splitSize = 0) {
    char* data = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&data, &size);
    ContainerWriter writer = {out, 0, 0};
    PackSettings settings = {threads, memoryLimit, 32 * MiB, splitSize, nullptr, nullptr};
    Packed packed;
    EXPECT_EQ(packBytes(input.data(), input.size(), &settings, &writer, &packed.statistics), packOk);
    // A memory stream settles data and size only when flushed or closed, so the close has to come
    // before the copy. The buffer then belongs to the caller, hence the free.
    fclose(out);
    packed.container.assign(data, data + size);
    free(data);
    return packed;
}

Bytes decoded(const Bytes& container) {
    MemoryDecode result = decodeInMemory(container, 4, 512 * MiB);
    EXPECT_EQ(result.ok, 1);
    return result.output;
}

std::string listing(const Bytes& container) {
    FILE* in = fmemopen(const_cast<uint8_t*>(container.data()), container.size(), "rb");
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ListTotals totals;
    char error[256] = "";
    EXPECT_EQ(listContainer(in, out, 4, &totals, error, sizeof error), 1) << error;
    fclose(in);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

// The lines "container N: offset O, S bytes; output offset P, T bytes" of a listing.
struct StreamRange {
    // The first pair counts bytes in the packed container, the second pair bytes in the decoded
    // output.
    uint64_t offset, size, outputOffset, outputSize;
};

// Lines that do not yield all five numbers are skipped without an error, so a caller should check
// the number of ranges against a count from elsewhere.
std::vector<StreamRange> streamRanges(const std::string& text) {
    std::vector<StreamRange> ranges;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        unsigned n;
        unsigned long long offset, size, outOffset, outSize;
        if (sscanf(text.c_str() + at, "container %u: offset %llu, %llu bytes; output offset %llu, %llu bytes",
                   &n, &offset, &size, &outOffset, &outSize) == 5)
            ranges.push_back({offset, size, outOffset, outSize});
        // Without this break a last line lacking its newline would loop forever: npos + 1 wraps to
        // 0 and the scan would start over. Text that does end in a newline leaves through the loop
        // condition, with at equal to the size.
        if (text.find('\n', at) == std::string::npos) break;
    }
    return ranges;
}

// Writes the bytes into a pipe in pieces of random sizes with short pauses, so that the
// reader sees every kind of short read.
void trickle(const Bytes& bytes, uint64_t seed, int fd) {
    std::mt19937_64 rng(seed);
    size_t done = 0;
    while (done < bytes.size()) {
        // About one piece in four may reach 300000 bytes, more than a Linux pipe holds by default,
        // so the write blocks until the reader drains it; the others stay at 5000 or less.
        size_t n = 1 + rng() % (rng() % 4 == 0 ? 300000 : 5000);
        if (n > bytes.size() - done) n = bytes.size() - done;
        ssize_t wrote = write(fd, bytes.data() + done, n);
        // With SIGPIPE ignored, a reader that has gone shows up here as -1. The loop just stops
        // and leaves it to the caller's checks on status and output to report the failure.
        if (wrote <= 0) break;
        // Advances by what the pipe took, not by n, so a partial write loses nothing.
        done += (size_t)wrote;
        if (rng() % 16 == 0) usleep(200);
    }
}

TEST(PackStream, ContainerDependsOnTheBytesAlone) {
    Bytes input = generated(3, 3 * MiB / 2 + 12345);
    // This in-process result, made with 4 threads, is the one that the file, pipe and threadless
    // runs below must match byte for byte.
    Packed reference = packInProcess(input);
    EXPECT_GT(reference.statistics.crnModelled, 2u);
    EXPECT_GT(reference.statistics.crnUnreadable, 0u);   // the stream's broken copies
    EXPECT_EQ(decoded(reference.container), input);

    // From a file and through a pipe that delivers odd pieces, on several thread counts.
    std::string dir = makeTempDir();
    writeFileBytes(dir + "/in", input);
    for (const char* threads : {"1", "3", "16"}) {
        SCOPED_TRACE(threads);
        std::string fromFile = dir + "/file" + threads;
        ASSERT_EQ(runProgram(QVTX_PATH, {"-t", threads, dir + "/in", fromFile}, {}).status, 0);
        EXPECT_EQ(readFileBytes(fromFile), reference.container);
        int out = open((dir + "/pipe" + threads).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        StartedProgram packer = startProgram(QVTX_PATH, {"-t", threads}, out);
        close(out);
        ASSERT_NE(packer.pid, 0);
        signal(SIGPIPE, SIG_IGN);   // a packer that fails early must not end the test
        // The thread count doubles as the seed, so each round cuts the input into different
        // pieces.
        trickle(input, std::stoi(threads), packer.inputFd);
        EXPECT_EQ(finishProgram(&packer).status, 0);
        EXPECT_EQ(readFileBytes(dir + "/pipe" + threads), reference.container);
    }
    // An output that fails ends the run at once, files in flight or not.
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    // Writes to /dev/full fail with a no-space error. Where the device cannot be opened, this part
    // is skipped.
    if (full >= 0) {
        StartedProgram packer = startProgram(QVTX_PATH, {"-t", "4"}, full);
        close(full);
        ASSERT_NE(packer.pid, 0);
        trickle(input, 9, packer.inputFd);
        EXPECT_EQ(finishProgram(&packer).status, 1);
    }
    // With no modelling thread able to start, the packer models the files itself.
    setThreadStartLimitForTesting(0);
    Packed alone = packInProcess(input, 8);
    // The limit outlasts the call, so it is lifted again for whatever runs later in this process.
    setThreadStartLimitForTesting(-1);
    EXPECT_EQ(alone.container, reference.container);
}

TEST(PackStream, WritesWhileTheInputStillFlows) {
    // Half of the input goes in and the pipe stays open: what is decided must come out.
    Bytes input = generated(4, 16 * MiB);
    std::string dir = makeTempDir();
    std::string outPath = dir + "/out";
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    StartedProgram packer = startProgram(QVTX_PATH, {"-t", "4", "-g", "16"}, out);
    close(out);
    ASSERT_NE(packer.pid, 0);
    signal(SIGPIPE, SIG_IGN);
    const size_t half = input.size() / 2;
    // The input is 16 MiB, so this writes 8 MiB. A blocking write of that size returns only after
    // the packer has read all but what the pipe itself can hold.
    ASSERT_EQ(write(packer.inputFd, input.data(), half), (ssize_t)half);
    size_t early = 0;
    // Polls every 50 ms for at most 600 rounds, about 30 seconds, and stops as soon as 1 MiB has
    // come out.
    for (int wait = 0; wait < 600 && early < MiB; wait++) {
        usleep(50000);
        early = readFileBytes(outPath).size();
    }
    // The packer has not seen the end of its input yet, so a packer that held its output back
    // until then would fail here.
    EXPECT_GE(early, MiB);
    ASSERT_EQ(write(packer.inputFd, input.data() + half, input.size() - half),
              (ssize_t)(input.size() - half));
    EXPECT_EQ(finishProgram(&packer).status, 0);
    EXPECT_EQ(decoded(readFileBytes(outPath)), input);
}

TEST(PackStream, ScanFindsWholeFilesAcrossItsWindowAndPassesLargeOnesThrough) {
    const Bytes a = synthesized(11, 0, 0), b = synthesized(12, 0, 0);
    const Bytes large = synthesized(13, 4096, 4096);     // larger than the scan window
    const Bytes costly = synthesized(14, 4096, 2048);    // its blocks alone outgrow a 16 MiB decoder's budget
    // The cases rely on these sizes: large has to outgrow the window of 3211264 bytes. If the
    // synthesizer changes, these checks fail first instead of the counts below.
    ASSERT_GT(large.size(), 4 * MiB);
    ASSERT_LT(costly.size(), 8 * MiB);
    const uint64_t window = 3 * MiB + 64 * 1024;         // where the scan window first ends
    struct Case {
        const char* name;
        Bytes input;
        uint64_t memoryLimit;
        uint32_t found, modelled, tooLarge, rawBlocks, storedChunks;
    };
    // Stored stretches are counted in chunks of at most 1 MiB, hence the rounding up. Noise of
    // window - 64 KiB is exactly 3 MiB and gives 3 chunks; window - 100 is 3211164 bytes and gives
    // 4. In the cut-off case the final + 1 is the 10 bytes after the last whole file, a stretch of
    // their own.
    const Case cases[] = {
        {"a short gap between files is a raw block", joined({a, noise(1, 65535), b}), 512 * MiB,
         2, 2, 0, 1, 0},
        {"a gap of 64 KiB between files is stored", joined({a, noise(2, 65536), b}), 512 * MiB,
         2, 2, 0, 0, 1},
        {"a file at the window's end", joined({noise(3, window - 64 * 1024), a}), 512 * MiB,
         1, 1, 0, 0, 3},
        {"a file just before the window's end", joined({noise(4, window - 100), a}), 512 * MiB,
         1, 1, 0, 0, 4},
        {"a file cut off past the window hides a whole one",
         joined({noise(5, 100), head(large, large.size() / 2), a, noise(6, 10)}), 512 * MiB,
         1, 1, 0, 0, (uint32_t)((100 + large.size() / 2 + MiB - 1) / MiB) + 1},
        {"a file cut off at the end is stored", joined({a, head(b, b.size() / 2)}), 512 * MiB,
         1, 1, 0, 0, 1},
        {"a file larger than the largest taken whole is streamed through",
         joined({a, noise(7, 100), large, noise(8, 50), b}), 8 * MiB,
         3, 2, 1, 2, (uint32_t)((large.size() + MiB - 1) / MiB)},
        {"a file whose blocks cannot fit a group goes raw unmodelled",
         joined({a, noise(9, 10), costly}), 16 * MiB, 2, 1, 1, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Packed packed = packInProcess(c.input, 4, c.memoryLimit);
        const PackStatistics& s = packed.statistics;
        // Found counts files that are then passed through as well: the case with the large file
        // finds 3, models 2 and counts 1 as too large.
        EXPECT_EQ(s.crnFound, c.found);
        EXPECT_EQ(s.crnModelled, c.modelled);
        EXPECT_EQ(s.crnTooLarge, c.tooLarge);
        EXPECT_EQ(s.rawBlocks, c.rawBlocks);
        EXPECT_EQ(s.storedChunks, c.storedChunks);
        EXPECT_EQ(s.inputBytes, c.input.size());
        EXPECT_EQ(decoded(packed.container), c.input);
    }
}

TEST(PackStream, SplitStreamsDecodeApartAtTheOffsetsListed) {
    Bytes input = generated(5, 2 * MiB);
    Packed whole = packInProcess(input);
    Packed split = packInProcess(input, 4, 512 * MiB, MiB / 4);
    EXPECT_EQ(whole.statistics.containers, 1u);
    // 2 MiB over a split size of 256 KiB would be 8 streams. Asking for only 4 keeps the test from
    // fixing where each cut falls.
    ASSERT_GE(split.statistics.containers, 4u);
    EXPECT_EQ(decoded(split.container), input);

    // Every stream the listing names decodes alone to its share of the output.
    std::vector<StreamRange> ranges = streamRanges(listing(split.container));
    // Also guards the parsing, since streamRanges drops lines it cannot read.
    EXPECT_EQ(ranges.size(), split.statistics.containers);
    // Each range must start where the one before it ended, from 0 up to both totals. Together the
    // checks show that the streams cover container and output without gap or overlap.
    uint64_t nextOffset = 0, nextOutput = 0;
    for (const StreamRange& range : ranges) {
        SCOPED_TRACE(range.offset);
        EXPECT_EQ(range.offset, nextOffset);
        EXPECT_EQ(range.outputOffset, nextOutput);
        Bytes piece(split.container.begin() + range.offset,
                    split.container.begin() + range.offset + range.size);
        Bytes out = decoded(piece);
        // Fatal on a mismatch, because the comparison below reads out.size() bytes of the input
        // from this offset.
        ASSERT_EQ(out.size(), range.outputSize);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin() + range.outputOffset));
        nextOffset = range.offset + range.size;
        nextOutput = range.outputOffset + range.outputSize;
    }
    EXPECT_EQ(nextOffset, split.container.size());
    EXPECT_EQ(nextOutput, input.size());
}

TEST(PackStream, SplitSizeFromTheCommandLine) {
    // Stored bytes mostly, as this is about the option; a CRN file on either side of the cut.
    Bytes input = joined({synthesized(1, 0, 0), noise(10, 17 * MiB), synthesized(2, 0, 0)});
    // The noise alone is 17 MiB and so passes the 16 MiB mark once, which gives the two streams
    // expected.
    ProgramResult split = runProgram(QVTX_PATH, {"--split-size", "16", "-t", "4"}, input);
    ASSERT_EQ(split.status, 0);
    ProgramResult list = runProgram(QVTX_PATH, {"-l"}, split.output);
    EXPECT_EQ(streamRanges(std::string(list.output.begin(), list.output.end())).size(), 2u);
    EXPECT_EQ(decoded(split.output), input);
    // A missing value, a value one below the 16 accepted above and an unknown suffix must all end
    // with status 2, distinct from the 1 of a failed output.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--split-size"}, {"--split-size", "15"}, {"--split-size", "1T"}})
        EXPECT_EQ(runProgram(QVTX_PATH, bad, {}).status, 2) << bad.back();
}

#ifndef STREAM_TEST_SANITIZED
// generator | qvtx | unqvtx | compare, the stream made on the fly on both ends, with qvtx's
// peak resident memory measured against its bound.
long longStreamPeakKb(uint64_t size, const std::vector<std::string>& qvtxArgs, bool* identical) {
    signal(SIGPIPE, SIG_IGN);   // a program that fails early must not end the test
    // A reader sees the end of a pipe only when every copy of its write end is closed.
    // Close-on-exec, set as the pipes are made, keeps children started from different threads from
    // inheriting ends that are not theirs; one stray copy would leave a reader waiting forever.
    int toQvtx[2], between[2], fromUnqvtx[2];
    if (pipe2(toQvtx, O_CLOEXEC) || pipe2(between, O_CLOEXEC) || pipe2(fromUnqvtx, O_CLOEXEC))
        return -1;
    std::thread feeder([&] {
        SynthStream stream;
        if (openSynthStream(&stream, 8, size)) {
            std::vector<uint8_t> piece(MiB);
            uint64_t n;
            while ((n = readSynthStream(&stream, piece.data(), piece.size())) > 0)
                if (write(toQvtx[1], piece.data(), n) != (ssize_t)n) break;
            closeSynthStream(&stream);
        }
        // Reached on failure too: qvtx then sees a short or empty input, and the checker's total
        // tells the difference.
        close(toQvtx[1]);
    });
    // Makes the expected bytes again from the same seed and size, so neither end keeps the whole
    // stream in memory. After a mismatch it goes on reading, as otherwise unqvtx would block on a
    // full pipe and never finish.
    std::thread checker([&] {
        SynthStream stream;
        bool same = openSynthStream(&stream, 8, size) == 1;
        std::vector<uint8_t> got(MiB), want(MiB);
        uint64_t total = 0;
        for (;;) {
            ssize_t n = read(fromUnqvtx[0], got.data(), got.size());
            if (n <= 0) break;
            // Output that is right but cut short matches at every step, and only this total gives
            // it away.
            total += (uint64_t)n;
            if (same && (readSynthStream(&stream, want.data(), (uint64_t)n) != (uint64_t)n ||
                         memcmp(got.data(), want.data(), (size_t)n) != 0))
                same = false;
        }
        *identical = same && total == size;
        closeSynthStream(&stream);
        close(fromUnqvtx[0]);
    });
    // Both programs must run at once, since the pipe between them holds little; so one is run from
    // this thread and the other from the calling one. The callback closes this process's copies of
    // the ends handed over, without which the checker would never see the end.
    std::thread decoder([&] {
        runChild(UNQVTX_PATH, {}, between[0], fromUnqvtx[1], 600, [&] {
            close(between[0]);
            close(fromUnqvtx[1]);
        });
    });
    ChildRun packer = runChild(QVTX_PATH, qvtxArgs, toQvtx[0], between[1], 600, [&] {
        close(toQvtx[0]);
        close(between[1]);
    });
    // The threads use this function's locals by reference, and identical is settled only once the
    // checker is done, so all three are joined before returning.
    feeder.join();
    decoder.join();
    checker.join();
    return packer.status == 0 ? packer.peakRssKb : -1;
}

TEST(PackStream, LongGeneratedStreamComesBackWithinTheMemoryBound) {
    const uint64_t size = 128 * MiB;
    struct Case {
        std::vector<std::string> args;
        uint32_t threads;
        uint64_t memoryLimit;
    };
    // The arguments go to the program and the numbers to the memory plan, so the two must agree.
    // The second case gives no -m and takes 512 MiB as the limit in force.
    const Case cases[] = {
        {{"-t", "8", "-m", "16"}, 8, 16 * MiB},
        {{"-t", "8"}, 8, 512 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        bool identical = false;
        long peakKb = longStreamPeakKb(size, c.args, &identical);
        EXPECT_TRUE(identical);
        // Must come before the cast to unsigned below, which would turn the -1 of a failed run
        // into a huge peak.
        ASSERT_GT(peakKb, 0);
        PackSettings settings = {c.threads, c.memoryLimit, 32 * MiB, 0, nullptr, nullptr};
        PackMemoryPlan plan = planPackMemory(&settings);
        // The peak is in KiB and the plan in bytes.
        EXPECT_LE((uint64_t)peakKb * 1024, plan.total);
        printf("qvtx %s: peak %ld KiB of a bound of %llu KiB\n", c.args.back().c_str(), peakKb,
               (unsigned long long)(plan.total >> 10));
    }
}
#endif

}  // namespace
