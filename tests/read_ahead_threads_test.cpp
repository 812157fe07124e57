// The read-ahead stream: the bytes of the pipe unchanged in every read pattern, its end
// and its errors in their place, reading ahead no further than the next group's end and
// the room granted, and the frame loop reading through it directly deciding and writing
// exactly what it does reading a file.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "container/container_format.h"
#include "container/frame_loop.h"
#include "container/memory_budget.h"
#include "crn/crn_layout.h"
#include "container/frame_tracker.h"
#include "container/read_ahead.h"
#include "support/container_builder.h"
#include "support/decode_runs.h"
#include "support/piped_decode.h"

namespace {

// A pipe whose write end a thread fills with the bytes, then closes (unless kept open).
struct FedPipe {
    int readFd = -1, writeFd = -1;
    std::thread writer;
    void start(const Bytes& bytes, bool keepOpen = false) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        readFd = fds[0];
        writeFd = fds[1];
        writer = std::thread([this, bytes, keepOpen] {
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = write(writeFd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += (size_t)n;
            }
            if (!keepOpen) {
                close(writeFd);
                writeFd = -1;
            }
        });
    }
    void finish() {
        if (writer.joinable()) writer.join();
        if (writeFd >= 0) close(writeFd);
        writeFd = -1;
    }
};

ContainerFrame rawGroup(size_t bytes, uint32_t seed) {
    return blockGroupFrame({rawBlock(patternBytes(bytes, seed))});
}

// Reads n bytes in requests of the given sizes, in turn.
Bytes readPattern(FILE* stream, size_t n, const std::vector<size_t>& sizes) {
    Bytes out;
    for (size_t i = 0; out.size() < n; i++) {
        size_t want = std::min(sizes[i % sizes.size()], n - out.size());
        size_t at = out.size();
        out.resize(at + want);
        size_t got = fread(out.data() + at, 1, want, stream);
        out.resize(at + got);
        if (got < want) break;
    }
    return out;
}

// Data of a one-block group that, after a signature, ends at 25 times 8 KiB.
const size_t alignedGroupData = 25 * 8192 - 8 - 4 - 36;

// Waits until the read-ahead has stopped taking bytes, and returns where it stopped.
uint64_t settledPosition(FILE* stream) {
    uint64_t last = readAheadPositionForTesting(stream);
    for (int still = 0, i = 0; still < 10 && i < 2000; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        uint64_t now = readAheadPositionForTesting(stream);
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return last;
}

}  // namespace

