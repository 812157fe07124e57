// crnsynth as a command (options, exit status, determinism, files the reader parses) and
// its DDS import (blocks mapped to palette entries, selectors made linear, reuse codes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bits/grow_buffer.h"
#include "crn/static_tables.h"
#include "crnsynth/dds_import.h"
#include "pack/crn_content.h"
#include "rebuild/palette_coding.h"
#include "support/program_run.h"

namespace {

const std::string realDxt1 = std::string(QVTX_REAL_CORPUS_DIR) + "/ogre__BumpyMetal_dxt1.dds";
const std::string realDxt5 = std::string(QVTX_REAL_CORPUS_DIR) + "/ogre__ogreborderUp_dxt5.dds";

int runCrnsynth(const std::vector<std::string>& args) {
    return runProgram(CRNSYNTH_PATH, args, Bytes()).status;
}

// Reads a CRN file into content; the bytes must outlive it.
CrnReadResult readFile(const Bytes& file, CrnContent* content) {
    return readCrnContent(file.data(), file.size(), content);
}

TEST(CrnsynthCommand, BadOptionsExitWithStatus2) {
    std::string dir = makeTempDir();
    std::string out = dir + "/out.crn";
    const std::vector<std::vector<std::string>> cases = {
        {},                                     // no output file
        {"--format", "dxt3", out},
        {"--format"},
        {"--size", "0x4", out},
        {"--size", "4097x1", out},
        {"--size", "64", out},
        {"--levels", "17", out},
        {"--levels", "0", out},
        {"--faces", "2", out},
        {"--color-endpoints", "8193", out},
        {"--alpha-selectors", "0", out},
        {"--order", "sideways", out},
        {"--format", "dxt1", "--alpha-endpoints", "16", out},   // DXT1 has no alpha palettes
        {"--alpha-selectors", "16", out},                       // and DXT1 is the default
        {"--seed", "abc", out},
        {"--bogus", out},
        {out, dir + "/second.crn"},
        // A DDS file brings its own shape, and a DXT1 file has no alpha palettes.
        {"--from-dds", realDxt1, "--size", "4x4", out},
        {"--from-dds", realDxt1, "--format", "dxt5", out},
        {"--from-dds", realDxt1, "--levels", "1", out},
        {"--from-dds", realDxt1, "--faces", "6", out},
        {"--from-dds", realDxt1, "--random", out},
        {"--from-dds", realDxt1, "--order", "random", out},
        {"--from-dds", realDxt1, "--alpha-endpoints", "16", out},
        {"--from-dds", realDxt1, "--color-endpoints", "0", out},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        EXPECT_EQ(runCrnsynth(args), 2) << line;
        EXPECT_FALSE(fileExists(out)) << line;
    }
    EXPECT_EQ(runCrnsynth({"-h"}), 0);
}

TEST(CrnsynthCommand, OutputIsNewUnlessForcedAndDashIsStandardOutput) {
    std::string dir = makeTempDir();
    std::string out = dir + "/out.crn";
    Bytes before = bytesOf("already here");
    writeFileBytes(out, before);
    EXPECT_EQ(runCrnsynth({"--seed", "3", out}), 1);
    EXPECT_EQ(readFileBytes(out), before);
    ASSERT_EQ(runCrnsynth({"-f", "--seed", "3", out}), 0);
    Bytes made = readFileBytes(out);
    EXPECT_NE(made, before);
    ProgramResult piped = runProgram(CRNSYNTH_PATH, {"--seed", "3", "-"}, {});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.output, made);
    // A file that cannot be read is named with the cause.
    const struct {
        std::string input;
        const char* cause;
    } unreadable[] = {{dir + "/missing.dds", "No such file or directory"}, {dir, "Is a directory"}};
    for (const auto& c : unreadable) {
        std::string command = CRNSYNTH_PATH;
        command.insert(0, 1, '\'');
        command += "' --from-dds '" + c.input + "' '" + dir + "/x.crn' 2>&1";
        ProgramResult said = runProgram("/bin/sh", {"-c", command}, {});
        EXPECT_EQ(said.status, 1) << c.input;
        std::string message(said.output.begin(), said.output.end());
        EXPECT_NE(message.find(c.cause), std::string::npos) << message;
        EXPECT_FALSE(fileExists(dir + "/x.crn"));
    }
}

