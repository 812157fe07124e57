// Hash index of one CRN palette: collecting distinct values, indexing the palette in file
// order with chains of equal values (in place of the collection where it was sized for the
// palette) or numbering its entries, and looking a value up with a duplicate ordinal.
#include "rebuild/palette_table.h"

#include <cstring>

#include "rebuild/block_model.h"
#include "rebuild/palette_collect.h"

// The smallest power of two of slots that is at least eight times n (at most the capacity),
// less one: at a low load almost every lookup ends at its first slot, which keeps the
// probe's branch predictable.
uint32_t paletteSlotMaskFor(uint32_t n) {
    uint32_t slots = 2;
    while (slots < 8 * (uint64_t)n && slots < paletteSlotCount) slots *= 2;
    return slots - 1;
}

uint64_t paletteSlotKey(const PaletteTable* table, uint64_t value) {
    return table->alphaSelectorKeys ? mapAlphaSelectorPairs(value, alphaPairRemap) : value;
}

int insertDistinctKey(PaletteTable* table, uint64_t key, uint64_t value, uint32_t s, uint32_t limit) {
    // The first value sizes the slots for the collection.
    if (table->count == 0) {
        table->slotMask = paletteSlotMaskFor(limit);
        s = probePaletteSlots(table, key, firstPaletteSlot(table, key));
    }
    return appendDistinctKey(table, key, value, s, limit) ? paletteValueAdded : paletteAddFailed;
}

// The entries into the slots by the probe loops of the processor's collection kernels.
static int placeEntries(PaletteTable* table, uint32_t collected) {
    return collectKernels(collectKernelsBest)->place(table, collected);
}

void indexPalette(PaletteTable* table) {
    uint32_t mask = paletteSlotMaskFor(table->count);
    uint32_t cleared = (mask > table->slotMask ? mask : table->slotMask) + 1;
    memset(table->slots, 0, cleared * sizeof table->slots[0]);
    table->slotMask = mask;
    placeEntries(table, 0);
}

// Two keys per entry: a group of eight decides nearly every probe even half full, and the
// fewer keys stay nearer in cache and cost less to clear.
void startWordCollection(PaletteTable* table, uint32_t limit) {
    uint32_t keys = 16;
    while (keys < 2 * (uint64_t)limit && keys < paletteSlotCount) keys *= 2;
    table->slotMask = keys - 1;
    WordCollection c = wordCollectionOf(table);
    c.numbers[c.mask + 1] = wordUnnumbered;
}

// Downward, as the chain of each value runs upward; each entry's origin is read before
// its link is written over it.
void numberPlacedEntries(PaletteTable* table) {
    uint16_t* entries = table->distinctEntries;
    uint16_t* chain = table->chain;
    for (uint32_t d = 0; d < table->count; d++) entries[d] = wordUnnumbered;
    for (uint32_t i = table->count; i-- > 0;) {
        uint32_t origin = chain[i], higher = entries[origin];
        uint32_t seen = higher != wordUnnumbered;
        chain[i] = (uint16_t)(seen ? (higher & distinctEntryMask) + 1u : 0u);
        entries[origin] = (uint16_t)(i | (seen ? (uint32_t)distinctRepeated : 0u));
    }
}

void indexCollectedPalette(PaletteTable* table, uint32_t collected) {
    if (collected == 0 || table->slotMask != paletteSlotMaskFor(table->count)) {
        indexPalette(table);
        return;
    }
    placeEntries(table, collected);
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
