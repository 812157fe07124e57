// The qvtx command line: listing, usage errors, files it must not touch or must not leave
// behind, and groups that respect the memory limit it is given.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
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

// The names in a directory, sorted; a temporary file left behind shows up here.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What a shell command writes to stderr, with its status.
ProgramResult stderrOf(const std::string& command) {
    return runProgram("/bin/sh", {"-c", command + " 2>&1 >/dev/null"}, {});
}

std::string shellQuoted(const std::string& path) { return "'" + path + "'"; }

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
    std::string total = std::to_string(readFileBytes(samplePath).size()) + " bytes decode to " +
                        std::to_string(readFileBytes(expectedPath).size());
    EXPECT_NE(listing.find(samplePath + ": 1 container,"), std::string::npos) << listing;
    EXPECT_NE(listing.find(total), std::string::npos) << listing;
    // The same from standard input, but for the name.
    ProgramResult piped = runProgram(QVTX_PATH, {"-l"}, readFileBytes(samplePath));
    EXPECT_EQ(piped.status, 0);
    std::string renamed = text(piped.output);
    size_t at = renamed.find("standard input:");
    ASSERT_NE(at, std::string::npos) << renamed;
    EXPECT_EQ(renamed.replace(at, strlen("standard input"), samplePath), listing);
}

TEST(PackCli, ListTakesSeveralFilesAndTotalsThem) {
    std::string dir = makeTempDir();
    writeFileBytes(dir + "/bad", bytesOf("not a container"));
    ProgramResult all = runProgram(QVTX_PATH, {"-l", samplePath, dir + "/bad", samplePath}, {});
    EXPECT_EQ(all.status, 1);   // the bad file fails the run, the others are still listed
    std::string listing = text(all.output);
    EXPECT_EQ(countOf(listing, "container at offset 0"), 2u) << listing;
    EXPECT_EQ(countOf(listing, samplePath + ": 1 container"), 2u) << listing;
    EXPECT_NE(listing.find("total of 2 files: 2 containers, 4 stored chunks"), std::string::npos) << listing;
    EXPECT_NE(listing.find("8 CRN blocks"), std::string::npos) << listing;
    // -q: one line a file, then the total.
    ProgramResult quiet = runProgram(QVTX_PATH, {"-l", "-q", samplePath, samplePath}, {});
    EXPECT_EQ(quiet.status, 0);
    std::string lines = text(quiet.output);
    EXPECT_EQ(countOf(lines, "\n"), 3u) << lines;
    EXPECT_EQ(lines.find("container at"), std::string::npos) << lines;
    EXPECT_NE(lines.find("total of 2 files"), std::string::npos) << lines;
}

TEST(PackCli, ListGivesTheMemoryLimitThatDecodes) {
    // One group of a 12 MiB raw block: above what 16 MiB leaves a group, within 24 MiB.
    Bytes bytes(12u << 20);
    std::mt19937_64 rng(5);
    for (auto& b : bytes) b = (uint8_t)rng();
    Bytes container = buildContainer({blockGroupFrame({rawBlock(bytes)})});
    ProgramResult list = runProgram(QVTX_PATH, {"-l", "-q"}, container);
    ASSERT_EQ(list.status, 0);
    std::string line = text(list.output);
    size_t at = line.find("needs -m ");
    ASSERT_NE(at, std::string::npos) << line;
    unsigned needed = 0, threads = 0;
    ASSERT_EQ(sscanf(line.c_str() + at, "needs -m %uM at %u thread", &needed, &threads), 2) << line;
    EXPECT_GT(needed, 16u);
    EXPECT_LE(needed, 24u);
    // unqvtx agrees: the limit given and those above decode, one MiB less does not.
    for (unsigned limit : {needed - 1, needed, needed + 1, needed + 8, needed + 64}) {
        ProgramResult decoded = runProgram(UNQVTX_PATH, {"-t", std::to_string(threads), "-m", std::to_string(limit)}, container);
        EXPECT_EQ(decoded.status, limit < needed ? 1 : 0) << "-m " << limit;
    }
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

TEST(PackCli, TestNamesTheFirstFaultOfEachContainer) {
    // The sample: a stored chunk at 8, then at 79 a group whose stream data begins at 263
    // with block 0, a CRN file.
    Bytes sample = readFileBytes(samplePath);
    ASSERT_EQ(sample.size(), 25593u);
    Bytes changed = sample;
    changed[263] ^= 0x10;
    Bytes cut(sample.begin(), sample.begin() + 20000);
    Bytes badFrame = sample;
    badFrame[80] = 0x77;
    Bytes large(12u << 20, 0x5A);
    Bytes overLimit = buildContainer({blockGroupFrame({rawBlock(large)})});
    const struct {
        const char* name;
        Bytes container;
        std::vector<std::string> options;
        std::string report;
    } cases[] = {
        {"sound", sample, {}, "ok"},
        {"changed byte", changed, {}, "group at offset 79, block 0: CRN streams malformed"},
        {"cut short", cut, {}, "group at offset 79: input ends early"},
        {"bad frame", badFrame, {}, "frame at offset 79: bad frame count"},
        {"no container", bytesOf("plain"), {}, "container at offset 0: not a container"},
        {"over the limit given", overLimit, {"-m", "16"}, "group at offset 8, block 0: group does not fit the memory limit (stream 8)"},
        {"within the default limit", overLimit, {}, "ok"},
    };
    std::string dir = makeTempDir();
    std::vector<std::string> all = {"--test"};
    std::string expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--test"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProgramResult piped = runProgram(QVTX_PATH, args, c.container);
        EXPECT_EQ(text(piped.output), "standard input: " + c.report + "\n");
        EXPECT_EQ(piped.status, c.report == "ok" ? 0 : 1);
        if (!c.options.empty()) continue;
        std::string path = dir + "/" + std::to_string(all.size());
        writeFileBytes(path, c.container);
        all.push_back(path);
        expected += path + ": " + c.report + "\n";
    }
    // Several files: a line each, in order, and a failure if any is faulty; -q keeps the faults.
    ProgramResult together = runProgram(QVTX_PATH, all, {});
    EXPECT_EQ(together.status, 1);
    EXPECT_EQ(text(together.output), expected);
    all.insert(all.begin() + 1, "-q");
    EXPECT_EQ(countOf(text(runProgram(QVTX_PATH, all, {}).output), ": ok"), 0u);
    EXPECT_EQ(runProgram(QVTX_PATH, {"--test", samplePath, samplePath}, {}).status, 0);
}

