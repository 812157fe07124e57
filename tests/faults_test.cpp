// unqvtx when its surroundings fail: an output device that is full, a reader that goes
// away mid-run, an unusable standard stream, an input that cannot be read, and worker
// threads that cannot be started. Every failure must end in status 1, never a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "crn/crn_layout.h"
#include "platform/threads.h"
#include "support/container_builder.h"
#include "support/decode_runs.h"
#include "support/program_run.h"

namespace {

const std::string unqvtx = UNQVTX_PATH;

Bytes patterned(size_t n, uint8_t seed) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; i++) bytes[i] = (uint8_t)(seed + i * 13 + (i >> 11));
    return bytes;
}

// Output made of stored chunks, and output made by one block group of raw blocks: the
// two places where the frame loop writes.
struct OutputCase {
    const char* name;
    Bytes input;
};

std::vector<OutputCase> outputCases(size_t bytes) {
    std::vector<ContainerFrame> chunks;
    for (size_t done = 0; done < bytes; done += 1 << 20)
        chunks.push_back(storedChunkFrame(patterned(1 << 20, (uint8_t)done)));
    return {
        {"stored chunks", buildContainer(chunks)},
        {"a group of raw blocks",
         buildContainer({blockGroupFrame({rawBlock(patterned(bytes / 2, 1)),
                                          rawBlock(patterned(bytes / 2, 2))})})},
    };
}

ChildRun runWithInputFile(const Bytes& input, int outFd) {
    std::string dir = makeTempDir();
    std::string path = dir + "/in";
    writeFileBytes(path, input);
    int inFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ChildRun run = runChild(unqvtx, {}, inFd, outFd);
    close(inFd);
    unlink(path.c_str());
    rmdir(dir.c_str());
    return run;
}

void expectFailedCleanly(const ChildRun& run) {
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
}

}  // namespace

TEST(Faults, FullOutputDevice) {
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // A few bytes only fail at the final flush; megabytes fail in the middle of the run.
    std::vector<OutputCase> cases = outputCases(3 << 20);
    cases.push_back({"a few bytes", buildContainer({storedChunkFrame(bytesOf("abc"))})});
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectFailedCleanly(runWithInputFile(c.input, full));
    }
    close(full);
}

TEST(Faults, ReaderClosesThePipeEarly) {
    for (const OutputCase& c : outputCases(16 << 20)) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        size_t received = 0;
        std::thread reader([&] {
            uint8_t piece[8192];
            while (received < 200000) {
                ssize_t got = read(fds[0], piece, sizeof piece);
                if (got <= 0) break;
                received += (size_t)got;
            }
            close(fds[0]);
        });
        ChildRun run = runWithInputFile(c.input, fds[1]);
        close(fds[1]);
        reader.join();
        EXPECT_GE(received, 200000u);
        expectFailedCleanly(run);
    }
}

TEST(Faults, UnusableStandardStreams) {
    const Bytes input = buildContainer({storedChunkFrame(bytesOf("hello"))});
    {
        SCOPED_TRACE("standard output closed");
        expectFailedCleanly(runWithInputFile(input, -1));
    }
    {
        SCOPED_TRACE("standard input closed");
        std::string dir = makeTempDir();
        const std::string out = dir + "/out";
        int outFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        expectFailedCleanly(runChild(unqvtx, {}, -1, outFd));
        expectFailedCleanly(runChild(unqvtx, {"-", out}, -1, outFd));
        EXPECT_FALSE(fileExists(out));
        close(outFd);
        rmdir(dir.c_str());
    }
    {
        // Opening a directory works; reading it does not.
        SCOPED_TRACE("standard input is a directory");
        std::string dir = makeTempDir();
        int inFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(inFd, 0);
        int outFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        expectFailedCleanly(runChild(unqvtx, {}, inFd, outFd));
        close(inFd);
        close(outFd);
        rmdir(dir.c_str());
    }
}

// A named output that cannot grow past a size limit: the run fails with status 1, and the
// file keeps the frames written before and what the device took of the failing write.
TEST(Faults, NamedOutputThatCannotGrow) {
    const Bytes chunk = patterned(60000, 3);
    const Bytes raw = patterned(80000, 4);
    const Bytes input = buildContainer({storedChunkFrame(chunk), blockGroupFrame({rawBlock(raw)}),
                                        storedChunkFrame(bytesOf("never"))});
    Bytes whole = chunk;
    appendAll(whole, raw);
    const rlim_t limit = 100000;

    std::string dir = makeTempDir();
    const std::string in = dir + "/in", out = dir + "/out";
    writeFileBytes(in, input);
    int inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int outFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
    const ChildRun run = runChild(unqvtx, {in, out}, inFd, outFd);
    setrlimit(RLIMIT_FSIZE, &saved);
    close(inFd);
    close(outFd);

    expectFailedCleanly(run);
    const Bytes written = readFileBytes(out);
    EXPECT_GE(written.size(), chunk.size());
    EXPECT_LE(written.size(), (size_t)limit);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), whole.begin()));
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir.c_str());
}

namespace {

struct ThreadLimitReset {
    ~ThreadLimitReset() { setThreadStartLimitForTesting(-1); }
};

}  // namespace

// Threads that cannot be started leave their share of the group to the threads that run,
// and to the calling thread when none does.
TEST(Faults, ThreadsThatCannotStart) {
    std::vector<ContainerBlock> blocks;
    Bytes expected;
    for (uint32_t b = 0; b < 7; b++) {
        CrnSample sample;
        const CrnSampleShape shape = {b % 2 ? (uint32_t)crnFormatDxt5 : (uint32_t)crnFormatDxt1,
                                      64 + 8 * b, 40, 2, 1, 24, 100 + b};
        ASSERT_TRUE(makeCrnSample(shape, &sample));
        blocks.push_back(sample.block);
        appendAll(expected, sample.file);
        if (b == 3) {
            blocks.push_back(rawBlock(bytesOf("between")));
            appendAll(expected, bytesOf("between"));
        }
    }
    const Bytes input = buildContainer({blockGroupFrame(blocks)});

    ThreadLimitReset reset;
    for (int starts : {0, 1, 3, -1}) {
        SCOPED_TRACE("thread starts allowed: " + std::to_string(starts));
        setThreadStartLimitForTesting(starts);
        MemoryDecode decoded = decodeInMemory(input, 8, 512ull << 20);
        EXPECT_EQ(decoded.ok, 1);
        EXPECT_TRUE(decoded.output == expected);
    }
}
