// Palette hash index: buckets, collisions, wrap-around, duplicate chains and ordinals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rebuild/palette_coding.h"
#include "rebuild/palette_table.h"
#include "support/rebuild_fixture.h"

namespace {

typedef std::unique_ptr<PaletteTable, FreeDeleter> TablePtr;

TablePtr emptyTable() { return TablePtr((PaletteTable*)calloc(1, sizeof(PaletteTable))); }

TablePtr indexedTable(const std::vector<uint64_t>& values) {
    TablePtr table = emptyTable();
    for (size_t i = 0; i < values.size(); i++) table->values[i] = values[i];
    table->count = (uint32_t)values.size();
    indexPalette(table.get());
    return table;
}

// Two small values, the second the first one found above `first` with the same bucket.
uint64_t sameBucketAs(uint64_t first) {
    uint64_t v = first + 1;
    while (hashPaletteValue(v) != hashPaletteValue(first)) v++;
    return v;
}

uint64_t valueWithBucket(uint32_t bucket, uint64_t from) {
    uint64_t v = from;
    while (hashPaletteValue(v) != bucket) v++;
    return v;
}

TEST(PaletteTable, HashGivesTheFirstBucket) {
    const struct { uint64_t value; uint32_t bucket; } cases[] = {
        {0, 0}, {1, 2074}, {2, 4149}, {0xFFFF, 13502}};
    for (const auto& c : cases) EXPECT_EQ(hashPaletteValue(c.value), c.bucket) << c.value;
}

TEST(PaletteTable, CollidingValuesTakeConsecutiveBuckets) {
    TablePtr table = emptyTable();
    uint64_t a = 5, b = sameBucketAs(a);
    uint32_t bucket = hashPaletteValue(a);
    ASSERT_EQ(addDistinctValue(table.get(), a, 10), paletteValueAdded);
    ASSERT_EQ(addDistinctValue(table.get(), b, 10), paletteValueAdded);
    EXPECT_EQ(table->buckets[bucket], 1);
    EXPECT_EQ(table->buckets[(bucket + 1) & 16383], 2);
    EXPECT_EQ(addDistinctValue(table.get(), b, 10), paletteValuePresent);
    EXPECT_EQ(table->count, 2u);

    indexPalette(table.get());
    ByteCursor none = cursorOver({});
    EXPECT_EQ(findPaletteIndex(table.get(), a, &none), 0u);
    EXPECT_EQ(findPaletteIndex(table.get(), b, &none), 1u);
}

TEST(PaletteTable, ProbingWrapsFromTheLastBucketToTheFirst) {
    TablePtr table = emptyTable();
    uint64_t a = valueWithBucket(16383, 1);
    uint64_t b = valueWithBucket(16383, a + 1);
    ASSERT_EQ(addDistinctValue(table.get(), a, 10), paletteValueAdded);
    ASSERT_EQ(addDistinctValue(table.get(), b, 10), paletteValueAdded);
    EXPECT_EQ(table->buckets[16383], 1);
    EXPECT_EQ(table->buckets[0], 2);

    // The same after re-indexing, where entries are placed from the highest down.
    indexPalette(table.get());
    EXPECT_EQ(table->buckets[16383], 2);
    EXPECT_EQ(table->buckets[0], 1);
    ByteCursor none = cursorOver({});
    EXPECT_EQ(findPaletteIndex(table.get(), a, &none), 0u);
    EXPECT_EQ(findPaletteIndex(table.get(), b, &none), 1u);
}

TEST(PaletteTable, DuplicateOrdinalPicksAmongEqualEntries) {
    const uint64_t v = 0xABCDEF;
    std::vector<uint64_t> values;
    for (uint64_t i = 0; i < 12; i++) values.push_back(100 + i);
    values[3] = values[7] = values[9] = v;
    TablePtr table = indexedTable(values);

    const struct { uint8_t ordinal; uint32_t entry; } cases[] = {{0, 3}, {1, 7}, {2, 9}, {3, 12}, {200, 12}};
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = {c.ordinal};
        if (c.ordinal >= 0x80) bytes = {c.ordinal, 0x01};
        ByteCursor ordinals = cursorOver(bytes);
        EXPECT_EQ(findPaletteIndex(table.get(), v, &ordinals), c.entry) << int(c.ordinal);
        EXPECT_EQ(ordinals.pos, bytes.size());
        EXPECT_EQ(ordinals.error, 0u);
    }
    // Entries of other values need no ordinal.
    ByteCursor none = cursorOver({});
    EXPECT_EQ(findPaletteIndex(table.get(), 108, &none), 8u);
}