TEST(PackCli, UsageErrorsGiveStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"-t", "0"}, {"-t", "257"}, {"-t", "8x"}, {"-t"}, {"-T", "4"}, {"-m", "15"},
        {"-m", "65g"}, {"-m", "16MB"}, {"-x"}, {"-lv"}, {"a", "b", "c"},
        {"same", "same"}, {"-g", "15"}, {"-g"}, {"-g", "2X"},
        // Options the chosen mode would not use.
        {"-l", "-t", "4"}, {"-l", "-m", "64"}, {"-l", "-g", "64"}, {"-l", "-f"}, {"-l", "-v"},
        {"--test", "-g", "64"}, {"--test", "-f"}, {"--test", "-v"}, {"-q", "a", "b"},
        {"-l", "--test"}, {"-f", "a"}, {"-f"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(runProgram(QVTX_PATH, args, {}).status, 2) << joined;
    }
    ProgramResult help = runProgram(QVTX_PATH, {"-h"}, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(text(help.output).find("usage: qvtx"), std::string::npos);
    // The reason, then the one usage line of the mode, not the whole help.
    ProgramResult said = stderrOf(shellQuoted(QVTX_PATH) + " -l -t 4 x");
    EXPECT_EQ(text(said.output), "qvtx: -t does not apply to -l\nusage: qvtx -l [-q] [--] [file|-]...\n");
}

TEST(PackCli, AnExistingOutputIsKeptWithoutFAndReplacedWithIt) {
    std::string dir = makeTempDir();
    Bytes input = randomCrn(1);
    writeFileBytes(dir + "/in", input);
    Bytes before = bytesOf("already here");
    writeFileBytes(dir + "/out", before);
    writeFileBytes(dir + "/victim", before);
    ASSERT_EQ(symlink("victim", (dir + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    auto decodes = [&](const std::string& container) {
        ProgramResult decoded = runProgram(UNQVTX_PATH, {container}, {});
        return decoded.status == 0 && decoded.output == input;
    };

    EXPECT_EQ(runProgram(QVTX_PATH, {dir + "/in", dir + "/out"}, {}).status, 1);
    EXPECT_EQ(readFileBytes(dir + "/out"), before);
    EXPECT_EQ(runProgram(QVTX_PATH, {dir + "/in", dir + "/link"}, {}).status, 1);
    // An input that cannot be opened leaves no output behind.
    EXPECT_EQ(runProgram(QVTX_PATH, {dir + "/missing", dir + "/new"}, {}).status, 1);
    EXPECT_FALSE(fileExists(dir + "/new"));
    // A new output file is written, and decodes to the input.
    ASSERT_EQ(runProgram(QVTX_PATH, {dir + "/in", dir + "/new"}, {}).status, 0);
    EXPECT_TRUE(decodes(dir + "/new"));

    // -f replaces a file, and a symbolic link by a file without writing where it points.
    ASSERT_EQ(runProgram(QVTX_PATH, {"-f", dir + "/in", dir + "/out"}, {}).status, 0);
    EXPECT_TRUE(decodes(dir + "/out"));
    ASSERT_EQ(runProgram(QVTX_PATH, {"-f", dir + "/in", dir + "/link"}, {}).status, 0);
    struct stat status;
    ASSERT_EQ(lstat((dir + "/link").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_TRUE(decodes(dir + "/link"));
    EXPECT_EQ(readFileBytes(dir + "/victim"), before);
    // Nor is what is neither file nor link: a directory, a pipe.
    ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
    for (const char* other : {"/sub", "/pipe"}) {
        EXPECT_EQ(runProgram(QVTX_PATH, {"-f", dir + "/in", dir + other}, {}).status, 1) << other;
        ASSERT_EQ(lstat((dir + other).c_str(), &status), 0);
        EXPECT_FALSE(S_ISREG(status.st_mode)) << other;
    }
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"in", "link", "new", "out", "pipe", "sub", "victim"}));
}

TEST(PackCli, AFailedRunRemovesTheOutputItCreated) {
    // A file size limit of a few KiB makes the container's writes fail part way.
    std::string dir = makeTempDir();
    writeFileBytes(dir + "/in", readFileBytes(expectedPath));
    Bytes before = bytesOf("kept");
    writeFileBytes(dir + "/old", before);
    for (const char* mode : {"", "-f"}) {
        SCOPED_TRACE(mode);
        std::string out = dir + (mode[0] ? "/old" : "/new");
        ProgramResult result = runProgram(
            "/bin/sh", {"-c", "ulimit -f 4; exec " + shellQuoted(QVTX_PATH) + " " + mode + " " + shellQuoted(dir + "/in") + " " + shellQuoted(out)}, {});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"in", "old"}));
        EXPECT_EQ(readFileBytes(dir + "/old"), before);
    }
}

