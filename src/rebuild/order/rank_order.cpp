// The compressor's side of order recovery: the rank of every entry of a palette in file
// order, counted by the same vector passes over the same value-ordered slots.
#include <algorithm>

#include "rebuild/order/distance_plain.h"
#include "rebuild/order/order_slots.h"
#include "rebuild/palette_order.h"

// Live entries before slot's in the distance order: every one at a smaller coarse
// distance, and of those at the same, the nearer ones and those as near in lower slots
// (which hold the smaller values); entries equal to slot's lie at or after it.
static uint32_t rankOfSlot(const OrderSlots* o, uint32_t slot) {
    const PaletteOrderScratch* s = o->s;
    const OrderKernels* kernels = o->kernels;
    uint32_t coarse = s->coarse[slot], distance = s->distances[slot];
    uint32_t rank = coarse ? kernels->countAtMost(s->coarse, o->slots, coarse - 1) : 0;
    if (coarseShift(o->kind) == 0) return rank + kernels->countEqual(s->coarse, slot, coarse);
    for (uint32_t start = 0; start < o->slots; start += 64) {
        uint32_t n = o->slots - start < 64 ? o->slots - start : 64;
        for (uint64_t m = kernels->coarseEqual(s->coarse + start, n, coarse); m; m &= m - 1) {
            uint32_t j = start + (uint32_t)__builtin_ctzll(m);
            rank += s->distances[j] < distance || (s->distances[j] == distance && j < slot);
        }
    }
    return rank;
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
        ranks[k] = rankOfSlot(&o, slot);
        removeSlot(&o, slot);
        prev = e;
    }
    return 1;
}
