// Hash index of one CRN palette: collecting distinct values, re-indexing the palette in
// file order with chains of equal values, and looking a value up with a duplicate ordinal.
#include "palette_table.h"

#include <cstring>

namespace baseline {

enum : uint32_t { bucketMask = paletteBucketCount - 1 };

uint32_t hashPaletteValue(uint64_t value) {
    uint64_t h = value ^ (value >> 30);
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    return (uint32_t)(h & bucketMask);
}

// The bucket that holds value, or the empty bucket where it would go. At least half of
// the buckets are always empty, so the probe ends.
static uint32_t probeBucket(const PaletteTable* table, uint64_t value) {
    uint32_t b = hashPaletteValue(value);
    for (;;) {
        uint32_t entry = table->buckets[b];
        if (entry == 0 || table->values[entry - 1] == value) return b;
        b = (b + 1) & bucketMask;
    }
}

int addDistinctValue(PaletteTable* table, uint64_t value, uint32_t limit) {
    uint32_t b = probeBucket(table, value);
    if (table->buckets[b] != 0) return paletteValuePresent;
    if (table->count >= limit || table->count >= maxPaletteEntries) return paletteAddFailed;
    table->values[table->count] = value;
    table->count++;
    table->buckets[b] = (uint16_t)table->count;
    return paletteValueAdded;
}

void indexPalette(PaletteTable* table) {
    memset(table->buckets, 0, sizeof table->buckets);
    // Walking downward leaves each bucket naming the lowest entry of its value and
    // links every entry to the next higher one of the same value.
    for (uint32_t i = table->count; i-- > 0;) {
        uint32_t b = probeBucket(table, table->values[i]);
        table->chain[i] = table->buckets[b];
        table->buckets[b] = (uint16_t)(i + 1);
    }
}

uint32_t findPaletteIndex(const PaletteTable* table, uint64_t value, ByteCursor* ordinals) {
    uint32_t b = probeBucket(table, value);
    if (table->buckets[b] == 0) return table->count;
    uint32_t entry = table->buckets[b] - 1u;
    if (table->chain[entry] == 0) return entry;
    uint32_t ordinal = readVarint(ordinals);
    if (ordinals->error) return entry;
    for (; ordinal != 0; ordinal--) {
        uint32_t link = table->chain[entry];
        if (link == 0) return table->count;
        entry = link - 1u;
    }
    return entry;
}

}  // namespace baseline