TEST(CrnsynthCommand, SameSeedSameFile) {
    std::string dir = makeTempDir();
    for (const char* mode : {"--random", "--random-padding"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(runCrnsynth({mode, "--seed", "7", dir + "/a.crn"}), 0);
        ASSERT_EQ(runCrnsynth({mode, "--seed", "7", dir + "/b.crn"}), 0);
        ASSERT_EQ(runCrnsynth({mode, "--seed", "8", dir + "/c.crn"}), 0);
        Bytes a = readFileBytes(dir + "/a.crn");
        EXPECT_EQ(a, readFileBytes(dir + "/b.crn"));
        EXPECT_NE(a, readFileBytes(dir + "/c.crn"));
        for (const char* name : {"/a.crn", "/b.crn", "/c.crn"}) std::remove((dir + name).c_str());
    }
}

TEST(CrnsynthCommand, OptionsShapeTheFile) {
    std::string dir = makeTempDir();
    ASSERT_EQ(runCrnsynth({"--format", "dxt5", "--size", "100x60", "--levels", "2", "--faces", "6",
                           "--color-endpoints", "300", "--color-selectors", "5", "--alpha-endpoints", "1",
                           "--alpha-selectors", "8192", "--order", "random", "--incomplete-codes",
                           "--extra-padding", "2", "--table-extra-bits", "9", "--random-header",
                           dir + "/shaped.crn"}),
              0);
    Bytes file = readFileBytes(dir + "/shaped.crn");
    CrnContent c;
    ASSERT_EQ(readFile(file, &c), crnReadOk);
    EXPECT_EQ(c.layout.format, (uint32_t)crnFormatDxt5);
    EXPECT_EQ(c.layout.width, 100u);
    EXPECT_EQ(c.layout.height, 60u);
    EXPECT_EQ(c.layout.levelCount, 2u);
    EXPECT_EQ(c.layout.faceCount, 6u);
    EXPECT_EQ(c.layout.totalBlocks, 528u * 6);
    const uint32_t counts[4] = {300, 5, 1, 8192};
    for (int kind = 0; kind < 4; kind++) EXPECT_EQ(c.palettes[kind].count, counts[kind]);
    freeCrnContent(&c);
}

TEST(CrnsynthCommand, RandomFilesParse) {
    std::string dir = makeTempDir();
    for (int seed = 1; seed <= 12; seed++) {
        std::string path = dir + "/r" + std::to_string(seed) + ".crn";
        ASSERT_EQ(runCrnsynth({"--random", "--seed", std::to_string(seed), path}), 0);
        Bytes file = readFileBytes(path);
        CrnContent c;
        EXPECT_EQ(readFile(file, &c), crnReadOk) << "seed " << seed;
        freeCrnContent(&c);
    }
}

// Each next palette entry is the nearest of those after it to the one before (ties to
// the smaller value), starting from 0: the order an encoder leaves.
void expectNearestOrder(const CrnPaletteContent& p, int kind, uint32_t checked) {
    uint64_t prev = 0;
    for (uint32_t k = 0; k < checked && k < p.count; k++) {
        uint32_t distance = paletteDistance(p.entries[k], prev, kind);
        for (uint32_t j = k + 1; j < p.count; j++) {
            uint32_t other = paletteDistance(p.entries[j], prev, kind);
            ASSERT_TRUE(other > distance || (other == distance && p.entries[j] >= p.entries[k]))
                << "kind " << kind << " position " << k;
        }
        prev = p.entries[k];
    }
}

TEST(CrnsynthCommand, FromCorpusDdsFiles) {
    std::string dir = makeTempDir();
    for (const char* name : {"test-dxt1.dds", "test-dxt5.dds"}) {
        SCOPED_TRACE(name);
        std::string input = std::string(QVTX_CORPUS_DIR) + "/" + name;
        if (!fileExists(input)) GTEST_SKIP() << "corpus not available";
        std::string output = dir + "/" + name + ".crn";
        ASSERT_EQ(runCrnsynth({"--from-dds", input, output}), 0);
        Bytes file = readFileBytes(output);
        CrnContent c;
        ASSERT_EQ(readFile(file, &c), crnReadOk);
        int dxt5 = strstr(name, "dxt5") != nullptr;
        EXPECT_EQ(c.layout.format, dxt5 ? (uint32_t)crnFormatDxt5 : (uint32_t)crnFormatDxt1);
        EXPECT_EQ(c.layout.width, 512u);
        EXPECT_EQ(c.layout.height, 512u);
        EXPECT_EQ(c.layout.levelCount, 10u);
        for (int kind = 0; kind < crnPaletteCount(&c.layout); kind++)
            expectNearestOrder(c.palettes[kind], kind, 64);
        // An encoder codes "above" as 2, never 3.
        for (uint64_t chunk = 0; chunk < c.layout.totalBlocks / 4; chunk++)
            for (int b = 0; b < 4; b++) ASSERT_NE((c.chunkSymbols[chunk] >> (2 * b)) & 3, 3);
        freeCrnContent(&c);
    }
}

// The bit-level options change how a DDS file's content is written, not the content, and
// the seed makes them repeatable.
TEST(CrnsynthCommand, FromDdsTakesTheBitLevelOptions) {
    std::string dir = makeTempDir();
    auto make = [&](std::vector<std::string> options, const std::string& name) {
        std::vector<std::string> args = {"--from-dds", realDxt5};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(dir + "/" + name);
        EXPECT_EQ(runCrnsynth(args), 0) << name;
        return readFileBytes(dir + "/" + name);
    };
    Bytes plain = make({}, "plain.crn");
    CrnContent reference;
    ASSERT_EQ(readFile(plain, &reference), crnReadOk);
    const std::vector<std::string> options = {"--random-padding", "--extra-padding", "3", "--extra-symbols", "5",
                                              "--random-header", "--seed", "9"};
    Bytes varied = make(options, "a.crn");
    EXPECT_EQ(make(options, "b.crn"), varied);
    EXPECT_NE(varied, plain);
    CrnContent c;
    ASSERT_EQ(readFile(varied, &c), crnReadOk);
    for (int kind = 0; kind < 4; kind++) {
        ASSERT_EQ(c.palettes[kind].count, reference.palettes[kind].count) << kind;
        EXPECT_EQ(memcmp(c.palettes[kind].entries, reference.palettes[kind].entries,
                         sizeof(uint64_t) * c.palettes[kind].count), 0) << kind;
    }
    freeCrnContent(&c);
    freeCrnContent(&reference);
}

TEST(CrnsynthCommand, FromDdsFailsOnOtherInput) {
    std::string dir = makeTempDir();
    writeFileBytes(dir + "/not.dds", Bytes(200, 0x41));
    EXPECT_EQ(runCrnsynth({"--from-dds", dir + "/not.dds", dir + "/a.crn"}), 1);
    EXPECT_EQ(runCrnsynth({"--from-dds", dir + "/missing.dds", dir + "/b.crn"}), 1);
    EXPECT_EQ(runCrnsynth({"--from-dds"}), 2);
}

void putLE32(Bytes& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; i++) bytes[offset + i] = (uint8_t)(value >> (8 * i));
}