TEST(PaletteTable, UnreadableOrdinalGivesTheFirstEntryAndFlagsTheCursor) {
    TablePtr table = indexedTable({7, 9, 7});
    ByteCursor empty = cursorOver({});
    EXPECT_EQ(findPaletteIndex(table.get(), 7, &empty), 0u);
    EXPECT_EQ(empty.error, 1u);
}

TEST(PaletteTable, LookupsThatNeedNoOrdinalLeaveTheCursorAlone) {
    std::vector<uint64_t> values = {10, 11, 12, 13, 14, 0x55, 16};
    TablePtr table = indexedTable(values);
    const struct { uint64_t value; uint32_t entry; } cases[] = {
        {0x55, 5},   // single entry
        {999, 7},    // absent: count
    };
    for (const auto& c : cases) {
        for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{1}}) {
            ByteCursor ordinals = cursorOver(bytes);
            EXPECT_EQ(findPaletteIndex(table.get(), c.value, &ordinals), c.entry);
            EXPECT_EQ(ordinals.pos, 0u);
            EXPECT_EQ(ordinals.error, 0u);
        }
    }
}

TEST(PaletteTable, CollectingStopsAtTheLimit) {
    TablePtr table = emptyTable();
    const uint32_t limit = 3;
    for (uint64_t v = 1; v <= limit; v++) ASSERT_EQ(addDistinctValue(table.get(), v * 1000, limit), paletteValueAdded);
    for (int repeat = 0; repeat < 50; repeat++)
        EXPECT_EQ(addDistinctValue(table.get(), (repeat % limit + 1) * 1000, limit), paletteValuePresent);
    EXPECT_EQ(addDistinctValue(table.get(), 4000, limit), paletteAddFailed);
    EXPECT_EQ(table->count, limit);
    for (uint64_t v = 1; v <= limit; v++) EXPECT_EQ(table->values[v - 1], v * 1000);
}

TEST(PaletteTable, FullPaletteOfEqualValuesChainsInEntryOrder) {
    std::vector<uint64_t> values(maxPaletteEntries, 42);
    TablePtr table = indexedTable(values);
    for (uint32_t ordinal : {0u, 1u, 4000u, 8191u, 8192u}) {
        std::vector<uint8_t> bytes;
        appendVarintTo(bytes, ordinal);
        ByteCursor ordinals = cursorOver(bytes);
        EXPECT_EQ(findPaletteIndex(table.get(), 42, &ordinals), ordinal) << ordinal;
    }
}

// Where each value sits in a palette, found by a plain walk over the entries.
typedef std::unordered_map<uint64_t, std::vector<uint32_t>> EntriesByValue;

EntriesByValue entriesByValue(const std::vector<uint64_t>& values) {
    EntriesByValue entries;
    for (uint32_t i = 0; i < values.size(); i++) entries[values[i]].push_back(i);
    return entries;
}

// The first entry of the value, or, for a value held more than once, the one an ordinal
// from the cursor picks; count when there is none.
uint32_t plainLookup(const EntriesByValue& entries, uint32_t count, uint64_t value,
                     ByteCursor* ordinals) {
    auto found = entries.find(value);
    if (found == entries.end()) return count;
    const std::vector<uint32_t>& equal = found->second;
    if (equal.size() == 1) return equal[0];
    uint32_t ordinal = readVarint(ordinals);
    if (ordinals->error) return equal[0];
    return ordinal < equal.size() ? equal[ordinal] : count;
}

// Values of one of the widths that palettes use, drawn from a small pool so that
// palettes repeat values and lookups of absent values are frequent.
struct ValuePool {
    std::mt19937_64 random;
    std::vector<uint64_t> pool;
    ValuePool(uint64_t seed, uint32_t size) : random(seed) {
        const uint64_t masks[] = {0xFFFF, 0xFFFFFFFF, (1ull << 48) - 1};
        uint64_t mask = masks[random() % 3];
        for (uint32_t i = 0; i < size; i++) pool.push_back(random() & mask);
    }
    uint64_t next() { return pool[random() % pool.size()]; }
};

