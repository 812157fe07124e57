// The slots of one order recovery: the remaining entries sorted by value, the forms the
// passes read, the live bits of blocks of 64 with the dead marks, and for alpha endpoints
// each block's box; removal and compaction keep them consistent.
#pragma once
#include <cstdint>

#include "crn/static_tables.h"
#include "rebuild/order/order_kernels.h"
#include "rebuild/order/slot_forms.h"
#include "rebuild/palette_order.h"

// The state of one recovery: slots [0, slots) of values and of the scratch forms, in value
// order. A placed entry's slot turns dead (live bit clear, dead mark set), so the order
// stays; passes see dead slots past every live one.
struct OrderSlots {
    int kind;
    DistancePassFn* pass;    // distances and block minima
    DistancePassFn* minima;  // block minima only
    WithinFn* within;
    BoundsFn* bounds;
    uint64_t* values;
    uint32_t slots;
    uint32_t deadCount;
    PaletteOrderScratch* s;
    int bounded;  // the block boxes are kept
    int reachKept;  // the scratch's reach holds for the entry placed last
    const OrderKernels* kernels;
    SlotForm form;  // of the slots, as the kernels read them
    // How far the entries placed since the reach was last shrunk have moved in all (the
    // sum of their steps as reach), shrunk by at the next use: shrinking by one step and
    // then by another, never below 0, is shrinking by their sum.
    uint32_t reachStep;
};

inline uint32_t blocksOf(uint32_t slots) { return (slots + paletteOrderBlock - 1) / paletteOrderBlock; }

inline uint32_t blockEnd(const OrderSlots* o, uint32_t b) {
    uint32_t end = (b + 1) * paletteOrderBlock;
    return end < o->slots ? end : o->slots;
}

inline int isLive(const OrderSlots* o, uint32_t j) {
    return (int)(o->s->live[j / paletteOrderBlock] >> (j % paletteOrderBlock) & 1);
}

// The largest distance of a kind; a stored distance above it is a dead slot's.
uint32_t largestDistance(int kind);

// Sorts count values of a kind, through the scratch's sort room.
void sortPaletteValues(int kind, uint64_t* values, uint32_t count, PaletteOrderScratch* s);

// The same, stable, of values that carry bits from paletteOriginShift up, which it moves
// with them and does not sort by.
void sortCarriedPaletteValues(int kind, uint64_t* values, uint32_t count, PaletteOrderScratch* s);

// Sets up the slots of count entries of values, which are sorted.
void initOrderSlots(OrderSlots* o, int kind, uint64_t* values, uint32_t count, PaletteOrderScratch* s,
                    int kernelSet, int bounded);

// The slot of the entry at distance bound from q in a block whose minimum that is, the lowest
// one, measured without storing the block's distances; the distance is stored for it.
uint32_t firstSlotAt(const OrderSlots* o, uint32_t block, uint64_t q, uint32_t bound);

// Squeezes the dead slots out, keeping the live ones in order.
void compactSlots(OrderSlots* o);

// Removes the entry of slot j; once an eighth of the slots are dead they cost more than
// squeezing them out, which keeps the live ones in order. Inline, as every placement
// takes it and seldom more than its first lines.
inline void removeSlot(OrderSlots* o, uint32_t j) {
    o->s->live[j / paletteOrderBlock] &= ~(1ull << (j % paletteOrderBlock));
    markSlotDead(o->s, o->kind, o->form, j);
    o->deadCount++;
    if (o->deadCount * 8 > o->slots) compactSlots(o);
}
