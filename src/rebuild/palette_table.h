// One CRN palette with a hash index from value to entry, chaining equal values so that
// a duplicate ordinal can pick among them. The index that collects a palette's distinct
// values becomes the index of the palette in file order, in place.
#pragma once
#include <cstdint>
#include "bits/byte_cursor.h"
#include "crn/crn_layout.h"

// Two slots per entry at the most: at least half of them are always empty, so every probe ends.
enum { paletteSlotCount = 2 * maxPaletteEntries };

// Palette values are below 2^48 (the widest kind, alpha selectors, has 48 bits), which
// leaves room in a 64-bit slot for the entry and two flags: indexed marks a slot that names
// an entry of the palette in file order (not a value's distinct number in a collection).
enum : uint64_t { paletteSlotValueMask = (1ull << 48) - 1, paletteSlotIndexed = 1ull << 62,
                  paletteSlotRepeated = 1ull << 63 };

struct PaletteTable {
    uint64_t values[maxPaletteEntries];
    uint16_t chain[maxPaletteEntries];      // 0 none, else 1 + next later entry of equal value
    uint32_t count;
    // The index that collection and lookups probe, open addressing with linear probing:
    // each slot holds a value with 1 + its first entry (or, while collecting, its distinct
    // number) in bits 48 to 61 and paletteSlotRepeated when a later entry has the same
    // value, so that a probe compares without a second, dependent load. Sized to the
    // palette (slotMask + 1 slots, eight per entry up to the capacity, never fewer than two
    // per entry) to keep it in cache; slots past slotMask are zero.
    uint32_t slotMask;
    // A numbered collection keeps a table of its own here instead, of slotMask + 1 32-bit
    // keys, two per entry (see WordCollection).
    union {
        uint64_t slots[paletteSlotCount];
        uint32_t wordKeys[2 * paletteSlotCount];
        uint16_t wordNumbers[4 * paletteSlotCount];
    };
    // Nonzero for alpha selectors restored from blocks: the slots then key each value in
    // the DXT code order that blocks store (its key), so that a block is looked up without
    // turning its selectors into the linear order first. values hold the linear
    // order as always. See paletteSlotKey.
    uint32_t alphaSelectorKeys;
    // Nonzero for color selectors numbered from blocks: the word collection keys each value in
    // the DXT code order too, so that a block's selectors are numbered without turning them
    // linear first (only a new value is). See wordKeyOf.
    uint32_t colorSelectorKeys;
    // Where a collection that numbered its values (distinct number = position in collection
    // order) keeps the first entry holding each value, by distinct number, with
    // distinctRepeated when a later entry holds it too (maxPaletteEntries of them; see
    // numberPlacedEntries). Only the palettes that are numbered have one: it is set by
    // whoever owns the table.
    uint16_t* distinctEntries;
};

enum : uint16_t { distinctRepeated = 0x8000, distinctEntryMask = 0x7FFF };

enum { paletteAddFailed = 0, paletteValuePresent = 1, paletteValueAdded = 2 };

// Indexes a table whose values and count are final, whatever its slots held before.
void indexPalette(PaletteTable* table);

// The number of slots less one that the index of a palette of this many entries uses, and
// a collection under this limit.
uint32_t paletteSlotMaskFor(uint32_t entries);

// The first slot to probe for value: lets a caller fetch it ahead of the lookup. One
// product, taken from bit 40 up, where every bit of a value (below 2^48) has mixed in.
inline uint32_t firstSlotUnder(uint32_t slotMask, uint64_t value) {
    return (uint32_t)((value * 0x9E3779B97F4A7C15ull) >> 40) & slotMask;
}

inline uint32_t firstPaletteSlot(const PaletteTable* table, uint64_t value) {
    return firstSlotUnder(table->slotMask, value);
}

// The entry that an ordinal read from the cursor picks among the equal entries from first
// on, or count; on a failed read, first.
uint32_t followDuplicateChainRead(const PaletteTable* table, uint32_t first, ByteCursor* ordinals);

// The entry an ordinal from the cursor picks among the equal entries from first on, or
// count. Most ordinals are 0 or 1 in one byte: those pick without a branch on which.
inline uint32_t followDuplicateChain(const PaletteTable* table, uint32_t first, ByteCursor* ordinals) {
    if (!ordinals->error && ordinals->pos < ordinals->size) {
        uint32_t ordinal = ordinals->data[ordinals->pos];
        if (ordinal < 2) {
            ordinals->pos++;
            uint32_t link = table->chain[first];
            uint32_t second = link != 0 ? link - 1u : table->count;
            return ordinal == 0 ? first : second;
        }
    }
    return followDuplicateChainRead(table, first, ordinals);
}

