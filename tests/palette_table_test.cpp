// Palette hash index: slots, collisions, wrap-around, duplicate chains and ordinals, and the
// index that a collection turns into in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

// The first slot of value in a table whose slots are sized for `limit`.
uint32_t firstSlotForLimit(uint32_t limit, uint64_t value) {
    PaletteTable sized = {};
    sized.slotMask = paletteSlotMaskFor(limit);
    return firstPaletteSlot(&sized, value);
}

// Two small values, the second the first one found above `first` with the same first slot.
uint64_t sameSlotAs(uint32_t limit, uint64_t first) {
    uint64_t v = first + 1;
    while (firstSlotForLimit(limit, v) != firstSlotForLimit(limit, first)) v++;
    return v;
}

uint64_t valueWithSlot(uint32_t limit, uint32_t slot, uint64_t from) {
    uint64_t v = from;
    while (firstSlotForLimit(limit, v) != slot) v++;
    return v;
}

uint32_t slotEntryOf(const PaletteTable* table, uint32_t slot) {
    return (uint32_t)(table->slots[slot] >> 48 & 0x3FFF);
}

TEST(PaletteTable, SlotsAreSizedToThePalette) {
    const struct { uint32_t entries, slots; } cases[] = {
        {1, 8}, {2, 16}, {3, 32}, {1024, 8192}, {1025, 16384}, {maxPaletteEntries, 16384}};
    for (const auto& c : cases) EXPECT_EQ(paletteSlotMaskFor(c.entries) + 1, c.slots) << c.entries;
}

TEST(PaletteTable, CollidingValuesTakeConsecutiveSlots) {
    TablePtr table = emptyTable();
    uint64_t a = 5, b = sameSlotAs(10, a);
    uint32_t slot = firstSlotForLimit(10, a);
    ASSERT_EQ(addDistinctValue(table.get(), a, 10), paletteValueAdded);
    ASSERT_EQ(addDistinctValue(table.get(), b, 10), paletteValueAdded);
    EXPECT_EQ(slotEntryOf(table.get(), slot), 1u);
    EXPECT_EQ(slotEntryOf(table.get(), (slot + 1) & table->slotMask), 2u);
    EXPECT_EQ(addDistinctValue(table.get(), b, 10), paletteValuePresent);
    EXPECT_EQ(table->count, 2u);

    indexPalette(table.get());
    ByteCursor none = cursorOver({});
    EXPECT_EQ(findPaletteIndex(table.get(), a, &none), 0u);
    EXPECT_EQ(findPaletteIndex(table.get(), b, &none), 1u);
}

TEST(PaletteTable, ProbingWrapsFromTheLastSlotToTheFirst) {
    TablePtr table = emptyTable();
    uint32_t last = paletteSlotMaskFor(10);
    uint64_t a = valueWithSlot(10, last, 1);
    uint64_t b = valueWithSlot(10, last, a + 1);
    ASSERT_EQ(addDistinctValue(table.get(), a, 10), paletteValueAdded);
    ASSERT_EQ(addDistinctValue(table.get(), b, 10), paletteValueAdded);
    EXPECT_EQ(slotEntryOf(table.get(), last), 1u);
    EXPECT_EQ(slotEntryOf(table.get(), 0), 2u);

    // The same after indexing afresh, where entries are placed from the highest down.
    TablePtr fresh = emptyTable();
    fresh->values[0] = a;
    fresh->values[1] = b;
    fresh->count = 2;
    indexPalette(fresh.get());
    uint32_t mask = fresh->slotMask;
    ASSERT_EQ(firstPaletteSlot(fresh.get(), a), firstPaletteSlot(fresh.get(), b));
    EXPECT_EQ(slotEntryOf(fresh.get(), firstPaletteSlot(fresh.get(), a)), 2u);
    EXPECT_EQ(slotEntryOf(fresh.get(), (firstPaletteSlot(fresh.get(), a) + 1) & mask), 1u);
    ByteCursor none = cursorOver({});
    EXPECT_EQ(findPaletteIndex(fresh.get(), a, &none), 0u);
    EXPECT_EQ(findPaletteIndex(fresh.get(), b, &none), 1u);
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
        // Every collected value sits in its probe sequence, no empty slot before it.
        uint32_t taken = 0;
        for (uint32_t s = 0; s <= table->slotMask; s++) taken += table->slots[s] != 0;
        ASSERT_EQ(taken, table->count);
        for (uint32_t i = 0; i < table->count; i++) {
            uint64_t key = paletteSlotKey(table.get(), distinct[i]);
            uint32_t s = firstPaletteSlot(table.get(), key);
            while (slotEntryOf(table.get(), s) != i + 1) {
                ASSERT_NE(table->slots[s], 0u) << "value " << distinct[i] << " not found";
                s = (s + 1) & table->slotMask;
            }
            ASSERT_EQ(table->slots[s] & paletteSlotValueMask, key);
        }
        ByteCursor none = cursorOver({});
        for (uint32_t i = 0; i < table->count; i++)
            ASSERT_EQ(findPaletteIndex(table.get(), distinct[i], &none), i);
    }
}