TEST(PackCli, ASignalRemovesTheOutputItCreated) {
    signal(SIGPIPE, SIG_IGN);
    std::string dir = makeTempDir();
    Bytes input = readFileBytes(expectedPath);
    Bytes before = bytesOf("kept");
    writeFileBytes(dir + "/old", before);
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        for (bool replacing : {false, true}) {
            SCOPED_TRACE(std::to_string(signalNumber) + (replacing ? " replacing" : " new"));
            std::vector<std::string> args = {"-", dir + (replacing ? "/old" : "/new")};
            if (replacing) args.insert(args.begin(), "-f");
            StartedProgram program = startProgram(QVTX_PATH, args, devNull);
            ASSERT_NE(program.pid, 0);
            // Half the input: the run waits for the rest with its output created.
            ASSERT_EQ(write(program.inputFd, input.data(), input.size() / 2), (ssize_t)(input.size() / 2));
            for (int wait = 0; wait < 1000 && filesIn(dir).size() < 2; wait++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(filesIn(dir).size(), 2u);
            kill(program.pid, signalNumber);
            ProgramResult result = finishProgram(&program);
            EXPECT_EQ(result.signal, signalNumber);
            EXPECT_EQ(filesIn(dir), std::vector<std::string>{"old"});
            EXPECT_EQ(readFileBytes(dir + "/old"), before);
        }
    }
    close(devNull);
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
    // Eight like files of about 5 MiB of streams each: at 16 MiB a group closes after three.
    // Where the decoder's budget holds fewer than four such groups at once, a group holds
    // four instead, so that three cores have work beside each file.
    std::string dir = makeTempDir();
    Bytes input;
    for (int seed = 1; seed <= 8; seed++) {
        std::string file = dir + "/" + std::to_string(seed) + ".crn";
        ASSERT_EQ(runProgram(CRNSYNTH_PATH, {"--seed", std::to_string(seed), "--format", "dxt5", "--size", "2048x2048",
                                             "--levels", "1", "--order", "random", file}, {}).status, 0);
        appendAll(input, readFileBytes(file));
    }
    writeFileBytes(dir + "/in", input);
    struct Case {
        std::vector<std::string> options;
        size_t groups;
        const char* blocks;   // what each group but the last lists
        size_t ofThatSize;
    };
    const Case cases[] = {
        {{"-g", "16"}, 3, ": 3 blocks, ", 2},
        {{"-g", "16", "-m", "64"}, 2, ": 4 blocks, ", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.size() > 2 ? "-m 64" : "default limit");
        std::vector<std::string> args = c.options;
        args.push_back("-f");
        args.push_back(dir + "/in");
        args.push_back(dir + "/small.qvtx");
        ASSERT_EQ(runProgram(QVTX_PATH, args, {}).status, 0);
        ProgramResult list = runProgram(QVTX_PATH, {"-l", dir + "/small.qvtx"}, {});
        ASSERT_EQ(list.status, 0);
        const std::string listing = text(list.output);
        EXPECT_EQ(countOf(listing, "group at"), c.groups) << listing;
        EXPECT_EQ(countOf(listing, c.blocks), c.ofThatSize) << listing;
        // Through a pipe the next group is read while one is rebuilt; the bytes are the same.
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(threads);
            std::string out = dir + "/out" + threads;
            std::string command = "cat '" + dir + "/small.qvtx' | '" + UNQVTX_PATH + "' -t " + threads + " > '" + out + "'";
            EXPECT_EQ(runProgram("/bin/sh", {"-c", command}, {}).status, 0);
            EXPECT_EQ(readFileBytes(out), input);
        }
    }
}

}  // namespace
