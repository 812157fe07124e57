// Collection of the distinct values blocks use: every kernel set's probe loops against the
// plain one-value-at-a-time collection, slot for slot, the map of alpha endpoints against
// the set of values, and the placing of a palette's entries by every set against the plain one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "rebuild/palette_coding.h"
#include "rebuild/palette_collect.h"
#include "rebuild/palette_table.h"
#include "support/rebuild_fixture.h"

namespace {

typedef std::unique_ptr<PaletteTable, FreeDeleter> TablePtr;

TablePtr emptyTable() { return TablePtr((PaletteTable*)calloc(1, sizeof(PaletteTable))); }

// DXT5 block values drawn from pools of `distinct` values per kind, in runs as neighbouring
// blocks share values, a few from a wide spread so that probes meet long clusters.
struct Blocks {
    std::vector<uint8_t> alpha, endpoints, selectors;
    BlockValues values = {};
    uint64_t count = 0;
};

Blocks makeBlocks(uint64_t seed, uint64_t count, uint32_t distinct) {
    std::mt19937_64 random(seed);
    std::vector<uint64_t> pool(distinct * 3);
    for (uint64_t& v : pool) v = random();
    pool[distinct / 2] = 0;   // the value of an empty slot
    Blocks blocks;
    blocks.count = count;
    blocks.alpha.resize(8 * count);
    blocks.endpoints.resize(4 * count);
    blocks.selectors.resize(4 * count);
    uint64_t current = pool[0];
    for (uint64_t b = 0; b < count; b++) {
        if (random() % 3 == 0) current = pool[random() % distinct];
        if (random() % 50 == 0) current = pool[random() % pool.size()];
        uint64_t other = pool[(current + b / 7) % distinct];
        memcpy(&blocks.alpha[8 * b], &current, 8);
        memcpy(&blocks.endpoints[4 * b], &other, 4);
        uint32_t selectors = (uint32_t)(current >> 32);
        memcpy(&blocks.selectors[4 * b], &selectors, 4);
    }
    blocks.values.alphaBlocks = blocks.alpha.data();
    blocks.values.colorEndpoints = blocks.endpoints.data();
    blocks.values.colorSelectors = blocks.selectors.data();
    return blocks;
}

// The plain collection: one addDistinctValue a block.
int collectPlainly(PaletteTable* table, int kind, const Blocks& blocks, uint32_t limit) {
    table->alphaSelectorKeys = kind == paletteAlphaSelectors;
    for (uint64_t b = 0; b < blocks.count; b++)
        if (addDistinctValue(table, blockPaletteValue(&blocks.values, kind, b), limit) == paletteAddFailed)
            return 0;
    return 1;
}

void expectSameTables(const PaletteTable* fast, const PaletteTable* plain, const char* what) {
    ASSERT_EQ(fast->count, plain->count) << what;
    ASSERT_EQ(fast->slotMask, plain->slotMask) << what;
    ASSERT_EQ(fast->alphaSelectorKeys, plain->alphaSelectorKeys) << what;
    ASSERT_EQ(memcmp(fast->values, plain->values, plain->count * sizeof plain->values[0]), 0) << what;
    ASSERT_EQ(memcmp(fast->slots, plain->slots, sizeof plain->slots), 0) << what;
}

// Word collections sit from the first 32-byte bound of the slots, which differs from table
// to table: compared key for key and number for number.
void expectSameWords(PaletteTable* fast, PaletteTable* plain, const char* what) {
    ASSERT_EQ(fast->slotMask, plain->slotMask) << what;
    WordCollection a = wordCollectionOf(fast), b = wordCollectionOf(plain);
    ASSERT_EQ(memcmp(a.keys, b.keys, (b.mask + 1) * sizeof *b.keys), 0) << what;
    for (uint32_t s = 0; s <= b.mask + 1; s++) {
        if (s > b.mask || b.keys[s] != 0) {
            ASSERT_EQ(a.numbers[s], b.numbers[s]) << what << " slot " << s;
        }
    }
}

std::vector<int> availableSets() {
    std::vector<int> sets;
    for (int set = 0; set < collectKernelSetCount; set++)
        if (collectKernels(set)) sets.push_back(set);
    return sets;
}

// Palettes from a few entries to the largest, so that the slots run from sparse to half
// full; limits that hold every value, exactly, and one too few.
TEST(PaletteCollect, EveryKernelSetCollectsAsThePlainOne) {
    ASSERT_NE(collectKernels(collectKernelsBest), nullptr);
    const uint32_t pools[] = {1, 5, 300, 3000, 7000};
    for (uint32_t distinct : pools) {
        Blocks blocks = makeBlocks(distinct, 40000, distinct);
        for (int kind = 0; kind < paletteKindCount; kind++) {
            TablePtr plain = emptyTable();
            collectPlainly(plain.get(), kind, blocks, maxPaletteEntries);
            uint32_t used = plain->count;
            for (uint32_t limit : {(uint32_t)maxPaletteEntries, used, used - 1}) {
                if (limit == 0) continue;
                TablePtr expected = emptyTable();
                int expectedOk = collectPlainly(expected.get(), kind, blocks, limit);
                for (int set : availableSets()) {
                    TablePtr table = emptyTable();
                    int ok = collectKernels(set)->collect[kind](table.get(), &blocks.values, blocks.count, limit);
                    std::string what = "set " + std::to_string(set) + " kind " + std::to_string(kind) +
                                       " pool " + std::to_string(distinct) + " limit " + std::to_string(limit);
                    ASSERT_EQ(ok, expectedOk) << what;
                    if (ok) expectSameTables(table.get(), expected.get(), what.c_str());
                }
            }
        }
    }
}

// The word whose value's key is 0, kept apart from the keys, among the others.
void putFlippedWord(Blocks* blocks, int kind, uint64_t at) {
    uint32_t word = kind == paletteColorEndpoints ? wordKeyFlip : selectorsFromLinear(wordKeyFlip);
    uint8_t* words = kind == paletteColorEndpoints ? blocks->endpoints.data() : blocks->selectors.data();
    for (uint64_t b = at; b < blocks->count; b += 5000) memcpy(words + 4 * b, &word, 4);
}

TEST(PaletteCollect, EveryKernelSetNumbersAsThePlainOne) {
    for (uint32_t distinct : {1u, 40u, 700u, 2700u, 8192u}) {
        Blocks blocks = makeBlocks(distinct + 7, 30000, distinct);
        for (int kind = 0; kind < numberedPaletteCount; kind++) {
            if (distinct % 2 == 0 && distinct < maxPaletteEntries) putFlippedWord(&blocks, kind, distinct);
            const uint8_t* words = kind == paletteColorEndpoints ? blocks.endpoints.data() : blocks.selectors.data();
            TablePtr expected = emptyTable();
            expected->colorSelectorKeys = kind == paletteColorSelectors;
            std::vector<uint16_t> expectedNumbers(blocks.count);
            for (uint64_t i = 0; i < blocks.count; i++) {
                uint32_t word = loadLE32(words + 4 * i);
                uint64_t value = kind == paletteColorSelectors ? selectorsToLinear(word) : word;
                ASSERT_TRUE(numberDistinctValue(expected.get(), value, maxPaletteEntries, &expectedNumbers[i]));
            }
            for (int set : availableSets()) {
                TablePtr table = emptyTable();
                std::vector<uint16_t> numbers(blocks.count);
                std::string what = "set " + std::to_string(set) + " kind " + std::to_string(kind);
                ASSERT_TRUE(collectKernels(set)->number[kind](table.get(), words, blocks.count, maxPaletteEntries,
                                                              numbers.data()))
                    << what;
                ASSERT_EQ(table->count, expected->count) << what;
                ASSERT_EQ(memcmp(table->values, expected->values, expected->count * sizeof expected->values[0]), 0)
                    << what;
                expectSameWords(table.get(), expected.get(), what.c_str());
                ASSERT_EQ(numbers, expectedNumbers) << what;
                TablePtr tooSmall = emptyTable();
                if (expected->count > 1) {
                    EXPECT_FALSE(collectKernels(set)->number[kind](tooSmall.get(), words, blocks.count,
                                                                   expected->count - 1, numbers.data()))
                        << what;
                }
            }
        }
    }
}

// Every value from 0 to 0xFFFF can be an alpha endpoint: the ends of the map included;
// through the bits of fewer blocks and the bytes of more.
TEST(PaletteCollect, AlphaEndpointMapGivesTheValuesInOrder) {
    for (uint32_t distinct : {1u, 77u, 4000u, 8192u}) {
        Blocks blocks = makeBlocks(distinct + 3, distinct % 2 ? 3001 : 20001, distinct);
        blocks.alpha[0] = blocks.alpha[1] = 0;
        blocks.alpha[8] = blocks.alpha[9] = 0xFF;
        std::vector<uint64_t> expected;
        for (uint64_t b = 0; b < blocks.count; b++)
            expected.push_back(blockPaletteValue(&blocks.values, paletteAlphaEndpoints, b));
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        uint32_t used = (uint32_t)expected.size();
        std::vector<uint64_t> scratch(denseAlphaEndpointWords, ~0ull);
        TablePtr table = emptyTable();
        uint32_t limit = std::min<uint32_t>(used, maxPaletteEntries);
        int ok = collectAlphaEndpointsDense(table.get(), &blocks.values, blocks.count, limit, scratch.data());
        ASSERT_EQ(ok, used <= maxPaletteEntries) << distinct;
        if (!ok) continue;
        ASSERT_EQ(std::vector<uint64_t>(table->values, table->values + table->count), expected) << distinct;
        for (uint64_t slot : table->slots) ASSERT_EQ(slot, 0u);
        TablePtr tooSmall = emptyTable();
        if (used > 1) {
            EXPECT_FALSE(
                collectAlphaEndpointsDense(tooSmall.get(), &blocks.values, blocks.count, used - 1, scratch.data()));
        }
    }
}

// Collections (in both key forms) turned into the index of palettes that hold their values
// with others, some twice, or only their values, and palettes indexed afresh: every set
// places as the plain one.
TEST(PaletteCollect, EveryKernelSetPlacesEntriesAsThePlainOne) {
    std::mt19937_64 random(13);
    for (int round = 0; round < 24; round++) {
        uint32_t used = 1 + (uint32_t)(random() % (round % 3 == 0 ? 30 : 6000));
        // Some palettes hold only the collected values, each once.
        uint32_t count = round % 5 == 4 ? used : used + (uint32_t)(random() % (maxPaletteEntries - used + 1));
        std::vector<uint64_t> palette;
        for (uint32_t i = 0; i < used; i++) palette.push_back(random() & 0xFFFFFFFFFFFFull);
        while (palette.size() < count)
            palette.push_back(random() % 2 ? palette[random() % used] : random() & 0xFFFFFFFFFFFFull);
        TablePtr collected = emptyTable();
        collected->alphaSelectorKeys = round % 2;
        int fresh = round % 4 == 3;
        for (uint32_t i = 0; i < used && !fresh; i++) addDistinctValue(collected.get(), palette[i], count);
        std::shuffle(palette.begin(), palette.end(), random);
        std::copy(palette.begin(), palette.end(), collected->values);
        collected->count = count;
        collected->slotMask = paletteSlotMaskFor(count);

        TablePtr expected = emptyTable();
        memcpy(expected.get(), collected.get(), sizeof(PaletteTable));
        uint32_t collectedValues = fresh ? 0 : used;
        int expectedTwice = collectKernels(collectKernelsPlain)->place(expected.get(), collectedValues);
        for (int set : availableSets()) {
            TablePtr table = emptyTable();
            memcpy(table.get(), collected.get(), sizeof(PaletteTable));
            std::string what = "set " + std::to_string(set) + " round " + std::to_string(round);
            ASSERT_EQ(collectKernels(set)->place(table.get(), collectedValues), expectedTwice) << what;
            ASSERT_EQ(memcmp(table->slots, expected->slots, sizeof table->slots), 0) << what;
            ASSERT_EQ(memcmp(table->chain, expected->chain, count * sizeof table->chain[0]), 0) << what;
        }
    }
}

}  // namespace