// A collection's slots indexed where they stand against indexing afresh: the same chains,
// the same lookups, for palettes with and without values held twice, in both key forms.
TEST(PaletteTable, IndexingACollectionInPlaceAgreesWithIndexingAfresh) {
    for (uint64_t seed = 1; seed <= 48; seed++) {
        std::mt19937_64 random(seed);
        int keyed = seed % 3 == 0, twice = seed % 4 != 1;
        uint32_t used = 1 + (uint32_t)(random() % (seed % 5 == 0 ? 8 : 5000));
        std::vector<uint64_t> usedValues;
        std::unordered_set<uint64_t> seen;
        while (usedValues.size() < used) {
            uint64_t v = random() & ((1ull << 48) - 1);
            if (seen.insert(v).second) usedValues.push_back(v);
        }
        std::vector<uint64_t> palette = usedValues;
        uint32_t extra = (uint32_t)(random() % (maxPaletteEntries - used + 1) % 3000);
        for (uint32_t i = 0; i < extra; i++) {
            uint64_t v = twice && random() % 2 ? palette[random() % palette.size()] : random() & 0xFFFFFFFFFFFFull;
            if (!twice && !seen.insert(v).second) continue;
            palette.push_back(v);
        }
        std::shuffle(palette.begin(), palette.end(), random);
        uint32_t count = (uint32_t)palette.size();

        TablePtr inPlace = emptyTable(), afresh = emptyTable();
        inPlace->alphaSelectorKeys = keyed;
        for (uint32_t b = 0; b < 3 * used; b++) {
            uint64_t v = b < used ? usedValues[b] : usedValues[random() % used];
            ASSERT_NE(addDistinctValue(inPlace.get(), v, count), paletteAddFailed);
        }
        ASSERT_EQ(inPlace->count, used);
        ASSERT_EQ(inPlace->slotMask, paletteSlotMaskFor(count));   // so the slots turn in place
        memcpy(afresh.get(), inPlace.get(), sizeof(PaletteTable));
        for (PaletteTable* table : {inPlace.get(), afresh.get()}) {
            std::copy(palette.begin(), palette.end(), table->values);
            table->count = count;
        }
        indexCollectedPalette(inPlace.get(), used);
        indexPalette(afresh.get());

        ASSERT_EQ(inPlace->slotMask, afresh->slotMask) << "seed " << seed;
        for (uint32_t i = 0; i < count; i++) ASSERT_EQ(inPlace->chain[i], afresh->chain[i]) << "seed " << seed;
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 3000; i++) appendVarintTo(bytes, (uint32_t)(random() % 3));
        ByteCursor inPlaceOrdinals = cursorOver(bytes), afreshOrdinals = cursorOver(bytes);
        for (int i = 0; i < 1500; i++) {
            uint64_t v = i % 4 == 0 ? random() & 0xFFFFFFFFFFFFull : palette[random() % count];
            ASSERT_EQ(findPaletteIndex(inPlace.get(), v, &inPlaceOrdinals),
                      findPaletteIndex(afresh.get(), v, &afreshOrdinals))
                << "seed " << seed << " value " << v;
            ASSERT_EQ(inPlaceOrdinals.pos, afreshOrdinals.pos);
        }
    }
}

