// DXT1 coding by distinct numbers against the plain path: counting the endpoint literals
// against the block map, and coding levels from numbers against coding them from the
// block map's endpoints, on random files with repeated palette values and ordinals.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include "rebuild/block_map.h"
#include "rebuild/level_coding.h"
#include "rebuild/numbered_level_coding.h"
#include "rebuild/palette_coding.h"
#include "support/rebuild_fixture.h"

namespace {

// Random geometry: odd pixel sizes, one or six faces, one level up to a full chain.
CrnLayout randomLayout(std::mt19937& random) {
    uint32_t width = 1 + random() % 70, height = 1 + random() % 40;
    uint32_t levels = 1, side = std::max(width, height);
    while (side > 1 && random() % 3 != 0) side /= 2, levels++;
    return layoutOf(crnFormatDxt1, width, height, levels, random() % 4 == 0 ? 6 : 1);
}

// Chunk bytes whose top codes in the first row of each level are 0 or 1, but for one
// byte in `badOdds` rounds that may ask for the block above anywhere.
std::vector<uint8_t> randomChunks(std::mt19937& random, const CrnLayout& layout, uint32_t badOdds) {
    std::vector<uint8_t> chunks;
    for (uint32_t level = 0; level < layout.levelCount; level++) {
        LevelGeometry g = levelGeometry(&layout, level);
        for (uint64_t m = 0; m < g.blockCount / 4; m++) {
            uint32_t s = random() % 256;
            if (m < g.blocksX / 2) s &= ~0x22u;   // the upper codes of the first row: 0 or 1
            chunks.push_back((uint8_t)s);
        }
    }
    if (badOdds != 0 && random() % badOdds == 0 && !chunks.empty())
        chunks[random() % chunks.size()] = (uint8_t)random();
    return chunks;
}

TEST(EndpointLiterals, CountsWhatTheBlockMapReads) {
    std::mt19937 random(11);
    for (int round = 0; round < 400; round++) {
        CrnLayout layout = randomLayout(random);
        std::vector<uint8_t> chunks = randomChunks(random, layout, 2);
        if (random() % 8 == 0) chunks.resize(random() % (chunks.size() + 1));   // cut short
        std::vector<uint8_t> literals(4 * layout.totalBlocks + 4, 0x5A);

        ByteCursor mapChunks = cursorOver(chunks), mapLiterals = cursorOver(literals);
        std::vector<uint8_t> endpoints(4 * layout.totalBlocks);
        int mapped = codeBlockMap(&layout, &mapChunks, &mapLiterals, endpoints.data());

        ByteCursor countChunks = cursorOver(chunks);
        uint64_t counted = ~0ull;
        int ok = countEndpointLiterals(&layout, &countChunks, &counted);
        ASSERT_EQ(ok, mapped) << "round " << round;
        ASSERT_EQ(4 * counted, mapLiterals.pos) << "round " << round;
        ASSERT_EQ(countChunks.error, mapChunks.error) << "round " << round;
    }
}

// A palette holding every value of `used` once or more, in random order, with values no
// block uses among them.
std::vector<uint64_t> paletteWith(std::mt19937& random, const std::vector<uint64_t>& used, uint64_t unusedBase) {
    std::vector<uint64_t> palette = used;
    for (uint64_t v : used)
        if (random() % 3 == 0) palette.push_back(v);
    for (uint32_t i = random() % 3; i > 0; i--) palette.push_back(unusedBase + i);
    std::shuffle(palette.begin(), palette.end(), random);
    return palette;
}

void setEntries(PaletteTable* table, const std::vector<uint64_t>& palette) {
    for (size_t i = 0; i < palette.size(); i++) table->values[i] = palette[i];
    table->count = (uint32_t)palette.size();
}

// Numbers a numbered table's entries as a restore does, from origins: the collected values
// (used, by distinct number) first, then each other value in turn.
void numberFromOrigins(PaletteTable* table, const std::vector<uint64_t>& used) {
    std::unordered_map<uint64_t, uint16_t> origin;
    for (size_t d = 0; d < used.size(); d++) origin.emplace(used[d], (uint16_t)d);
    for (uint32_t i = 0; i < table->count; i++) {
        uint16_t next = (uint16_t)origin.size();
        table->chain[i] = origin.emplace(table->values[i], next).first->second;
    }
    numberPlacedEntries(table);
}

struct LevelOutcome {
    int ok;
    std::vector<uint8_t> bytes;
    uint64_t bitPos, stream0, stream7;
    uint32_t error7;
};

bool operator==(const LevelOutcome& a, const LevelOutcome& b) {
    return a.ok == b.ok && a.bytes == b.bytes && a.bitPos == b.bitPos && a.stream0 == b.stream0 &&
           a.stream7 == b.stream7 && a.error7 == b.error7;
}

TEST(NumberedLevelCoding, CodesAsTheBlockMapEndpointsDo) {
    std::mt19937 random(5);
    int coded = 0, failed = 0;
    for (int round = 0; round < 300; round++) {
        CrnLayout layout = randomLayout(random);
        uint64_t blocks = layout.totalBlocks;
        std::vector<uint8_t> chunks = randomChunks(random, layout, 8);
        ByteCursor countChunks = cursorOver(chunks);
        uint64_t literalCount = 0;
        if (!countEndpointLiterals(&layout, &countChunks, &literalCount)) continue;

        // Few distinct values, so that palettes repeat them and ordinals are read.
        uint32_t colors = 1 + random() % 6, patterns = 1 + random() % 6;
        std::vector<uint8_t> literals, selectors;
        for (uint64_t i = 0; i < literalCount; i++) appendLE(literals, 0x1000 + random() % colors, 4);
        for (uint64_t b = 0; b < blocks; b++) appendLE(selectors, 0x5500 + random() % patterns, 4);
        std::vector<uint8_t> ordinals;
        for (int i = 0; i < 4096; i++) appendVarintTo(ordinals, random() % 16 == 0 ? 2 : random() % 2);

        // The plain path: endpoints from the block map, palettes looked up by value.
        std::vector<uint8_t> endpoints(4 * blocks);
        ByteCursor mapChunks = cursorOver(chunks), mapLiterals = cursorOver(literals);
        ASSERT_EQ(codeBlockMap(&layout, &mapChunks, &mapLiterals, endpoints.data()), 1);
        BlockValues byValue = {zeroArea, endpoints.data(), selectors.data()};

        // The numbered path: palettes collected from the literals and the selectors.
        std::vector<uint16_t> numbers(2 * blocks);
        BlockValues numbered = {zeroArea, nullptr, selectors.data()};
        numbered.endpointLiterals = literals.data();
        numbered.literalCount = literalCount;
        numbered.selectorNumbers = numbers.data();
        numbered.literalNumbers = numbers.data() + blocks;

        WorkspacePtr plain = makeWorkspace(), fast = makeWorkspace();
        for (DecodeWorkspace* w : {plain.get(), fast.get()})
            for (int t = 0; t < 3; t++) setByteCodeTable(&w->huffmanTables[t], 256);
        PaletteTable* fastColors = &fast->paletteTables[0];
        PaletteTable* fastSelectors = &fast->paletteTables[1];
        fastColors->distinctEntries = fast->distinctEntries[0];
        fastSelectors->distinctEntries = fast->distinctEntries[1];
        for (uint64_t i = 0; i < literalCount; i++)
            ASSERT_TRUE(numberDistinctValue(fastColors, loadLE32(&literals[4 * i]), maxPaletteEntries,
                                            &numbered.literalNumbers[i]));
        for (uint64_t b = 0; b < blocks; b++)
            ASSERT_TRUE(numberDistinctValue(fastSelectors, selectorsToLinear(loadLE32(&selectors[4 * b])),
                                            maxPaletteEntries, &numbered.selectorNumbers[b]));
        std::vector<uint64_t> usedColors(fastColors->values, fastColors->values + fastColors->count);
        std::vector<uint64_t> usedPatterns(fastSelectors->values, fastSelectors->values + fastSelectors->count);
        std::vector<uint64_t> palette0 = paletteWith(random, usedColors, 0x9000);
        std::vector<uint64_t> palette1 = paletteWith(random, usedPatterns, 0xA000);
        setEntries(fastColors, palette0);
        setEntries(fastSelectors, palette1);
        numberFromOrigins(fastColors, usedColors);
        numberFromOrigins(fastSelectors, usedPatterns);
        indexPalette(fastColors);
        indexPalette(fastSelectors);
        setEntries(&plain->paletteTables[0], palette0);
        setEntries(&plain->paletteTables[1], palette1);
        indexPalette(&plain->paletteTables[0]);
        indexPalette(&plain->paletteTables[1]);

        StreamSet plainStreams = {}, fastStreams = {};
        plainStreams.streams[0] = fastStreams.streams[0] = cursorOver(chunks);
        ByteCursor plainOrdinals = cursorOver(ordinals), fastOrdinals = cursorOver(ordinals);
        uint64_t first = 0, nextLiteral = 0;
        for (uint32_t level = 0; level < layout.levelCount; level++) {
            std::vector<uint8_t> plainRegion(1024, 0), fastRegion(1024, 0);
            BitBuffer plainBits = {plainRegion.data(), plainRegion.data(), plainRegion.size(), 0, 0};
            BitBuffer fastBits = {fastRegion.data(), fastRegion.data(), fastRegion.size(), 0, 0};
            int plainOk = codeLevelData(plain.get(), &layout, level, &plainBits, first, &byValue, &plainOrdinals,
                                        &plainStreams);
            int fastOk = codeNumberedLevel(fast.get(), &layout, level, &fastBits, first, &numbered, &nextLiteral,
                                           &fastOrdinals, &fastStreams);
            ASSERT_EQ(fastOk, plainOk) << "round " << round << " level " << level;
            if (!plainOk) {
                failed++;
                break;
            }
            LevelOutcome a = {plainOk, plainRegion, plainBits.bitPos, plainStreams.streams[0].pos,
                              plainOrdinals.pos, plainOrdinals.error};
            LevelOutcome b = {fastOk, fastRegion, fastBits.bitPos, fastStreams.streams[0].pos, fastOrdinals.pos,
                              fastOrdinals.error};
            ASSERT_TRUE(a == b) << "round " << round << " level " << level;
            first += levelGeometry(&layout, level).blockCount;
            coded++;
        }
        if (first == blocks) {
            EXPECT_EQ(nextLiteral, literalCount) << "round " << round;
        }
    }
    // Both outcomes occur often enough to mean something.
    EXPECT_GT(coded, 100);
    EXPECT_GT(failed, 20);
}

}  // namespace