// A slot's content: key, 1 + entry (or distinct number) above it, and the repeated flag.
inline uint64_t makePaletteSlot(uint64_t key, uint32_t entry, int repeated) {
    return key | (uint64_t)(entry + 1) << 48 | (repeated ? (uint64_t)paletteSlotRepeated : 0);
}

// The entry (or distinct number) that a slot's content names.
inline uint32_t paletteSlotEntry(uint64_t content) { return (uint32_t)(content >> 48 & 0x3FFF) - 1u; }

// A key that probing did not find, put into the empty slot the probe reached as the next
// entry, of value, once the slots are sized for the collection: 1, or 0 when count would
// pass limit. Inline, as a palette's blocks meet a new value often enough that a call
// there is a good part of a collection.
inline int appendDistinctKey(PaletteTable* table, uint64_t key, uint64_t value, uint32_t slot, uint32_t limit) {
    uint32_t entry = table->count;
    if (entry >= limit || entry >= maxPaletteEntries) return 0;
    table->values[entry] = value;
    table->count = entry + 1;
    table->slots[slot] = makePaletteSlot(key, entry, 0);
    return 1;
}

// The slot that holds value, or the empty slot where it would go, probing from slot on.
// At most half of the slots are taken, so the probe ends.
inline uint32_t probePaletteSlots(const PaletteTable* table, uint64_t value, uint32_t slot) {
    for (;;) {
        uint64_t content = table->slots[slot];
        if (content == 0 || (content & paletteSlotValueMask) == value) return slot;
        slot = (slot + 1) & table->slotMask;
    }
}

// Entry holding the value of key (a duplicate ordinal from the cursor picks among equal
// ones), or count; slot is firstPaletteSlot of key.
inline uint32_t findPaletteIndexFrom(const PaletteTable* table, uint64_t value, uint32_t slot,
                                     ByteCursor* ordinals) {
    uint64_t content = table->slots[probePaletteSlots(table, value, slot)];
    if (content == 0) return table->count;
    uint32_t entry = (uint32_t)(content >> 48 & 0x3FFF) - 1u;
    if (!(content & paletteSlotRepeated)) return entry;
    return followDuplicateChain(table, entry, ordinals);
}

// The key under which the slots hold value: the value itself, or for alpha selector keys
// its DXT code order.
uint64_t paletteSlotKey(const PaletteTable* table, uint64_t value);

// Adds value under key, which probing from slot did not find (slot is the empty slot
// reached). The first value sizes the slots for limit.
int insertDistinctKey(PaletteTable* table, uint64_t key, uint64_t value, uint32_t slot, uint32_t limit);

// paletteValuePresent, paletteValueAdded, or paletteAddFailed when count would pass limit.
// A collection keeps one limit from its first value on.
inline int addDistinctValue(PaletteTable* table, uint64_t value, uint32_t limit) {
    uint64_t key = table->alphaSelectorKeys ? paletteSlotKey(table, value) : value;
    uint32_t slot = probePaletteSlots(table, key, firstPaletteSlot(table, key));
    if (table->slots[slot] != 0) return paletteValuePresent;
    return insertDistinctKey(table, key, value, slot, limit);
}

// A numbered collection (of 32-bit values: the numbered palettes are looked up by number
// alone, never by value, so their slots need not become an index) keeps in the slots'
// memory a table of 32-bit keys, from the first 32-byte bound there, and after them a
// distinct number per key: a value's key is its word (wordKeyOf) XOR wordKeyFlip, 0 marks an empty
// key, and the one value whose key would be 0 has its number after the last key's. Keys
// are probed linearly from the start of their group of eight, so that one aligned vector
// holds the group: a group compares without masking out the number, and is never split
// across cache lines as a window of 64-bit slots often is.
enum : uint32_t { wordKeyFlip = 0x9E3779B9u, wordKeyGroup = 8 };

struct WordCollection {
    uint32_t* keys;
    uint16_t* numbers;   // numbers[mask + 1]: that of the value whose key is 0, or wordUnnumbered
    uint32_t mask;       // keys less one
    uint32_t shift;      // 32 less the bits of a key's index
};

enum : uint16_t { wordUnnumbered = 0xFFFF };

inline WordCollection wordCollectionOf(PaletteTable* table) {
    uint32_t skip = (uint32_t)(-(uintptr_t)table->wordKeys / sizeof(uint32_t) % wordKeyGroup);
    uint32_t keys = table->slotMask + 1;
    return {table->wordKeys + skip, table->wordNumbers + 2 * (skip + keys), keys - 1,
            (uint32_t)__builtin_clz(keys - 1)};
}

// Sizes an empty table's slots for a numbered collection under limit: two keys per entry,
// and at least 16, so that the keys and numbers (six bytes a key and a few more) end within
// the slots cleared for the collection.
void startWordCollection(PaletteTable* table, uint32_t limit);

