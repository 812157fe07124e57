// Any rank after a full pass: counting passes over the coarse distances find the coarse
// distance that holds the rank, and only the entries at it are ranked.
#include "rebuild/order/order_select.h"

#include "rebuild/order/distance_plain.h"

// The slot of the (nth + 1)-th slot, in slot order, whose coarse distance is c.
static uint32_t nthSlotAt(const OrderSlots* o, uint32_t c, uint32_t nth) {
    for (uint32_t start = 0;; start += 64) {
        uint32_t n = o->slots - start < 64 ? o->slots - start : 64;
        uint64_t m = o->kernels->coarseEqual(o->s->coarse + start, n, c);
        uint32_t count = bitCount(m);
        if (nth >= count) {
            nth -= count;
            continue;
        }
        for (; nth; nth--) m &= m - 1;
        return start + (uint32_t)__builtin_ctzll(m);
    }
}

uint32_t selectByCounting(const OrderSlots* o, uint32_t rank) {
    PaletteOrderScratch* s = o->s;
    unsigned shift = coarseShift(o->kind);
    // The smallest coarse distance at or below which more than rank entries lie, by
    // halving; below counts the entries under it. Dead slots (255) lie past every bound.
    uint32_t low = 0, high = largestDistance(o->kind) >> shift, below = 0;
    high = high < largestCoarse ? high : largestCoarse;
    while (low < high) {
        uint32_t middle = (low + high) / 2, count = o->kernels->countAtMost(s->coarse, o->slots, middle);
        if (count > rank) {
            high = middle;
        } else {
            low = middle + 1;
            below = count;
        }
    }
    // Unshifted, the coarse distance is the distance: slots are in value order, so the
    // wanted entry is the slot at its place among those at that distance. Otherwise only the
    // entries at it are ranked by their exact distance.
    if (shift == 0) {
        // The pass may have stored the coarse distances alone.
        uint32_t slot = nthSlotAt(o, low, rank - below);
        s->distances[slot] = low;
        return slot;
    }
    // The keys of the entries at it, by their distance within it: the wanted one is the key
    // at its place among them, as keys are unique.
    uint32_t base = low << shift, found = o->kernels->collectEqual(s->coarse, o->slots, low, s->atCoarse);
    for (uint32_t i = 0; i < found; i++) s->keys[i] = slotKey(s->distances[s->atCoarse[i]] - base, s->atCoarse[i]);
    return o->kernels->keyAtRank(s->keys, found, rank - below) & ((1u << slotBits) - 1);
}
