// The compressor's side of order recovery: the rank of every entry of a palette in file
// order, counted by the same vector passes over the same value-ordered slots.
#include <algorithm>

#include "rebuild/order/order_select.h"
#include "rebuild/order/order_slots.h"
#include "rebuild/palette_order.h"

// Live slots of [0, end) at distance low to high, 64 at a time.
static uint32_t countWithin(const OrderSlots* o, uint32_t end, uint32_t low, uint32_t high) {
    uint32_t count = 0;
    for (uint32_t start = 0; start < end; start += 64) {
        uint32_t n = end - start < 64 ? end - start : 64;
        count += (uint32_t)__builtin_popcountll(o->within(o->s->distances + start, n, low, high));
    }
    return count;
}

int rankPaletteOrder(int kind, const uint64_t* entries, uint32_t count, PaletteOrderScratch* scratch,
                     uint64_t* sorted, uint32_t* ranks, int kernelSet) {
    std::copy(entries, entries + count, sorted);
    sortPaletteValues(kind, sorted, count, scratch);
    OrderSlots o;
    initOrderSlots(&o, kind, sorted, count, scratch, kernelSet, 0);
    uint64_t prev = 0;
    for (uint32_t k = 0; k < count; k++) {
        uint64_t e = entries[k];
        // The lowest live slot holding e: dead slots keep their values, so the slots stay
        // sorted.
        uint32_t slot = (uint32_t)(std::lower_bound(sorted, sorted + o.slots, e) - sorted);
        while (slot < o.slots && sorted[slot] == e && !isLive(&o, slot)) slot++;
        if (slot == o.slots || sorted[slot] != e) return 0;
        o.pass(scratch, sorted, 0, o.slots, prev, scratch->blockMinimum);
        // Before e: every live entry nearer, and those as near in lower slots, which hold
        // the smaller values; entries equal to e lie at or after its slot.
        uint32_t distance = scratch->distances[slot];
        uint32_t rank = distance ? countWithin(&o, o.slots, 0, distance - 1) : 0;
        ranks[k] = rank + countWithin(&o, slot, distance, distance);
        removeSlot(&o, slot);
        prev = e;
    }
    return 1;
}
