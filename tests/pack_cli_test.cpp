// The qvtx command line: listing, usage errors, files it must not touch, and groups that
// respect the memory limit it is given.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bits/grow_buffer.h"
#include "crnsynth/synth_params.h"
#include "support/container_builder.h"
#include "support/program_run.h"

namespace {

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes randomCrn(uint64_t seed) {
    GrowBuffer out = {};
    EXPECT_EQ(synthesizeRandomCrn(seed, &out), 1);
    Bytes bytes(out.data, out.data + out.size);
    freeGrowBuffer(&out);
    return bytes;
}

size_t countOf(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        n++;
    return n;
}

const std::string samplePath = std::string(QVTX_SOURCE_DIR) + "/examples/sample.qvtx";
const std::string expectedPath = std::string(QVTX_SOURCE_DIR) + "/examples/sample.expected";

TEST(PackCli, ListShowsWhatTheSampleHolds) {
    ProgramResult result = runProgram(QVTX_PATH, {"-l", samplePath}, {});
    ASSERT_EQ(result.status, 0);
    std::string listing = text(result.output);
    EXPECT_NE(listing.find("CRN DXT1"), std::string::npos) << listing;
    EXPECT_NE(listing.find("CRN DXT5"), std::string::npos) << listing;
    EXPECT_NE(listing.find("6 faces"), std::string::npos) << listing;
    EXPECT_EQ(countOf(listing, "stored chunk at"), 2u) << listing;
    EXPECT_EQ(countOf(listing, ": raw,"), 1u) << listing;
    EXPECT_NE(listing.find("4 CRN blocks"), std::string::npos) << listing;
    std::string total = "output: " + std::to_string(readFileBytes(expectedPath).size()) + " bytes";
    EXPECT_NE(listing.find(total), std::string::npos) << listing;
    // The same from standard input.
    ProgramResult piped = runProgram(QVTX_PATH, {"-l"}, readFileBytes(samplePath));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(text(piped.output), listing);
}

TEST(PackCli, ListRejectsBrokenFraming) {
    Bytes sample = readFileBytes(samplePath);
    Bytes truncated(sample.begin(), sample.end() - 4);
    Bytes stray = sample;
    stray.push_back(0);
    Bytes badCount = buildContainer({bytesFrame({0x01, 0x20, 0x00, 0x00})});   // 8193
    Bytes emptyChunk = buildContainer({bytesFrame({0, 0, 0, 0, 0, 0, 0, 0})});
    ContainerBlock badCrn;
    badCrn.streams[2] = {1, 2, 3, 4};
    badCrn.streams[8] = bytesOf("Hx not a header at all, but long enough to be read as one.....");
    Bytes badHeader = buildContainer({blockGroupFrame({badCrn})});
    ContainerBlock neither;
    neither.streams[0] = {1};
    neither.streams[8] = {2};
    Bytes badKind = buildContainer({blockGroupFrame({neither})});
    const struct {
        const char* name;
        Bytes input;
    } cases[] = {
        {"empty", {}},
        {"not a container", bytesOf("plain text, not a container")},
        {"no end marker", truncated},
        {"stray byte after the end marker", stray},
        {"frame count 8193", badCount},
        {"stored chunk of 0 bytes", emptyChunk},
        {"bad CRN header", badHeader},
        {"block of no kind", badKind},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runProgram(QVTX_PATH, {"-l"}, c.input).status, 1) << c.name;
}

TEST(PackCli, UsageErrorsGiveStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"-t", "0"}, {"-t", "257"}, {"-t", "8x"}, {"-t"}, {"-T", "4"}, {"-m", "15"},
        {"-m", "65g"}, {"-m", "16MB"}, {"-x"}, {"-lv"}, {"a", "b", "c"}, {"-l", "a", "b"},
        {"same", "same"}, {"-g", "15"}, {"-g"}, {"-g", "2X"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(runProgram(QVTX_PATH, args, {}).status, 2) << joined;
    }
    ProgramResult help = runProgram(QVTX_PATH, {"-h"}, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(text(help.output).find("usage: qvtx"), std::string::npos);
}

TEST(PackCli, NeverTouchesAnExistingOutput) {
    std::string dir = makeTempDir();
    Bytes input = randomCrn(1);
    writeFileBytes(dir + "/in", input);
    Bytes before = bytesOf("already here");
    writeFileBytes(dir + "/out", before);
    EXPECT_EQ(runProgram(QVTX_PATH, {dir + "/in", dir + "/out"}, {}).status, 1);
    EXPECT_EQ(readFileBytes(dir + "/out"), before);
    // An input that cannot be opened leaves no output behind.
    EXPECT_EQ(runProgram(QVTX_PATH, {dir + "/missing", dir + "/new"}, {}).status, 1);
    EXPECT_FALSE(fileExists(dir + "/new"));
    // A new output file is written, and decodes to the input.
    ASSERT_EQ(runProgram(QVTX_PATH, {dir + "/in", dir + "/new"}, {}).status, 0);
    ProgramResult decoded = runProgram(UNQVTX_PATH, {dir + "/new"}, {});
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.output, input);
}

