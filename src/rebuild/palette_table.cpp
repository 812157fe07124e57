// Hash index of one CRN palette: collecting distinct values, indexing the palette in file
// order with chains of equal values (in place of the collection where it was sized for the
// palette), and looking a value up with a duplicate ordinal.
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

// The slot that holds value, or the empty one where it would go.
static inline uint32_t slotOf(const PaletteTable* table, uint64_t value) {
    uint64_t key = paletteSlotKey(table, value);
    return probePaletteSlots(table, key, firstPaletteSlot(table, key));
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
static int placeEntries(PaletteTable* table, uint16_t* highestOfNumber, uint32_t collected) {
    return collectKernels(collectKernelsBest)->place(table, highestOfNumber, collected);
}

void indexPalette(PaletteTable* table) {
    uint32_t mask = paletteSlotMaskFor(table->count);
    uint32_t cleared = (mask > table->slotMask ? mask : table->slotMask) + 1;
    memset(table->slots, 0, cleared * sizeof table->slots[0]);
    table->slotMask = mask;
    placeEntries(table, nullptr, 0);
}

enum : uint16_t { distinctUnseen = 0xFFFF };

void numberPaletteEntries(PaletteTable* table, uint32_t collected) {
    for (uint32_t d = 0; d < collected; d++) table->distinctEntries[d] = distinctUnseen;
    // Downward, so that each number ends at the lowest entry of its value.
    for (uint32_t i = table->count; i-- > 0;) {
        uint64_t content = table->slots[slotOf(table, table->values[i])];
        if (content == 0) continue;   // a missing entry: no block uses it
        uint32_t number = paletteSlotEntry(content);
        uint16_t repeated = table->distinctEntries[number] != distinctUnseen ? (uint16_t)distinctRepeated : 0;
        table->distinctEntries[number] = (uint16_t)(i | repeated);
    }
}

void indexCollectedPalette(PaletteTable* table, uint32_t collected, int numbered) {
    if (collected == 0 || table->slotMask != paletteSlotMaskFor(table->count)) {
        if (numbered) numberPaletteEntries(table, collected);
        indexPalette(table);
        return;
    }
    uint16_t* numbers = numbered ? table->distinctEntries : nullptr;
    if (numbers) memset(numbers, 0xFF, collected * sizeof *numbers);
    // Each number now names the highest entry of its value: where no value is held twice,
    // that is its only one.
    if (!placeEntries(table, numbers, collected) || !numbers) return;
    for (uint32_t d = 0; d < collected; d++) {
        if (numbers[d] == distinctUnseen) continue;
        uint64_t content = table->slots[slotOf(table, table->values[numbers[d]])];
        numbers[d] = (uint16_t)(paletteSlotEntry(content) | (content & paletteSlotRepeated ? distinctRepeated : 0));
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