// Both key forms of the slots: the values themselves, and alpha selectors in DXT code order
// (every value of these pools is below 2^48, so it has one), which lookups by the stored
// form find without turning it first.
TEST(PaletteTable, LookupsAgreeWithAScanOfTheEntries) {
    for (uint64_t seed = 1; seed <= 60; seed++) {
        ValuePool values(seed, 1 + (uint32_t)(seed * 137 % 9000));
        uint32_t count = 1 + (uint32_t)(values.random() % maxPaletteEntries);
        if (seed % 4 == 0) count = maxPaletteEntries;
        std::vector<uint64_t> palette(count);
        for (uint64_t& v : palette) v = values.next();
        TablePtr table = emptyTable();
        table->alphaSelectorKeys = seed % 2;
        for (uint32_t i = 0; i < count; i++) table->values[i] = palette[i];
        table->count = count;
        indexPalette(table.get());
        EntriesByValue entries = entriesByValue(palette);

        std::vector<uint8_t> bytes;
        for (int i = 0; i < 4000; i++) appendVarintTo(bytes, (uint32_t)(values.random() % 4));
        ByteCursor fast = cursorOver(bytes), plain = cursorOver(bytes);
        for (int i = 0; i < 3000; i++) {
            uint64_t v = i % 3 == 0 ? values.random() & 0xFFFFFFFF : values.next();
            uint32_t expected = plainLookup(entries, count, v, &plain);
            if (table->alphaSelectorKeys && i % 2 == 0) {
                uint64_t key = alphaSelectorsFromLinear(v);
                ASSERT_EQ(findPaletteIndexFrom(table.get(), key, firstPaletteSlot(table.get(), key), &fast), expected)
                    << "seed " << seed << " key " << key;
            } else {
                ASSERT_EQ(findPaletteIndex(table.get(), v, &fast), expected) << "seed " << seed << " value " << v;
            }
            ASSERT_EQ(fast.pos, plain.pos);
            ASSERT_EQ(fast.error, plain.error);
        }
    }
}

TEST(PaletteTable, CollectingAgreesWithAPlainSetOfValues) {
    for (uint64_t seed = 1; seed <= 40; seed++) {
        ValuePool values(seed, 1 + (uint32_t)(seed * 211 % 9000));
        uint32_t limit = 1 + (uint32_t)(values.random() % maxPaletteEntries);
        TablePtr table = emptyTable();
        table->alphaSelectorKeys = seed % 2;
        std::vector<uint64_t> distinct;
        std::unordered_set<uint64_t> seen;
        for (int i = 0; i < 20000; i++) {
            uint64_t v = values.next();
            bool known = seen.count(v) != 0;
            int expected = known ? paletteValuePresent
                           : distinct.size() < limit ? paletteValueAdded : paletteAddFailed;
            ASSERT_EQ(addDistinctValue(table.get(), v, limit), expected) << "seed " << seed;
            if (expected == paletteValueAdded) {
                distinct.push_back(v);
                seen.insert(v);
            }
        }
        ASSERT_EQ(table->count, distinct.size());
        for (uint32_t i = 0; i < table->count; i++) ASSERT_EQ(table->values[i], distinct[i]);
        // Every collected value sits in the first free bucket of its probe sequence.
        uint32_t taken = 0;
        for (uint32_t b = 0; b < paletteBucketCount; b++) taken += table->buckets[b] != 0;
        ASSERT_EQ(taken, table->count);
        for (uint32_t i = 0; i < table->count; i++) {
            uint32_t b = hashPaletteValue(distinct[i]);
            while (table->buckets[b] != i + 1) {
                ASSERT_NE(table->buckets[b], 0) << "value " << distinct[i] << " not found";
                b = (b + 1) & (paletteBucketCount - 1);
            }
        }
        ByteCursor none = cursorOver({});
        for (uint32_t i = 0; i < table->count; i++)
            ASSERT_EQ(findPaletteIndex(table.get(), distinct[i], &none), i);
    }
}

}  // namespace
