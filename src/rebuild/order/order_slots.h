// The slots of one order recovery: the remaining entries, the forms the passes read, the
// live bits of blocks of 64 and, for alpha endpoints, each block's box; removal and
// compaction keep them consistent.
#pragma once
#include <cstdint>

#include "rebuild/order/order_kernels.h"
#include "crn/static_tables.h"
#include "rebuild/palette_order.h"

// The state of one recovery: slots [0, slots) of values and of the scratch copies. Picks
// through the block bounds leave dead slots (their live bit clear) so that blocks keep
// near values together; full passes run over live slots only.
struct OrderSlots {
    int kind;
    unsigned bits;  // of a value
    DistancePassFn* pass;    // distances and block minima
    DistancePassFn* minima;  // block minima only
    WithinFn* within;
    BoundsFn* bounds;
    uint64_t* values;
    uint32_t slots;
    uint32_t deadCount;
    PaletteOrderScratch* s;
    int bounded;  // picks at small ranks go through the block bounds
};

inline uint32_t blocksOf(uint32_t slots) { return (slots + paletteOrderBlock - 1) / paletteOrderBlock; }

inline uint32_t blockEnd(const OrderSlots* o, uint32_t b) {
    uint32_t end = (b + 1) * paletteOrderBlock;
    return end < o->slots ? end : o->slots;
}

inline int isLive(const OrderSlots* o, uint32_t j) {
    return (int)(o->s->live[j / paletteOrderBlock] >> (j % paletteOrderBlock) & 1);
}

unsigned valueBits(int kind);

// Where the group that holds slot starts in the planes and in the nibbles, and the grouped
// form of a kind from the group that holds slot on.
uint32_t planeGroupOf(uint32_t slot);
uint32_t nibbleGroupOf(uint32_t slot);
const void* groupsAt(const PaletteOrderScratch* s, int kind, uint32_t slot);

// Stores entry v in slot of the form that kind's passes read.
void setSlotForm(PaletteOrderScratch* s, int kind, uint32_t slot, uint64_t v);

// Sets up the slots of count entries of values (reordered when the slots are bounded).
void initOrderSlots(OrderSlots* o, int kind, uint64_t* values, uint32_t count,
                    PaletteOrderScratch* s, PaletteCandidate* candidates, int bounded);

// Squeezes the dead slots out, keeping the live ones in order.
void compactSlots(OrderSlots* o);

// Removal of slot j after a pick through the bounds (its slot turns dead) or after a
// full pass (the last slot's entry takes its place).
void removeKeepingOrder(OrderSlots* o, uint32_t j);
void removeByLast(OrderSlots* o, uint32_t j);
