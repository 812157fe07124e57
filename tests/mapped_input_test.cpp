// Group bytes mapped from an input file: the frame loop and both programs decide and write
// exactly what they do reading the same bytes from a pipe, wherever the container begins in
// the file, and a file cut shorter while it is mapped ends the run as a failed read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "container/container_format.h"
#include "container/frame_loop.h"
#include "container/memory_budget.h"
#include "crn/crn_layout.h"
#include "platform/files.h"
#include "support/container_builder.h"
#include "support/decode_runs.h"
#include "support/program_run.h"

namespace {

// runFrameLoop over a file holding `lead` other bytes and then the input, its stream
// standing at the input and the file handed over as mappable.
MemoryDecode decodeMappedFile(const std::string& path, const Bytes& input, size_t lead,
                              uint32_t threads, uint64_t memoryLimit) {
    MemoryDecode result = {0, {}, noDecodeFailure()};
    Bytes contents = patternBytes(lead, 99);
    appendAll(contents, input);
    writeFileBytes(path, contents);
    FILE* in = fopen(path.c_str(), "rb");
    if (!in) return result;
    MappableFile file;
    char* bytes = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&bytes, &size);
    if (fseek(in, (long)lead, SEEK_SET) == 0 && mappableInput(in, &file) && out)
        result.ok = runFrameLoop(in, out, threads, memoryLimit, &result.failure, &file);
    fclose(in);
    if (out) fclose(out);
    result.output.assign(bytes, bytes + size);
    free(bytes);
    return result;
}

void expectSameDecode(const MemoryDecode& got, const MemoryDecode& expected) {
    EXPECT_EQ(got.ok, expected.ok);
    EXPECT_EQ(got.failure.cause, expected.failure.cause);
    EXPECT_EQ(got.failure.frame, expected.failure.frame);
    EXPECT_EQ(got.failure.offset, expected.failure.offset);
    EXPECT_EQ(got.failure.block, expected.failure.block);
    EXPECT_EQ(got.failure.stream, expected.failure.stream);
    EXPECT_TRUE(got.output == expected.output) << got.output.size() << " bytes, not " << expected.output.size();
}

struct Case {
    std::string name;
    Bytes input;
};

// Stored chunks before, between and after groups, raw and CRN groups (large enough to be
// mapped, but for one read), a group that fills the smaller budget, two containers back to
// back, damaged blocks, and the whole cut at and around every frame's end and inside large
// frames, so that a group claims more bytes than the file holds.
std::vector<Case> containerCases(uint64_t smallLimit) {
    CrnSample dxt1, dxt5;
    if (!makeCrnSample({crnFormatDxt1, 64, 64, 3, 1, 16, 41}, &dxt1) ||
        !makeCrnSample({crnFormatDxt5, 32, 64, 2, 1, 16, 42}, &dxt5))
        return {};
    const uint64_t fullRaw = computeMemoryBudget(2, smallLimit).groupBudget - blockRecordCharge;
    const std::vector<ContainerFrame> frames = {
        storedChunkFrame(patternBytes(maxStoredChunk, 1)),
        blockGroupFrame({dxt1.block, rawBlock(patternBytes(5000, 2)), dxt5.block, rawBlock(patternBytes(200000, 14))}),
        blockGroupFrame({rawBlock(patternBytes(300000, 3))}),
        storedChunkFrame(patternBytes(17, 4)),
        blockGroupFrame({rawBlock(patternBytes((size_t)fullRaw, 5))}),
        blockGroupFrame({dxt5.block, dxt1.block}),
        blockGroupFrame({rawBlock(patternBytes(140000, 15)), dxt5.block, dxt1.block}),
    };
    const Bytes whole = buildContainer(frames);
    Bytes twice = whole;
    appendAll(twice, buildContainer({blockGroupFrame({dxt1.block, rawBlock(patternBytes(150000, 16))}),
                                     storedChunkFrame(patternBytes(3, 6))}));
    Bytes stray = whole;
    stray.push_back('Q');
    // The data CRC only the rebuild checks, and a block that is neither raw nor CRN.
    ContainerBlock noKind = rawBlock(patternBytes(10, 7));
    noKind.streams[0] = patternBytes(4, 8);
    const Bytes big = patternBytes(150000, 9);
    const Bytes damaged = buildContainer({blockGroupFrame({rawBlock(big)}),
                                          blockGroupFrame({dxt1.block, withWrongDataCrc(dxt5.block), rawBlock(big)}),
                                          blockGroupFrame({dxt1.block})});
    const Bytes noKindGroup = buildContainer({blockGroupFrame({dxt5.block, rawBlock(big)}),
                                              blockGroupFrame({dxt1.block, rawBlock(big), noKind})});

    std::vector<Case> cases = {{"whole", whole},       {"two containers", twice},
                               {"stray byte", stray},  {"wrong data CRC", damaged},
                               {"block of no kind", noKindGroup}, {"empty", {}}};
    size_t end = containerSignatureSize;
    for (const ContainerFrame& frame : frames) {
        std::vector<size_t> cuts = {end - 1, end, end + 1};
        if (frame.bytes.size() > 1000) cuts.push_back(end + frame.bytes.size() - 1);
        if (frame.bytes.size() > 1000) cuts.push_back(end + frame.bytes.size() / 2);
        for (size_t cut : cuts)
            cases.push_back({"cut at " + std::to_string(cut), Bytes(whole.begin(), whole.begin() + cut)});
        end += frame.bytes.size();
    }
    cases.push_back({"cut before the end marker's last byte", Bytes(whole.begin(), whole.end() - 1)});
    return cases;
}

}  // namespace