// Color selectors of the linear order back in the DXT code order (linearColorSelectors the
// other way).
inline uint32_t colorSelectorsInCodeOrder(uint32_t linear) {
    return ((linear >> 1) & 0x55555555u) | ((linear ^ (linear << 1)) & 0xAAAAAAAAu);
}

// The word under which a word collection keys value (see colorSelectorKeys).
inline uint32_t wordKeyOf(const PaletteTable* table, uint32_t value) {
    return table->colorSelectorKeys ? colorSelectorsInCodeOrder(value) : value;
}

// The first key of word's group: the top bits of a 32-bit product, as many as index a key,
// which takes no 64-bit constant in a register.
inline uint32_t firstWordKey(const WordCollection& c, uint32_t word) {
    return (word * 0x9E3779B9u) >> c.shift & ~(wordKeyGroup - 1);
}

// A value new to the collection as the next number, its key (not 0) into the empty key
// slot that probing reached, or into the place kept for the value whose key is 0 when held
// is that place (keySlot null): 1, or 0 when count would pass limit.
inline int appendWordValue(PaletteTable* table, uint32_t* keySlot, uint32_t key, uint16_t* held, uint32_t value,
                           uint32_t limit, uint16_t* number) {
    uint32_t entry = table->count;
    if (entry >= limit) return 0;
    if (keySlot) *keySlot = key;
    table->values[entry] = value;
    table->count = entry + 1;
    *held = (uint16_t)entry;
    *number = (uint16_t)entry;
    return 1;
}

// The number of a value (keyed by word) of the collection, adding it with the next number
// when it is new: 1, or 0 when count would pass limit. One key at a time, from first
// (firstWordKey of word).
inline int numberWordFrom(PaletteTable* table, const WordCollection& c, uint32_t word, uint32_t value,
                          uint32_t first, uint32_t limit, uint16_t* number) {
    uint32_t key = word ^ wordKeyFlip, slot = first;
    uint16_t* held = &c.numbers[c.mask + 1];
    uint32_t* keySlot = nullptr;
    if (key != 0) {
        while (c.keys[slot] != 0 && c.keys[slot] != key) slot = (slot + 1) & c.mask;
        held = &c.numbers[slot];
        if (c.keys[slot] == 0) keySlot = &c.keys[slot];
    }
    if (keySlot || *held == wordUnnumbered) return appendWordValue(table, keySlot, key, held, value, limit, number);
    *number = *held;
    return 1;
}

// The value's distinct number in a numbered collection, adding the value when it is new: 1,
// or 0 when count would pass limit. The first value sizes the slots for limit; the key form
// (colorSelectorKeys) is the caller's to set before.
inline int numberDistinctValue(PaletteTable* table, uint64_t value, uint32_t limit, uint16_t* number) {
    if (table->count == 0) startWordCollection(table, limit);
    WordCollection c = wordCollectionOf(table);
    uint32_t word = wordKeyOf(table, (uint32_t)value);
    return numberWordFrom(table, c, word, (uint32_t)value, firstWordKey(c, word), limit, number);
}

// Fills distinctEntries and the chains of a numbered collection's palette once values and
// count hold it in file order, from each entry's origin, which chain holds in place of its
// link (as order recovery reports it: the lowest index of an entry of that value among the
// collected values, which come first by distinct number, and then the entries no block
// uses), with no lookup by value. A value no block uses keeps its first entry at its origin
// in distinctEntries. The slots are left as they are and hold no index.
void numberPlacedEntries(PaletteTable* table);

// For a table whose slots still hold the collection of `collected` values, every one of
// them among the entries (as a restored palette holds them): indexPalette, where the
// collection's slots turn into the index where they stand, one probe per entry, when the
// collection was sized for count.
void indexCollectedPalette(PaletteTable* table, uint32_t collected);

// The entry that a value of distinct number `number` stands for (an ordinal from the cursor
// picks among equal entries), or count; entries is the table's distinctEntries, which a
// caller may hold where its own stores do not make the compiler read it again.
inline uint32_t entryOfDistinctIn(const PaletteTable* table, const uint16_t* entries, uint32_t number,
                                  ByteCursor* ordinals) {
    uint32_t entry = entries[number];
    if (!(entry & distinctRepeated)) return entry;
    return followDuplicateChain(table, entry & distinctEntryMask, ordinals);
}

inline uint32_t entryOfDistinct(const PaletteTable* table, uint32_t number, ByteCursor* ordinals) {
    return entryOfDistinctIn(table, table->distinctEntries, number, ordinals);
}

inline uint32_t findPaletteIndex(const PaletteTable* table, uint64_t value, ByteCursor* ordinals) {
    uint64_t key = table->alphaSelectorKeys ? paletteSlotKey(table, value) : value;
    return findPaletteIndexFrom(table, key, firstPaletteSlot(table, key), ordinals);
}
