// One CRN palette with a hash index from value to entry, chaining equal values so that
// a duplicate ordinal can pick among them.
#pragma once
#include <cstdint>
#include "bits/byte_cursor.h"
#include "crn/crn_layout.h"

namespace baseline {

enum { paletteBucketCount = 16384 };

struct PaletteTable {
    uint64_t values[maxPaletteEntries];
    uint16_t buckets[paletteBucketCount];   // 0 empty, else 1 + entry
    uint16_t chain[maxPaletteEntries];      // 0 none, else 1 + next later entry of equal value
    uint32_t count;
};

enum { paletteAddFailed = 0, paletteValuePresent = 1, paletteValueAdded = 2 };

uint32_t hashPaletteValue(uint64_t value);
// paletteValuePresent, paletteValueAdded, or paletteAddFailed when count would pass limit.
int addDistinctValue(PaletteTable* table, uint64_t value, uint32_t limit);
void indexPalette(PaletteTable* table);
// Entry holding value (a duplicate ordinal from the cursor picks among equal ones), or count.
uint32_t findPaletteIndex(const PaletteTable* table, uint64_t value, ByteCursor* ordinals);

}  // namespace baseline