TEST(PackCli, GroupsRespectTheMemoryLimitGiven) {
    // A run of CRN files with raw gaps that is larger than a 16 MiB decoder's group budget.
    std::mt19937_64 rng(3);
    const uint64_t smallSeeds[] = {400, 401, 502, 503, 504, 505};
    Bytes input;
    for (int i = 0; i < 180; i++) {
        appendAll(input, randomCrn(smallSeeds[i % 6]));
        Bytes gap(60000);
        for (auto& b : gap) b = (uint8_t)rng();
        appendAll(input, gap);
    }
    ProgramResult small = runProgram(QVTX_PATH, {"-m", "16", "-t", "4"}, input);
    ASSERT_EQ(small.status, 0);
    ProgramResult decoded = runProgram(UNQVTX_PATH, {"-m", "16", "-t", "256"}, small.output);
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.output, input);

    ProgramResult listSmall = runProgram(QVTX_PATH, {"-l"}, small.output);
    ProgramResult normal = runProgram(QVTX_PATH, {"-g", "1G"}, input);
    ProgramResult listNormal = runProgram(QVTX_PATH, {"-l"}, normal.output);
    EXPECT_GE(countOf(text(listSmall.output), "group at"), 2u);
    EXPECT_EQ(countOf(text(listNormal.output), "group at"), 1u);
}

TEST(PackCli, GroupSizeSplitsTheFilesAndAPipeStillDecodesThem) {
    // Eight like files of about 5 MiB of streams each. At 16 MiB a group would close after
    // three, but it holds four so that three cores have work beside each file.
    std::string dir = makeTempDir();
    Bytes input;
    for (int seed = 1; seed <= 8; seed++) {
        std::string file = dir + "/" + std::to_string(seed) + ".crn";
        ASSERT_EQ(runProgram(CRNSYNTH_PATH, {"--seed", std::to_string(seed), "--format", "dxt5", "--size", "2048x2048",
                                             "--levels", "1", "--order", "random", file}, {}).status, 0);
        appendAll(input, readFileBytes(file));
    }
    writeFileBytes(dir + "/in", input);
    ASSERT_EQ(runProgram(QVTX_PATH, {"-g", "16", dir + "/in", dir + "/small.qvtx"}, {}).status, 0);
    ProgramResult list = runProgram(QVTX_PATH, {"-l", dir + "/small.qvtx"}, {});
    ASSERT_EQ(list.status, 0);
    const std::string listing = text(list.output);
    EXPECT_EQ(countOf(listing, "group at"), 2u) << listing;
    EXPECT_EQ(countOf(listing, ": 4 blocks, "), 2u) << listing;
    // Through a pipe the next group is read while one is rebuilt; the bytes are the same.
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        std::string out = dir + "/out" + threads;
        std::string command = "cat '" + dir + "/small.qvtx' | '" + UNQVTX_PATH + "' -t " + threads + " > '" + out + "'";
        EXPECT_EQ(runProgram("/bin/sh", {"-c", command}, {}).status, 0);
        EXPECT_EQ(readFileBytes(out), input);
    }
}

}  // namespace