// A numbered collection's palette, numbered from each entry's origin among the collected
// values and then the others (as order recovery reports it), against a scan of its entries:
// each distinct number names the lowest entry of its value, flagged where a later entry
// holds it too, and every entry links to the next higher one of its value, for values the
// blocks use and those they do not (some equal to a used one, some to each other), the value
// whose key is kept apart among either, and no values collected at all; in both key forms.
TEST(PaletteTable, NumberedEntriesAgreeWithAScanOfThePalette) {
    for (uint64_t seed = 1; seed <= 40; seed++) {
        std::mt19937_64 random(seed);
        ValuePool values(seed, 1 + (uint32_t)(seed * 173 % 6000));
        if (seed % 3 == 0) values.pool[random() % values.pool.size()] = wordKeyFlip;
        uint32_t used = seed % 7 == 0 ? 0 : 1 + (uint32_t)(random() % 3000);
        std::vector<uint64_t> blocks;
        for (uint32_t b = 0; b < used; b++) blocks.push_back(values.next() & 0xFFFFFFFF);
        std::vector<uint64_t> palette(blocks);
        uint32_t others = (uint32_t)(random() % 3000);
        for (uint32_t i = 0; i < others; i++) palette.push_back(values.next() & 0xFFFFFFFF);
        if (palette.empty()) palette.push_back(wordKeyFlip);
        std::shuffle(palette.begin(), palette.end(), random);
        uint32_t count = (uint32_t)palette.size();

        TablePtr table = emptyTable();
        std::vector<uint16_t> entries(maxPaletteEntries);
        table->distinctEntries = entries.data();
        table->colorSelectorKeys = seed % 2;
        std::unordered_map<uint64_t, uint16_t> numberOf;
        for (uint64_t v : blocks) {
            uint16_t number;
            ASSERT_TRUE(numberDistinctValue(table.get(), v, count, &number));
            ASSERT_EQ(numberOf.emplace(v, number).first->second, number) << "seed " << seed;
        }
        uint32_t collected = table->count;
        ASSERT_EQ(collected, numberOf.size());

        // What recovery is given: the collected values by number, then the entries left over.
        std::vector<uint64_t> given(collected);
        for (const auto& [value, number] : numberOf) given[number] = value;
        std::unordered_map<uint64_t, uint32_t> leftOver;
        for (uint64_t v : palette) leftOver[v]++;
        for (uint32_t d = 0; d < collected; d++) leftOver[given[d]]--;
        for (uint64_t v : palette)
            if (leftOver[v] > 0) {
                given.push_back(v);
                leftOver[v]--;
            }
        ASSERT_EQ(given.size(), count);
        std::shuffle(given.begin() + collected, given.end(), random);
        std::unordered_map<uint64_t, uint16_t> origin;
        for (uint32_t j = count; j-- > 0;) origin[given[j]] = (uint16_t)j;
        std::copy(palette.begin(), palette.end(), table->values);
        table->count = count;
        for (uint32_t i = 0; i < count; i++) table->chain[i] = origin[palette[i]];
        numberPlacedEntries(table.get());

        EntriesByValue byValue = entriesByValue(palette);
        for (const auto& [value, at] : byValue) {
            for (size_t k = 0; k < at.size(); k++)
                ASSERT_EQ(table->chain[at[k]], k + 1 < at.size() ? at[k + 1] + 1 : 0) << "seed " << seed;
            auto number = numberOf.find(value);
            if (number == numberOf.end()) continue;
            ASSERT_EQ(entries[number->second], at[0] | (at.size() > 1 ? distinctRepeated : 0)) << "seed " << seed;
        }
    }
}

}  // namespace