TEST(MappedInput, FrameLoopDecodesAMappedFileAsItReadsOne) {
    const uint64_t smallLimit = 16u << 20;
    const std::vector<Case> cases = containerCases(smallLimit);
    ASSERT_FALSE(cases.empty());
    const std::string dir = makeTempDir();
    const std::string path = dir + "/input";
    for (const Case& c : cases) {
        for (uint64_t limit : {smallLimit, uint64_t(64) << 20}) {
            const MemoryDecode read = decodeInMemory(c.input, 2, limit);
            // At the file's start, and at an offset no page boundary falls on.
            for (size_t lead : {size_t(0), size_t(4097)}) {
                SCOPED_TRACE(c.name + ", limit " + std::to_string(limit >> 20) + " MiB, " +
                             std::to_string(lead) + " bytes before it");
                expectSameDecode(decodeMappedFile(path, c.input, lead, 2, limit), read);
            }
        }
    }
    unlink(path.c_str());
    rmdir(dir.c_str());
}

namespace {

// A program run with its standard input a pipe that it is fed through, its output in a
// file. Not traced, which the leak checker of a sanitized build would take for a fault.
ProgramResult runOnPipe(const std::string& program, const std::vector<std::string>& args, const Bytes& input,
                        const std::string& outPath) {
    // A program that stops reading early must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    StartedProgram started = startProgram(program, args, outFd);
    for (size_t done = 0; started.pid && done < input.size();) {
        ssize_t n = write(started.inputFd, input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    ProgramResult result = finishProgram(&started);
    close(outFd);
    result.output = readFileBytes(outPath);
    unlink(outPath.c_str());
    return result;
}

}  // namespace

TEST(MappedInput, ProgramsDecodeANamedFileAsAPipe) {
    const std::vector<Case> cases = containerCases(16u << 20);
    ASSERT_FALSE(cases.empty());
    const std::string dir = makeTempDir();
    const std::string inPath = dir + "/in.qvtx";
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        writeFileBytes(inPath, c.input);
        const ProgramResult piped = runOnPipe(UNQVTX_PATH, {"-m", "16"}, c.input, dir + "/piped");
        const std::string outPath = dir + "/out" + std::to_string(i);
        const ProgramResult named = runProgram(UNQVTX_PATH, {"-m", "16", inPath, outPath}, {});
        EXPECT_EQ(named.status, piped.status);
        EXPECT_EQ(named.signal, 0);
        EXPECT_TRUE(readFileBytes(outPath) == piped.output);
        unlink(outPath.c_str());
        // Standard input that is the file itself is mapped too.
        const ProgramResult redirected = runProgram(UNQVTX_PATH, {"-m", "16"}, c.input);
        EXPECT_EQ(redirected.status, piped.status);
        EXPECT_TRUE(redirected.output == piped.output);
        // qvtx --test reports the same fault, after the name it gives the input.
        const ProgramResult tested = runProgram(QVTX_PATH, {"--test", "-m", "16", inPath}, {});
        const ProgramResult testedPipe = runOnPipe(QVTX_PATH, {"--test", "-m", "16"}, c.input, dir + "/report");
        EXPECT_EQ(tested.status, testedPipe.status);
        const std::string namedReport(tested.output.begin(), tested.output.end());
        const std::string pipedReport(testedPipe.output.begin(), testedPipe.output.end());
        ASSERT_EQ(namedReport.rfind(inPath + ": ", 0), 0u) << namedReport;
        ASSERT_EQ(pipedReport.rfind("standard input: ", 0), 0u) << pipedReport;
        EXPECT_EQ(namedReport.substr(inPath.size()), pipedReport.substr(strlen("standard input")));
    }
    unlink(inPath.c_str());
    rmdir(dir.c_str());
}

namespace {

// A container whose first group is written before the second is read, and the offset
// where the second group's stream bytes begin. The second group's CRN header lies
// 300000 bytes into them, past every page that a cut just after their start leaves.
Bytes containerOfTwoGroups(size_t firstSize, size_t* secondDataStart) {
    CrnSample sample;
    if (!makeCrnSample({crnFormatDxt1, 64, 64, 3, 1, 16, 43}, &sample)) return {};
    const ContainerFrame first = blockGroupFrame({rawBlock(patternBytes(firstSize, 10))});
    const ContainerFrame second = blockGroupFrame({rawBlock(patternBytes(300000, 11)), sample.block});
    *secondDataStart = containerSignatureSize + first.bytes.size() + 4 + 2 * 9 * 4;
    return buildContainer({first, second});
}

struct CuttingOutput {
    std::string inputPath;
    off_t cutAt;
    int cut;
    Bytes written;
};

// Cuts the input file short at the first write, then keeps what it is given.
ssize_t cutAndKeep(void* cookie, const char* bytes, size_t size) {
    CuttingOutput* output = static_cast<CuttingOutput*>(cookie);
    if (!output->cut && truncate(output->inputPath.c_str(), output->cutAt) != 0) return -1;
    output->cut = 1;
    output->written.insert(output->written.end(), bytes, bytes + size);
    return (ssize_t)size;
}

// Decodes the file, mapped or read, through an output that cuts it short at its first
// write.
MemoryDecode decodeWhileCutting(const std::string& path, off_t cutAt, int mapped) {
    MemoryDecode result = {0, {}, noDecodeFailure()};
    CuttingOutput state = {path, cutAt, 0, {}};
    cookie_io_functions_t functions = {nullptr, cutAndKeep, nullptr, nullptr};
    FILE* out = fopencookie(&state, "wb", functions);
    FILE* in = fopen(path.c_str(), "rb");
    MappableFile file;
    if (in && out && mappableInput(in, &file))
        result.ok = runFrameLoop(in, out, 2, 64u << 20, &result.failure, mapped ? &file : nullptr);
    if (in) fclose(in);
    if (out) fclose(out);
    result.output = state.written;
    return result;
}

}  // namespace

TEST(MappedInputDeathTest, FileCutShortWhileMappedEndsTheRunAsAFailedRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    size_t secondDataStart = 0;
    const Bytes input = containerOfTwoGroups(200000, &secondDataStart);
    ASSERT_FALSE(input.empty());
    const std::string dir = makeTempDir();
    const std::string path = dir + "/input";
    const off_t cutAt = (off_t)secondDataStart + 100;

    // Read, the cut is the input ending inside the second group.
    writeFileBytes(path, input);
    const MemoryDecode read = decodeWhileCutting(path, cutAt, 0);
    EXPECT_EQ(read.ok, 0);
    EXPECT_EQ(read.failure.cause, decodeCauseInputEnds);
    EXPECT_EQ(read.failure.frame, decodeFrameGroup);
    EXPECT_TRUE(read.output == patternBytes(200000, 10));

    // Mapped, the second group's lost pages end the process with the status of a failure.
    writeFileBytes(path, input);
    EXPECT_EXIT(
        {
            exitWhenMappedInputShrinks(1, "cut short\n");
            decodeWhileCutting(path, cutAt, 1);
            _exit(3);
        },
        testing::ExitedWithCode(1), "cut short");
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(MappedInput, UnqvtxFailsWhenItsInputIsCutWhileItWaitsToWrite) {
    // The first group's output fills the pipe, so unqvtx waits in its write before it reads
    // the second group; the input is cut short then, and the pipe drained.
    size_t secondDataStart = 0;
    const size_t firstSize = 1u << 20;
    const Bytes input = containerOfTwoGroups(firstSize, &secondDataStart);
    ASSERT_FALSE(input.empty());
    const std::string dir = makeTempDir();
    const std::string path = dir + "/input";
    writeFileBytes(path, input);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    StartedProgram started = startProgram(UNQVTX_PATH, {path}, fds[1]);
    close(fds[1]);
    ASSERT_NE(started.pid, 0);
    int pending = 0;
    while (ioctl(fds[0], FIONREAD, &pending) == 0 && pending < 65536) {
        struct pollfd wait = {fds[0], 0, 0};
        poll(&wait, 1, 5);
    }
    EXPECT_EQ(truncate(path.c_str(), (off_t)secondDataStart + 100), 0);
    Bytes output;
    uint8_t piece[65536];
    ssize_t got;
    while ((got = read(fds[0], piece, sizeof piece)) > 0) output.insert(output.end(), piece, piece + got);
    close(fds[0]);
    ProgramResult run = finishProgram(&started);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.signal, 0);
    // Some of the first group's output, and nothing else.
    const Bytes first = patternBytes(firstSize, 10);
    ASSERT_LE(output.size(), first.size());
    EXPECT_TRUE(std::equal(output.begin(), output.end(), first.begin()));
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(MappedInput, GroupCutShortInsideItsLastPageFailsAsCutShort) {
    // Past a cut, the rest of the page it falls in reads as zeros rather than faulting: a
    // second group cut inside its last page must still fail as cut short, unwritten, as a
    // read that met the cut would.
    const size_t headerSize = 4 + 9 * 4;
    const ContainerFrame first = blockGroupFrame({rawBlock(patternBytes(200000, 12))});
    const size_t secondFrame = containerSignatureSize + first.bytes.size();
    // The second group sized so that it ends 100 bytes into a page.
    size_t secondSize = 300000;
    secondSize += (4096 + 100 - (secondFrame + headerSize + secondSize) % 4096) % 4096;
    const size_t secondEnd = secondFrame + headerSize + secondSize;
    ASSERT_EQ(secondEnd % 4096, 100u);
    const Bytes input = buildContainer({first, blockGroupFrame({rawBlock(patternBytes(secondSize, 13))})});
    const std::string dir = makeTempDir();
    const std::string path = dir + "/input";
    writeFileBytes(path, input);
    const MemoryDecode mapped = decodeWhileCutting(path, (off_t)secondEnd - 10, 1);
    EXPECT_EQ(mapped.ok, 0);
    EXPECT_EQ(mapped.failure.cause, decodeCauseInputEnds);
    EXPECT_EQ(mapped.failure.frame, decodeFrameGroup);
    EXPECT_EQ(mapped.failure.offset, secondFrame);
    EXPECT_TRUE(mapped.output == patternBytes(200000, 12));
    unlink(path.c_str());
    rmdir(dir.c_str());
}
