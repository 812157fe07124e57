// Level data coding: chunk symbol prediction and the exact symbol sequence of a level.
// Every table here codes a symbol as its own byte, so the region reads back as symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "bits/bit_buffer.h"
#include "crn/static_tables.h"
#include "rebuild/level_coding.h"
#include "rebuild/palette_coding.h"
#include "support/rebuild_fixture.h"

namespace {

struct Block {
    uint32_t color;             // kind-0 value
    uint32_t selectors;         // linear
    uint16_t alpha = 0;         // kind-2 value
    uint64_t alphaSelectors = 0;   // linear
};

struct Values {
    std::vector<uint8_t> alpha, color, selectors;
    BlockValues view;
};

Values valuesOf(const std::vector<Block>& blocks) {
    Values v;
    for (const Block& b : blocks) {
        appendLE(v.color, b.color, 4);
        appendLE(v.selectors, selectorsFromLinear(b.selectors), 4);
        appendLE(v.alpha, b.alpha, 2);
        appendLE(v.alpha, alphaSelectorsFromLinear(b.alphaSelectors), 6);
    }
    v.view = {v.alpha.data(), v.color.data(), v.selectors.data()};
    return v;
}

WorkspacePtr byteCodeWorkspace() {
    WorkspacePtr workspace = makeWorkspace();
    for (int t = 0; t < 5; t++) setByteCodeTable(&workspace->huffmanTables[t], 256);
    return workspace;
}

struct LevelRun {
    int ok;
    std::vector<uint8_t> symbols;   // the whole bytes written
    ByteCursor stream0, stream7;
};

// Codes level `level` whose first block is `first`; DXT1 chunk bytes come from stream 0,
// DXT5 chunk bytes and all ordinals from stream 7.
LevelRun codeLevel(DecodeWorkspace* workspace, const CrnLayout& layout, uint32_t level, uint64_t first,
                   const Values& values, const std::vector<uint8_t>& stream0,
                   const std::vector<uint8_t>& stream7, size_t regionSize = 64) {
    LevelRun run;
    StreamSet streams = {};
    streams.streams[0] = cursorOver(stream0);
    ByteCursor ordinals = cursorOver(stream7);
    std::vector<uint8_t> region(regionSize, 0);
    BitBuffer bits = {region.data(), region.data(), region.size(), 0, 0};
    run.ok = codeLevelData(workspace, &layout, level, &bits, first, &values.view, &ordinals, &streams);
    run.symbols.assign(region.begin(), region.begin() + bits.bitPos / 8);
    run.stream0 = streams.streams[0];
    run.stream7 = ordinals;
    return run;
}

TEST(ChunkPrediction, EqualNeighboursInsideOneFace) {
    // Two faces of 4 x 4 blocks: face 0 all different, face 1 all equal.
    std::vector<Block> blocks;
    for (uint32_t i = 0; i < 16; i++) blocks.push_back({i, 0, 0, 0});
    for (uint32_t i = 0; i < 16; i++) blocks.push_back({7, 0, 0, 0});
    Values v = valuesOf(blocks);
    const struct { uint64_t face; uint32_t column, row, predicted; } cases[] = {
        {0, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 2, 2, 0},
        {16, 0, 0, 0x58}, {16, 2, 0, 0x55}, {16, 0, 2, 0x5A}, {16, 2, 2, 0x55}};
    for (const auto& c : cases)
        EXPECT_EQ(predictChunkSymbol(v.view.alphaBlocks, v.view.colorEndpoints, c.face, c.column, c.row, 4),
                  c.predicted)
            << c.face << " " << c.column << " " << c.row;
}

TEST(ChunkPrediction, AlphaEndpointsCountForEquality) {
    // Same colors; the alpha endpoints of the right column differ from the left column.
    Values v = valuesOf({{5, 0, 0x0101, 0}, {5, 0, 0x0202, 0}, {5, 0, 0x0101, 0}, {5, 0, 0x0202, 0}});
    // top-left 0, bottom-left 2 (above), top-right 0, bottom-right 2 (above).
    EXPECT_EQ(predictChunkSymbol(v.view.alphaBlocks, v.view.colorEndpoints, 0, 0, 0, 2), 0x88u);
}

// The row forms against the plain one for every chunk of levels of several faces, with
// values from a small set so that neighbours are often equal in color, alpha or both.
TEST(ChunkPrediction, RowAgreesWithSingleChunks) {
    std::mt19937 random(3);
    for (int round = 0; round < 60; round++) {
        uint32_t blocksX = 2 * (1 + random() % 12), blocksY = 2 * (1 + random() % 6);
        uint32_t faces = 1 + random() % 3;
        uint32_t colors = 1 + random() % 4, alphas = 1 + random() % 3;
        std::vector<Block> blocks;
        for (uint32_t i = 0; i < blocksX * blocksY * faces; i++)
            blocks.push_back({(uint32_t)(random() % colors), 0, (uint16_t)(random() % alphas << 8), 0});
        Values v = valuesOf(blocks);
        for (PredictChunkRowFn* predictRow : {predictChunkRow, avx512PredictChunkRow()}) {
            if (!predictRow) continue;
            // One past the row's chunks, which no form may write.
            std::vector<uint8_t> predictions(blocksX / 2 + 1, 0xA5);
            for (uint32_t face = 0; face < faces; face++) {
                uint64_t first = (uint64_t)face * blocksX * blocksY;
                for (uint32_t row = 0; row < blocksY; row += 2) {
                    predictRow(v.view.alphaBlocks, v.view.colorEndpoints, first, row, blocksX, predictions.data());
                    for (uint32_t column = 0; column < blocksX; column += 2)
                        ASSERT_EQ(predictions[column / 2], predictChunkSymbol(v.view.alphaBlocks, v.view.colorEndpoints,
                                                                              first, column, row, blocksX))
                            << "round " << round << " face " << face << " row " << row << " column " << column;
                    ASSERT_EQ(predictions[blocksX / 2], 0xA5);
                }
            }
        }
    }
}

// The key group forms against the plain one, and the plain one against the blocks' values
// and firstPaletteSlot: random values of every width, slot masks of several sizes, groups of
// every length at both halves of the ring. Nothing else in the ring may change.
TEST(KeyGroups, AgreeWithTheBlocksValues) {
    std::mt19937_64 random(11);
    WorkspacePtr workspace = makeWorkspace();
    PaletteTable* palettes = workspace->paletteTables;
    for (int round = 0; round < 200; round++) {
        std::vector<uint8_t> alpha(8 * 16), color(4 * 16), selectors(4 * 16);
        for (auto* bytes : {&alpha, &color, &selectors})
            for (uint8_t& b : *bytes) b = (uint8_t)random();
        BlockValues values = {alpha.data(), color.data(), selectors.data()};
        for (int kind = 0; kind < paletteKindCount; kind++) palettes[kind].slotMask = (2u << (random() % 14)) - 1;
        uint32_t count = 1 + (uint32_t)(random() % keyGroupSize), at = random() % 2 ? (uint32_t)keyGroupSize : 0u;
        uint64_t first = random() % (16 - count + 1);
        KeyRing rings[2];
        memset(rings, 0xA5, sizeof rings);
        loadKeyedGroup(&values, palettes, first, count, &rings[0], at);
        for (uint32_t i = 0; i < count; i++) {
            uint64_t block = first + i;
            uint64_t expected[paletteKindCount] = {blockValueOfKind(&values, paletteColorEndpoints, block),
                                                   blockValueOfKind(&values, paletteColorSelectors, block),
                                                   blockValueOfKind(&values, paletteAlphaEndpoints, block),
                                                   loadLE48(alpha.data() + 8 * block + 2)};
            for (int kind = 0; kind < paletteKindCount; kind++) {
                ASSERT_EQ(rings[0].values[kind][at + i], expected[kind]) << "round " << round << " kind " << kind;
                ASSERT_EQ(rings[0].slots[kind][at + i], firstPaletteSlot(&palettes[kind], expected[kind]))
                    << "round " << round << " kind " << kind;
            }
        }
        LoadKeyGroupFn* avx512 = avx512LoadKeyedGroup();
        if (!avx512) continue;
        avx512(&values, palettes, first, count, &rings[1], at);
        ASSERT_EQ(memcmp(&rings[0], &rings[1], sizeof rings[0]), 0) << "round " << round;
    }
}

TEST(LevelCoding, OneChunkDxt5Level) {
    CrnLayout layout = layoutOf(crnFormatDxt5, 8, 8, 1, 1);
    Values v = valuesOf({{0x22222222, 0, 0x0304, 0}, {0x22222222, 0xFFFFFFFF, 0x0304, 0},
                         {0x11111111, 0, 0x0102, 0}, {0x33333333, 0xFFFFFFFF, 0x0102, 0}});
    const struct {
        uint8_t chunkByte;
        std::vector<uint8_t> symbols;
    } cases[] = {
        // Prediction 0x10: byte 0 stands for symbol 0x10, block 1 reuses block 0's endpoints.
        {0x00, {0x10, 1, 1, 0, 0, 1, 0, 2, 1, 0, 0, 2, 0, 1, 0}},
        {0x10, {0x00, 1, 1, 0, 0, 0, 0, 1, 0, 2, 1, 0, 0, 2, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        WorkspacePtr workspace = byteCodeWorkspace();
        setPalette(&workspace->paletteTables[0], {0x11111111, 0x22222222, 0x33333333});
        setPalette(&workspace->paletteTables[1], {0, 0xFFFFFFFF});
        setPalette(&workspace->paletteTables[2], {0x0102, 0x0304});
        setPalette(&workspace->paletteTables[3], {0});
        LevelRun run = codeLevel(workspace.get(), layout, 0, 0, v, {}, {c.chunkByte});
        EXPECT_EQ(run.ok, 1);
        EXPECT_EQ(run.symbols, c.symbols) << int(c.chunkByte);
        EXPECT_TRUE(fullyConsumed(&run.stream7));
    }
}

TEST(LevelCoding, Dxt5OrdinalsFollowTheLookupOrder) {
    CrnLayout layout = layoutOf(crnFormatDxt5, 8, 8, 1, 1);
    const uint32_t X = 0x12345678, S = 0x0F0F0F0F;
    const uint16_t Y = 0x4321;
    const uint64_t T = 0x123456789ABCull;
    Values v = valuesOf({{X, S, Y, T}, {X, S, Y, T}, {X, S, Y, T}, {X, S, Y, T}});
    WorkspacePtr workspace = byteCodeWorkspace();
    setPalette(&workspace->paletteTables[0], {X, X});
    setPalette(&workspace->paletteTables[1], {S, S});
    setPalette(&workspace->paletteTables[2], {Y, Y});
    setPalette(&workspace->paletteTables[3], {T, T});
    // Symbol 0x54 (top-left new, the rest reuse) against the prediction 0x58.
    std::vector<uint8_t> stream7 = {0x54 ^ 0x58, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0};
    LevelRun run = codeLevel(workspace.get(), layout, 0, 0, v, {}, stream7);
    EXPECT_EQ(run.ok, 1);
    EXPECT_EQ(run.symbols, (std::vector<uint8_t>{0x54, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0}));
    EXPECT_TRUE(fullyConsumed(&run.stream7));
}

TEST(LevelCoding, EndpointDifferencesWrapAroundThePalette) {
    // 16 x 8: level 0 has 4 x 2 blocks, level 1 one chunk.
    CrnLayout layout = layoutOf(crnFormatDxt1, 16, 8, 2, 1);
    const uint32_t indexes[12] = {7, 7, 2, 7, 6, 7, 7, 7, /* level 1 */ 2, 3, 4, 5};
    std::vector<Block> blocks;
    for (uint32_t i : indexes) blocks.push_back({100 + i, 0});
    Values v = valuesOf(blocks);
    WorkspacePtr workspace = byteCodeWorkspace();
    setPalette(&workspace->paletteTables[0], {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
    setPalette(&workspace->paletteTables[1], {0});

    std::vector<uint8_t> chunks = {0x00, 0x00, 0x00};
    LevelRun level0 = codeLevel(workspace.get(), layout, 0, 0, v, chunks, {});
    EXPECT_EQ(level0.ok, 1);
    EXPECT_EQ(level0.symbols, (std::vector<uint8_t>{0, 7, 0, 0, 0, 0, 5, 0, 5, 0, 9, 0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(level0.stream0.pos, 2u);

    // The next level starts again from index 0.
    std::vector<uint8_t> rest = {0x00};
    LevelRun level1 = codeLevel(workspace.get(), layout, 1, 8, v, rest, {});
    EXPECT_EQ(level1.ok, 1);
    EXPECT_EQ(level1.symbols, (std::vector<uint8_t>{0, 2, 0, 1, 0, 1, 0, 1, 0}));
}

TEST(LevelCoding, SecondFaceReusesTheLastRowOfTheFirst) {
    CrnLayout layout = layoutOf(crnFormatDxt1, 8, 8, 1, 2);
    // Face 0: indexes 1, 2 / 0, 2. Face 1: top-left code 2 (index 0 above it, in face 0),
    // top-right code 2 (index 2), bottom-left code 2, bottom-right code 1.
    Values v = valuesOf({{'B', 0}, {'C', 0}, {'A', 0}, {'C', 0}, {'A', 0}, {'C', 0}, {'A', 0}, {'A', 0}});
    WorkspacePtr workspace = byteCodeWorkspace();
    setPalette(&workspace->paletteTables[0], {'A', 'B', 'C'});
    setPalette(&workspace->paletteTables[1], {0});
    LevelRun run = codeLevel(workspace.get(), layout, 0, 0, v, {0x00, 0x6A}, {});
    EXPECT_EQ(run.ok, 1);
    EXPECT_EQ(run.symbols, (std::vector<uint8_t>{0x00, 1, 0, 1, 0, 1, 0, 2, 0, 0x6A, 0, 0, 0, 0}));
    EXPECT_TRUE(fullyConsumed(&run.stream0));
}

TEST(LevelCoding, RejectsWhatACrnReaderWouldDecodeDifferently) {
    CrnLayout layout = layoutOf(crnFormatDxt1, 8, 8, 1, 1);
    const struct {
        const char* what;
        std::vector<uint64_t> palette;
        std::vector<uint8_t> chunks, ordinals;
        uint32_t deltaSymbols;
        int ok;
    } cases[] = {
        {"all new", {'A', 'B', 'C', 'D'}, {0x00}, {}, 256, 1},
        {"code 1 at the first block names entry 0", {'A', 'B', 'C', 'D'}, {0x01}, {}, 256, 1},
        {"code 1 at the first block, entry 0 differs", {'B', 'A', 'C', 'D'}, {0x01}, {}, 256, 0},
        {"code 1 where the endpoints differ", {'A', 'B', 'C', 'D'}, {0x10}, {}, 256, 0},
        {"code 2 in the top row", {'A', 'B', 'C', 'D'}, {0x20}, {}, 256, 0},
        {"code 3 in the top row", {'A', 'B', 'C', 'D'}, {0x03}, {}, 256, 0},
        {"endpoints not in the palette", {'A', 'B', 'C', 'E'}, {0x00}, {}, 256, 0},
        {"duplicate ordinal past the last equal entry", {'A', 'B', 'C', 'D', 'A'}, {0x00}, {2}, 256, 0},
        {"duplicate ordinal picks the second", {'A', 'B', 'C', 'D', 'A'}, {0x00}, {1}, 256, 1},
        {"duplicate ordinal missing", {'A', 'B', 'C', 'D', 'A'}, {0x00}, {}, 256, 0},
        {"no chunk byte", {'A', 'B', 'C', 'D'}, {}, {}, 256, 0},
        {"difference outside the delta table", {'A', 'B', 'C', 'D'}, {0x00}, {}, 1, 0},
    };
    Values v = valuesOf({{'A', 0}, {'B', 0}, {'C', 0}, {'D', 0}});
    for (const auto& c : cases) {
        WorkspacePtr workspace = byteCodeWorkspace();
        PaletteTable* p0 = &workspace->paletteTables[0];
        for (size_t i = 0; i < c.palette.size(); i++) p0->values[i] = c.palette[i];
        p0->count = (uint32_t)c.palette.size();
        indexPalette(p0);
        setPalette(&workspace->paletteTables[1], {0});
        setByteCodeTable(&workspace->huffmanTables[1], c.deltaSymbols);
        LevelRun run = codeLevel(workspace.get(), layout, 0, 0, v, c.chunks, c.ordinals);
        EXPECT_EQ(run.ok, c.ok) << c.what;
    }
}

}  // namespace

namespace {

// A palette holding every value of `used` once or more, in random order.
std::vector<uint64_t> shuffledPaletteOf(std::mt19937& random, std::vector<uint64_t> used) {
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    std::vector<uint64_t> palette = used;
    for (uint64_t v : used)
        if (random() % 3 == 0) palette.push_back(v);
    std::shuffle(palette.begin(), palette.end(), random);
    return palette;
}

// count blocks of values from small sets (colors and patterns of each), so that neighbours
// are often equal; with alpha, alpha endpoints and selectors too. Each kind's values go
// into used.
std::vector<Block> randomBlocks(std::mt19937& random, uint64_t count, uint32_t colors, uint32_t patterns, bool alpha,
                                std::vector<uint64_t> used[paletteKindCount]) {
    std::vector<Block> blocks;
    for (uint64_t b = 0; b < count; b++) {
        Block block = {0x100u + (uint32_t)(random() % colors), 0x700u + (uint32_t)(random() % patterns),
                       (uint16_t)(alpha ? 0x0201 * (1 + random() % colors) : 0),
                       alpha ? 0x123456789Aull * (1 + random() % patterns) & 0xFFFFFFFFFFFFull : 0};
        blocks.push_back(block);
        used[0].push_back(block.color);
        used[1].push_back(block.selectors);
        used[2].push_back(block.alpha);
        used[3].push_back(block.alphaSelectors);
    }
    return blocks;
}

void indexEntries(PaletteTable* table, const std::vector<uint64_t>& palette, uint32_t alphaSelectorKeys) {
    for (size_t i = 0; i < palette.size(); i++) table->values[i] = palette[i];
    table->count = (uint32_t)palette.size();
    table->alphaSelectorKeys = alphaSelectorKeys;
    indexPalette(table);
}

// DXT5 levels coded with the alpha selector palette keyed in DXT code order, against the
// same palette keyed by value: the same bits, the same ordinals read, the same result.
TEST(LevelCoding, AlphaSelectorKeysCodeAsValues) {
    std::mt19937 random(17);
    int coded = 0;
    for (int round = 0; round < 120; round++) {
        CrnLayout layout = layoutOf(crnFormatDxt5, 1 + random() % 60, 1 + random() % 40, 1, random() % 4 ? 1 : 6);
        uint32_t colors = 1 + random() % 3, patterns = 1 + random() % 5;
        std::vector<uint64_t> used[paletteKindCount];
        std::vector<Block> blocks = randomBlocks(random, layout.totalBlocks, colors, patterns, true, used);
        Values v = valuesOf(blocks);
        std::vector<uint64_t> palettes[paletteKindCount];
        for (int kind = 0; kind < paletteKindCount; kind++) palettes[kind] = shuffledPaletteOf(random, used[kind]);
        // Mostly the predicted symbols, which reuse only equal endpoints; now and then any.
        std::vector<uint8_t> stream7;
        for (uint64_t c = 0; c < layout.totalBlocks / 4; c++)
            stream7.push_back(random() % 8 == 0 ? (uint8_t)random() : 0);
        for (int i = 0; i < 4000; i++) appendVarintTo(stream7, random() % 2);

        LevelRun runs[2];
        for (uint32_t keyed = 0; keyed < 2; keyed++) {
            WorkspacePtr workspace = byteCodeWorkspace();
            for (int kind = 0; kind < paletteKindCount; kind++)
                indexEntries(&workspace->paletteTables[kind], palettes[kind],
                             keyed && kind == paletteAlphaSelectors);
            runs[keyed] = codeLevel(workspace.get(), layout, 0, 0, v, {}, stream7, 4096);
        }
        ASSERT_EQ(runs[1].ok, runs[0].ok) << "round " << round;
        coded += runs[0].ok;
        if (!runs[0].ok) continue;
        ASSERT_EQ(runs[1].symbols, runs[0].symbols) << "round " << round;
        ASSERT_EQ(runs[1].stream7.pos, runs[0].stream7.pos) << "round " << round;
    }
    EXPECT_GT(coded, 30);
}

}  // namespace

namespace {

// A code of symbolCount symbols with lengths from 1 to 16 bits, now and then a symbol
// without one; every length at least log2 of the count keeps the code within bounds.
void setRandomCodeTable(std::mt19937& random, HuffmanTable* table, uint32_t symbolCount, bool holes) {
    uint32_t shortest = 1;
    while ((1u << shortest) < symbolCount) shortest++;
    table->symbolCount = symbolCount;
    for (uint32_t s = 0; s < symbolCount; s++)
        table->codeLengths[s] = (uint8_t)(holes && random() % 40 == 0 ? 0 : shortest + random() % (17 - shortest));
    table->codeLengths[0] = (uint8_t)shortest;   // at least one code
    ASSERT_TRUE(buildHuffmanTable(table));
}

// The level coder against the plain reference on random levels of both formats: palettes
// with repeated values, chunk bytes that mostly reuse only equal endpoints, ordinals that
// now and then run out or pick past the last equal entry, codes of every length, symbols
// without a code, and regions from roomy to too small. The same result, the same bits,
// the same stream positions. Now and then a level wide enough that a row's code words go
// into the region a list at a time.
TEST(LevelCoding, AgreesWithThePlainCoder) {
    std::mt19937 random(29);
    int coded = 0, failed = 0, wideCoded = 0;
    for (int round = 0; round < 400; round++) {
        bool dxt5 = random() % 3 != 0;
        bool wide = random() % 10 == 0;
        uint32_t width = wide ? 600 + random() % 600 : 1 + random() % 90;
        uint32_t height = wide ? 1 + random() % 16 : 1 + random() % 50;
        CrnLayout layout = layoutOf(dxt5 ? crnFormatDxt5 : crnFormatDxt1, width, height, 1, random() % 4 ? 1 : 6);
        uint32_t colors = 1 + random() % 6, patterns = 1 + random() % 9;
        std::vector<uint64_t> used[paletteKindCount];
        std::vector<Block> blocks = randomBlocks(random, layout.totalBlocks, colors, patterns, dxt5, used);
        Values v = valuesOf(blocks);
        std::vector<uint64_t> palettes[paletteKindCount];
        for (int kind = 0; kind < paletteKindCount; kind++) {
            palettes[kind] = shuffledPaletteOf(random, used[kind]);
            if (random() % 40 == 0) palettes[kind].pop_back();   // a value the blocks use is missing
        }
        std::vector<uint8_t> chunkBytes;
        uint32_t noise = random() % 3 == 0 ? 6 : 0;   // a chunk symbol of any reuse codes, one in `noise`
        for (uint64_t c = 0; c < layout.totalBlocks / 4; c++)
            chunkBytes.push_back(noise && random() % noise == 0 ? (uint8_t)random() : 0);
        std::vector<uint8_t> ordinals = dxt5 ? chunkBytes : std::vector<uint8_t>{};
        uint32_t ordinalCount = random() % 8 == 0 ? random() % 50 : 6000;
        uint32_t pastLast = random() % 8 == 0 ? 16 : 0;   // now and then an ordinal past the last equal entry
        for (uint32_t i = 0; i < ordinalCount; i++)
            appendVarintTo(ordinals, pastLast && random() % pastLast == 0 ? 2 : random() % 2);
        std::vector<uint8_t> stream0 = dxt5 ? std::vector<uint8_t>{} : chunkBytes;
        size_t regionSize = random() % 4 == 0 ? random() % (layout.totalBlocks * 4 + 1) : layout.totalBlocks * 12 + 16;
        uint32_t alphaKeys = random() % 2;
        uint32_t seed = (uint32_t)random();
        bool holes = random() % 6 == 0;

        LevelRun runs[2];
        for (int plain = 0; plain < 2; plain++) {
            WorkspacePtr workspace = makeWorkspace();
            std::mt19937 codes(seed);
            for (int t = 0; t < (dxt5 ? 5 : 3); t++) {
                // Table t codes the indices of palette t - 1; a selector missing from it codes as count.
                uint32_t symbols = t == tableChunk ? 256 : 1 + (uint32_t)palettes[t - 1].size();
                setRandomCodeTable(codes, &workspace->huffmanTables[t], symbols > 256 && codes() % 8 == 0 ? symbols - 1 : symbols,
                                   holes);
            }
            for (int kind = 0; kind < (dxt5 ? paletteKindCount : 2); kind++)
                indexEntries(&workspace->paletteTables[kind], palettes[kind], alphaKeys && kind == paletteAlphaSelectors);
            LevelRun& run = runs[plain];
            StreamSet streams = {};
            streams.streams[0] = cursorOver(stream0);
            ByteCursor cursor = cursorOver(ordinals);
            std::vector<uint8_t> region(regionSize + 1, 0);
            BitBuffer bits = {region.data(), region.data(), regionSize, 0, 0};
            auto code = plain ? codeLevelDataPlain : codeLevelData;
            run.ok = code(workspace.get(), &layout, 0, &bits, 0, &v.view, &cursor, &streams);
            run.symbols = region;
            run.stream0 = streams.streams[0];
            run.stream7 = cursor;
        }
        ASSERT_EQ(runs[0].ok, runs[1].ok) << "round " << round;
        (runs[1].ok ? coded : failed)++;
        if (!runs[1].ok) continue;
        wideCoded += wide;
        ASSERT_EQ(runs[0].symbols, runs[1].symbols) << "round " << round;
        ASSERT_EQ(runs[0].stream7.pos, runs[1].stream7.pos) << "round " << round;
        ASSERT_EQ(runs[0].stream0.pos, runs[1].stream0.pos) << "round " << round;
    }
    EXPECT_GT(coded, 80);
    EXPECT_GT(failed, 80);
    EXPECT_GT(wideCoded, 5);
}

}  // namespace