// A one-level DDS file with the given blocks.
Bytes ddsFile(uint32_t width, uint32_t height, const char* fourCC, const Bytes& blocks) {
    Bytes dds(128 + blocks.size(), 0);
    memcpy(dds.data(), "DDS ", 4);
    putLE32(dds, 4, 124);
    putLE32(dds, 12, height);
    putLE32(dds, 16, width);
    putLE32(dds, 28, 1);
    putLE32(dds, 76, 32);
    putLE32(dds, 80, 4);
    memcpy(dds.data() + 84, fourCC, 4);
    if (!blocks.empty()) memcpy(dds.data() + 128, blocks.data(), blocks.size());
    return dds;
}

// 8x4 pixels: two DDS blocks A and B side by side; the CRN level is one chunk whose lower
// row repeats them. A's endpoints lie nearer 0, so A is entry 0.
TEST(DdsImport, BlocksBecomeEntriesAndReuseCodes) {
    const Bytes blocks = {0x01, 0x00, 0x00, 0x00, 0xE4, 0x00, 0x00, 0x00,    // A: selector codes 0,1,2,3
                          0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};   // B
    Bytes dds = ddsFile(8, 4, "DXT1", blocks);
    CrnFileDescription d;
    ASSERT_EQ(describeDds(dds.data(), dds.size(), &d), 1);
    EXPECT_EQ(d.totalBlocks, 4u);
    ASSERT_EQ(d.paletteCounts[0], 2u);
    EXPECT_EQ(d.paletteEntries[0][0], 0x00000001u);
    EXPECT_EQ(d.paletteEntries[0][1], 0xFFFFFFFFu);
    // Linear selectors: codes 0,1,2,3 become 0,3,1,2.
    ASSERT_EQ(d.paletteCounts[1], 2u);
    EXPECT_EQ(d.paletteEntries[1][0], 0u);
    EXPECT_EQ(d.paletteEntries[1][1], 0x9Cu);
    // Blocks in coding order: A B / A B.
    const uint16_t endpoints[4] = {0, 1, 0, 1}, selectors[4] = {1, 0, 1, 0};
    for (int b = 0; b < 4; b++) {
        EXPECT_EQ(d.colorEndpointIndex[b], endpoints[b]) << b;
        EXPECT_EQ(d.colorSelectorIndex[b], selectors[b]) << b;
    }
    // Top-left like the level's starting indices (1), top-right new (0), both lower
    // blocks like the block above (2).
    EXPECT_EQ(d.chunkSymbols[0], 0x89);
    GrowBuffer out = {};
    ASSERT_EQ(writeCrnFile(&d, &out, nullptr), 1);
    CrnContent c;
    EXPECT_EQ(readCrnContent(out.data, out.size, &c), crnReadOk);
    freeCrnContent(&c);
    freeGrowBuffer(&out);
    freeCrnDescription(&d);
}