TEST(ReadAhead, DeliversThePipeUnchangedInEveryPattern) {
    const Bytes container = buildContainer({storedChunkFrame(patternBytes(70000, 1)), rawGroup(300000, 2),
                                            rawGroup(5, 3), storedChunkFrame(patternBytes(9, 4)),
                                            rawGroup(1 << 20, 5)});
    struct Case {
        const char* name;
        Bytes input;
        std::vector<size_t> sizes;
        size_t grantAfter;   // a room of 1 MiB is granted after this many bytes
    };
    const Case cases[] = {
        {"container, frame-loop sizes", container, {8, 4, 4, 36, 1 << 20}, 8 + 4 + 4 + 70000},
        {"container, single bytes then large", container, {1, 1, 3, 65536, 1000000}, 100},
        {"container, no grant", container, {4096}, SIZE_MAX},
        {"bytes no frame follows", patternBytes(3 << 20, 6), {100000, 7, 1 << 20}, 0},
        {"empty input", Bytes(), {4}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FedPipe pipe;
        pipe.start(c.input);
        FILE* stream = openReadAheadStream(pipe.readFd, 1);
        ASSERT_NE(stream, nullptr);
        Bytes out;
        if (c.grantAfter <= c.input.size()) {
            out = readPattern(stream, c.grantAfter, c.sizes);
            grantReadAhead(readAheadOf(stream), out.size(), 1 << 20);
        }
        Bytes rest = readPattern(stream, SIZE_MAX, c.sizes);
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_TRUE(out == c.input) << out.size() << " of " << c.input.size() << " bytes";
        EXPECT_TRUE(feof(stream));
        EXPECT_FALSE(ferror(stream));
        // The frame loop's look past an end marker: nothing more, and the end stays.
        EXPECT_EQ(fgetc(stream), EOF);
        EXPECT_EQ(fclose(stream), 0);
        pipe.finish();
    }
}

TEST(ReadAhead, RandomTimingLosesNoByte) {
    // The producer writes in random pieces with pauses, the reader asks for random sizes
    // and grants and takes back room at random: the end of input may come while bytes are
    // held, a read may come while the reader is filling a piece.
    std::vector<ContainerFrame> frames;
    for (uint32_t i = 0; i < 12; i++)
        frames.push_back(i % 3 == 2 ? storedChunkFrame(patternBytes(3000 + i, i)) : rawGroup(1000 + 7919 * i, i));
    const Bytes input = buildContainer(frames);
    for (uint32_t round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        std::thread writer([&] { writeInRandomPieces(fds[1], input, round * 7 + 1, 20000); });
        FILE* stream = openReadAheadStream(fds[0], 1);
        ASSERT_NE(stream, nullptr);
        Bytes out;
        uint32_t y = round * 13 + 5;
        for (;;) {
            y = y * 1103515245u + 12345u;
            if ((y >> 4) % 4 == 0) grantReadAhead(readAheadOf(stream), out.size(), (y >> 6) % 50000);
            size_t want = 1 + (y >> 12) % 9000;
            size_t at = out.size();
            out.resize(at + want);
            size_t got = fread(out.data() + at, 1, want, stream);
            out.resize(at + got);
            if (got < want) break;
        }
        EXPECT_TRUE(out == input) << out.size() << " of " << input.size() << " bytes";
        EXPECT_FALSE(ferror(stream));
        EXPECT_EQ(fclose(stream), 0);
        writer.join();
    }
}

TEST(ReadAhead, ReadsAheadToTheNextGroupsEndWithinTheRoom) {
    // Group A, a stored chunk, group B, group C: granted at A's end, the read-ahead takes
    // everything up to B's end and nothing of C, or only the room when that is smaller.
    // A ends at a multiple of the stream's own buffer, read in one request, so the stream
    // has taken nothing beyond it.
    const Bytes head = buildContainer({}, false);
    const Bytes a = rawGroup(alignedGroupData, 7).bytes;
    const Bytes chunk = storedChunkFrame(patternBytes(1000, 8)).bytes;
    const Bytes b = rawGroup(150000, 9).bytes;
    const Bytes c = rawGroup(100000, 10).bytes;
    Bytes input = head;
    for (const Bytes* part : {&a, &chunk, &b, &c}) appendAll(input, *part);
    appendU32(input, endMarkerCount);
    const uint64_t aEnd = head.size() + a.size();
    const uint64_t bEnd = aEnd + chunk.size() + b.size();

    struct Case {
        const char* name;
        uint64_t room;
        uint64_t expected;
    };
    const Case cases[] = {
        {"room beyond the next group", 64 << 20, bEnd},
        {"room inside the chunk", 600, aEnd + 600},
        {"room inside the next group", 90000, aEnd + 90000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FedPipe pipe;
        pipe.start(input);
        FILE* stream = openReadAheadStream(pipe.readFd, 1);
        ASSERT_NE(stream, nullptr);
        Bytes out = readPattern(stream, aEnd, {aEnd});
        ASSERT_EQ(out.size(), aEnd);
        grantReadAhead(readAheadOf(stream), aEnd, k.room);
        EXPECT_EQ(settledPosition(stream), k.expected);
        // Taking the room back stops further reading; what is held is still delivered.
        grantReadAhead(readAheadOf(stream), aEnd, 0);
        Bytes rest = readPattern(stream, SIZE_MAX, {65536});
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_TRUE(out == input);
        EXPECT_EQ(fclose(stream), 0);
        pipe.finish();
    }
}

TEST(ReadAhead, NothingIsReadAheadPastFramingItCannotFollow) {
    struct Case {
        const char* name;
        uint32_t count;
        uint32_t length;
    };
    // After group A, a frame count or a chunk length the frame loop would refuse.
    const Case cases[] = {{"count 8193", 8193, 0}, {"chunk length 0", 0, 0}, {"chunk length 1 MiB + 1", 0, maxStoredChunk + 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Bytes input = buildContainer({rawGroup(alignedGroupData, 11)}, false);
        const uint64_t aEnd = input.size();
        appendU32(input, k.count);
        if (k.count == 0) appendU32(input, k.length);
        appendAll(input, patternBytes(200000, 12));
        FedPipe pipe;
        pipe.start(input);
        FILE* stream = openReadAheadStream(pipe.readFd, 1);
        ASSERT_NE(stream, nullptr);
        Bytes out = readPattern(stream, aEnd, {aEnd});
        grantReadAhead(readAheadOf(stream), aEnd, 64 << 20);
        EXPECT_EQ(settledPosition(stream), aEnd + (k.count == 0 ? 8 : 4));
        Bytes rest = readPattern(stream, SIZE_MAX, {4096});
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_TRUE(out == input);
        EXPECT_EQ(fclose(stream), 0);
        pipe.finish();
    }
}

TEST(ReadAhead, ReadErrorComesAfterTheBytesBeforeIt) {
    // Reading a directory fails at once: no bytes, then the error indicator.
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FILE* stream = openReadAheadStream(fd, 1);
    ASSERT_NE(stream, nullptr);
    uint8_t bytes[8];
    EXPECT_EQ(fread(bytes, 1, sizeof bytes, stream), 0u);
    EXPECT_TRUE(ferror(stream));
    EXPECT_EQ(fclose(stream), 0);
}

TEST(ReadAhead, ClosingWhileThePipeStaysOpenDoesNotWait) {
    // The producer keeps the pipe open and silent; the reader waits on it with room granted.
    Bytes input = buildContainer({rawGroup(1000, 13)}, false);
    FedPipe pipe;
    pipe.start(input, true);
    FILE* stream = openReadAheadStream(pipe.readFd, 1);
    ASSERT_NE(stream, nullptr);
    Bytes out = readPattern(stream, input.size(), {4096});
    EXPECT_TRUE(out == input);
    grantReadAhead(readAheadOf(stream), input.size(), 1 << 20);
    EXPECT_EQ(fclose(stream), 0);
    pipe.finish();
}

TEST(FrameTracker, FindsGroupEndsAcrossAnySplitOfTheBytes) {
    const Bytes input = buildContainer({storedChunkFrame(patternBytes(10, 14)), rawGroup(20, 15), rawGroup(3, 16)});
    Bytes second = buildContainer({rawGroup(7, 17)});
    Bytes all = input;
    appendAll(all, second);
    // The ends: after each group's data, in the first stream and in the one that follows.
    const uint64_t firstEnd = 8 + (4 + 4 + 10) + (4 + 36 + 20);
    const uint64_t ends[] = {firstEnd, firstEnd + 4 + 36 + 3, input.size() + 8 + 4 + 36 + 7};
    for (size_t step : {size_t(1), size_t(3), size_t(7), all.size()}) {
        SCOPED_TRACE(step);
        FrameTracker tracker;
        initFrameTracker(&tracker);
        std::vector<uint64_t> seen;
        for (size_t at = 0; at < all.size(); at += step) {
            trackFrames(&tracker, all.data() + at, std::min(step, all.size() - at));
            for (uint32_t i = 0; i < tracker.groupEndCount; i++) seen.push_back(tracker.groupEnds[i]);
            dropGroupEndsUpTo(&tracker, UINT64_MAX);
        }
        EXPECT_FALSE(tracker.stopped);
        ASSERT_EQ(seen.size(), 3u);
        for (int i = 0; i < 3; i++) EXPECT_EQ(seen[i], ends[i]);
    }
}

TEST(ReadAhead, FrameLoopDecodesAPipeAsItDecodesAFile) {
    // Whole stored chunks that straddle the read-ahead's pieces, a raw group that fills the
    // smaller budget (no room is left to read ahead while it is written), CRN groups, two
    // containers back to back; cut at and around every frame's end and inside large frames,
    // and with a stray byte after the end.
    CrnSample dxt1, dxt5;
    ASSERT_TRUE(makeCrnSample({crnFormatDxt1, 64, 64, 3, 1, 16, 21}, &dxt1));
    ASSERT_TRUE(makeCrnSample({crnFormatDxt5, 32, 64, 2, 1, 16, 22}, &dxt5));
    const uint64_t smallLimit = 16u << 20;
    const uint64_t fullRaw = computeMemoryBudget(2, smallLimit).groupBudget - blockRecordCharge;
    const std::vector<ContainerFrame> frames = {
        storedChunkFrame(patternBytes(maxStoredChunk, 31)),
        storedChunkFrame(patternBytes(maxStoredChunk, 32)),
        storedChunkFrame(patternBytes(17, 33)),
        blockGroupFrame({dxt1.block, rawBlock(patternBytes(5000, 34)), dxt5.block}),
        storedChunkFrame(patternBytes(maxStoredChunk, 35)),
        blockGroupFrame({rawBlock(patternBytes((size_t)fullRaw, 36))}),
        storedChunkFrame(patternBytes(maxStoredChunk - 1, 37)),
        blockGroupFrame({dxt5.block, dxt1.block}),
    };
    Bytes whole = buildContainer(frames);
    std::vector<size_t> cuts;
    {
        size_t end = containerSignatureSize;
        for (const ContainerFrame& frame : frames) {
            for (size_t near : {end - 1, end, end + 1}) cuts.push_back(near);
            if (frame.bytes.size() > 1000) cuts.push_back(end + frame.bytes.size() / 2);
            end += frame.bytes.size();
        }
        cuts.push_back(end + 2);
    }
    Bytes twice = whole;
    appendAll(twice, buildContainer({storedChunkFrame(patternBytes(3, 38)), blockGroupFrame({dxt1.block})}));
    Bytes stray = whole;
    stray.push_back('Q');

    struct Case {
        std::string name;
        Bytes input;
    };
    std::vector<Case> cases = {{"whole", whole}, {"two containers", twice}, {"stray byte", stray}, {"empty", {}}};
    const size_t uncut = cases.size();
    for (size_t cut : cuts) cases.push_back({"cut at " + std::to_string(cut), Bytes(whole.begin(), whole.begin() + cut)});
    uint32_t seed = 0;
    // The cuts at the smaller limit, where the room to read ahead runs out.
    for (uint64_t limit : {smallLimit, uint64_t(64) << 20}) {
        for (size_t i = 0; i < (limit == smallLimit ? cases.size() : uncut); i++) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name + ", limit " + std::to_string(limit >> 20) + " MiB");
            const MemoryDecode plain = decodeInMemory(c.input, 2, limit);
            const MemoryDecode piped = decodeThroughPipe(c.input, 2, limit, ++seed);
            EXPECT_EQ(piped.ok, plain.ok);
            EXPECT_EQ(piped.failure.cause, plain.failure.cause);
            EXPECT_EQ(piped.failure.offset, plain.failure.offset);
            EXPECT_TRUE(piped.output == plain.output) << piped.output.size() << " bytes, not " << plain.output.size();
        }
    }
}
