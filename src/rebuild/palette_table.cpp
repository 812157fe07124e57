// Hash index of one CRN palette: collecting distinct values, re-indexing the palette in
// file order with chains of equal values, and looking a value up with a duplicate ordinal.
//
// The buckets hold entry numbers only; the slots hold the values themselves beside the
// entries. Both index the same values with the same hash, so a probe of either gives the
// same answer; the slots answer with one load per probe step.
#include "rebuild/palette_table.h"

#include <cstring>

#include "rebuild/block_model.h"

enum : uint32_t { bucketMask = paletteBucketCount - 1 };

uint32_t hashPaletteValue(uint64_t value) { return (uint32_t)(mixPaletteValue(value) & bucketMask); }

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

// The smallest power of two of slots that is at least eight times n (at most the capacity),
// less one: at a low load almost every lookup ends at its first slot, which keeps the
// probe's branch predictable.
static uint32_t slotMaskFor(uint32_t n) {
    uint32_t slots = 2;
    while (slots < 8 * (uint64_t)n && slots < paletteBucketCount) slots *= 2;
    return slots - 1;
}

uint64_t paletteSlotKey(const PaletteTable* table, uint64_t value) {
    return table->alphaSelectorKeys ? mapAlphaSelectorPairs(value, alphaPairRemap) : value;
}

// The slot that holds value, or the empty one where it would go.
static inline uint32_t slotOf(const PaletteTable* table, uint64_t value) {
    uint64_t key = paletteSlotKey(table, value);
    return probePaletteSlots(table, key, firstPaletteSlot(table, key));
}

static inline uint64_t makeSlot(uint64_t key, uint32_t entry, int repeated) {
    return key | (uint64_t)(entry + 1) << 48 | (repeated ? (uint64_t)paletteSlotRepeated : 0);
}

int insertDistinctKey(PaletteTable* table, uint64_t key, uint64_t value, uint32_t s, uint32_t limit) {
    // The first value sizes the slots for the collection.
    if (table->count == 0) {
        table->slotMask = slotMaskFor(limit);
        s = probePaletteSlots(table, key, firstPaletteSlot(table, key));
    }
    if (table->count >= limit || table->count >= maxPaletteEntries) return paletteAddFailed;
    uint32_t entry = table->count;
    table->values[entry] = value;
    table->count++;
    table->slots[s] = makeSlot(key, entry, 0);
    // The value is new, so its bucket is the first empty one of its probe sequence.
    uint32_t b = hashPaletteValue(value);
    while (table->buckets[b] != 0) b = (b + 1) & bucketMask;
    table->buckets[b] = (uint16_t)table->count;
    return paletteValueAdded;
}

void indexPalette(PaletteTable* table) {
    memset(table->buckets, 0, sizeof table->buckets);
    uint32_t mask = slotMaskFor(table->count);
    uint32_t cleared = (mask > table->slotMask ? mask : table->slotMask) + 1;
    memset(table->slots, 0, cleared * sizeof table->slots[0]);
    table->slotMask = mask;
    // Walking downward leaves each bucket naming the lowest entry of its value and
    // links every entry to the next higher one of the same value.
    for (uint32_t i = table->count; i-- > 0;) {
        uint64_t value = table->values[i];
        uint32_t b = probeBucket(table, value);
        table->chain[i] = table->buckets[b];
        table->buckets[b] = (uint16_t)(i + 1);
        table->slots[slotOf(table, value)] = makeSlot(paletteSlotKey(table, value), i, table->chain[i] != 0);
    }
}

void numberPaletteEntries(PaletteTable* table, uint32_t collected) {
    const uint16_t unseen = 0xFFFF;
    for (uint32_t d = 0; d < collected; d++) table->distinctEntries[d] = unseen;
    // Downward, so that each number ends at the lowest entry of its value.
    for (uint32_t i = table->count; i-- > 0;) {
        uint64_t value = table->values[i];
        uint64_t content = table->slots[slotOf(table, value)];
        if (content == 0) continue;   // a missing entry: no block uses it
        uint32_t number = (uint32_t)(content >> 48 & 0x3FFF) - 1u;
        uint16_t repeated = table->distinctEntries[number] != unseen ? (uint16_t)distinctRepeated : 0;
        table->distinctEntries[number] = (uint16_t)(i | repeated);
    }
}

static uint32_t walkDuplicateChain(const PaletteTable* table, uint32_t first, uint32_t ordinal) {
    uint32_t entry = first;
    for (; ordinal != 0; ordinal--) {
        uint32_t link = table->chain[entry];
        if (link == 0) return table->count;
        entry = link - 1u;
    }
    return entry;
}

uint32_t followDuplicateChainRead(const PaletteTable* table, uint32_t first, ByteCursor* ordinals) {
    uint32_t ordinal = readVarint(ordinals);
    if (ordinals->error) return first;
    return walkDuplicateChain(table, first, ordinal);
}