TEST(DdsImport, Dxt5AlphaSelectorsBecomeLinear) {
    // Alpha endpoints 0x10, 0x20; texel 0 has alpha code 1 (the second endpoint), the rest 0.
    Bytes block = {0x10, 0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes dds = ddsFile(4, 4, "DXT5", block);
    CrnFileDescription d;
    ASSERT_EQ(describeDds(dds.data(), dds.size(), &d), 1);
    ASSERT_EQ(d.paletteCounts[2], 1u);
    EXPECT_EQ(d.paletteEntries[2][0], 0x2010u);
    ASSERT_EQ(d.paletteCounts[3], 1u);
    EXPECT_EQ(d.paletteEntries[3][0], 7u);   // code 1 is linear rank 7
    EXPECT_EQ(d.chunkSymbols[0], 0x55);      // one block value repeated: all code 1
    freeCrnDescription(&d);
}

// Six blocks side by side: endpoints A A A B B C, C next to B. With two entries A and B
// are kept, the most used, and C's block takes B, its nearest.
TEST(DdsImport, PaletteSizeKeepsTheMostUsedValues) {
    const uint32_t endpoints[6] = {0x00000001, 0x00000001, 0x00000001, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE};
    Bytes blocks;
    for (uint32_t value : endpoints)
        for (int i = 0; i < 8; i++) blocks.push_back(i < 4 ? (uint8_t)(value >> (8 * i)) : 0);
    Bytes dds = ddsFile(24, 4, "DXT1", blocks);
    const uint32_t limits[4] = {2, 8192, 8192, 8192};
    CrnFileDescription d;
    ASSERT_EQ(describeDds(dds.data(), dds.size(), &d, limits), 1);
    ASSERT_EQ(d.paletteCounts[0], 2u);
    EXPECT_EQ(d.paletteEntries[0][0], 0x00000001u);
    EXPECT_EQ(d.paletteEntries[0][1], 0xFFFFFFFFu);
    // The lower row of the chunks repeats the upper one.
    const uint16_t expected[6] = {0, 0, 0, 1, 1, 1};
    for (int b = 0; b < 6; b++) EXPECT_EQ(d.colorEndpointIndex[b], expected[b]) << b;
    freeCrnDescription(&d);
}

// On real files every palette takes the size given, or all its values when it has fewer,
// and smaller palettes give smaller files.
TEST(DdsImport, PaletteSizesShapeRealFiles) {
    for (const std::string& path : {realDxt1, realDxt5}) {
        SCOPED_TRACE(path);
        Bytes dds = readFileBytes(path);
        ASSERT_FALSE(dds.empty());
        CrnFileDescription full;
        ASSERT_EQ(describeDds(dds.data(), dds.size(), &full), 1);
        int kinds = full.format == crnFormatDxt5 ? 4 : 2;
        uint64_t previousSize = UINT64_MAX;
        for (uint32_t limit : {1024u, 128u, 8u}) {
            const uint32_t limits[4] = {limit, limit, limit, limit};
            CrnFileDescription d;
            ASSERT_EQ(describeDds(dds.data(), dds.size(), &d, limits), 1);
            for (int kind = 0; kind < kinds; kind++)
                EXPECT_EQ(d.paletteCounts[kind], std::min(limit, full.paletteCounts[kind])) << limit << " kind " << kind;
            GrowBuffer out = {};
            ASSERT_EQ(writeCrnFile(&d, &out, nullptr), 1);
            CrnContent c;
            EXPECT_EQ(readCrnContent(out.data, out.size, &c), crnReadOk);
            freeCrnContent(&c);
            EXPECT_LT(out.size, previousSize) << limit;
            previousSize = out.size;
            freeGrowBuffer(&out);
            freeCrnDescription(&d);
        }
        freeCrnDescription(&full);
    }
}

TEST(DdsImport, RefusesFilesItCannotRead) {
    Bytes good = ddsFile(4, 4, "DXT1", Bytes(8, 0));
    CrnFileDescription d;
    Bytes badFourCC = ddsFile(4, 4, "DXT3", Bytes(16, 0));
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes badMagic = good;
    badMagic[0] = 'X';
    for (const Bytes* dds : {&badFourCC, &truncated, &badMagic}) {
        EXPECT_EQ(describeDds(dds->data(), dds->size(), &d), 0);
    }
    ASSERT_EQ(describeDds(good.data(), good.size(), &d), 1);
    freeCrnDescription(&d);
}

}  // namespace
