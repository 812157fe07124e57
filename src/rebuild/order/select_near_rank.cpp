// Small ranks through the block minima: a pass for the minima alone bounds the distance
// of the wanted entry, and only the blocks within that bound are measured in full.
#include "rebuild/order/order_select.h"

#include <algorithm>

// The (rank + 1)-th smallest of the block minima, rank below both the small-rank limit
// and blocks.
static uint32_t blockMinimumAtRank(const uint32_t* minimum, uint32_t blocks, uint32_t rank) {
    uint32_t smallest[paletteOrderSmallRanks];
    uint32_t kept = 0;
    for (uint32_t b = 0; b < blocks; b++) {
        uint32_t m = minimum[b];
        if (kept == rank + 1) {
            if (m >= smallest[rank]) continue;
        } else {
            kept++;
        }
        uint32_t i = kept - 1;
        for (; i > 0 && smallest[i - 1] > m; i--) smallest[i] = smallest[i - 1];
        smallest[i] = m;
    }
    return smallest[rank];
}

int selectNearRank(const OrderSlots* o, uint32_t rank, uint64_t prev, uint32_t* index) {
    PaletteOrderScratch* s = o->s;
    uint32_t blocks = blocksOf(o->slots);
    if (rank >= paletteOrderSmallRanks || rank >= blocks) return 0;
    NearestFn* nearest = o->kernels->nearest[o->kind];
    if (rank == 0 && nearest) {
        uint32_t distance;
        *index = nearest(s, o->values, o->slots, prev, &distance);
        s->distances[*index] = distance;
        return 1;
    }
    o->minima(s, o->values, 0, o->slots, prev, s->blockMinimum);

    if (rank == 0) {
        // Slots are in value order, so the nearest entry is the first slot at the smallest
        // distance: in the first block whose minimum that is, found as the least reach is.
        uint32_t b = o->kernels->leastReach(s->blockMinimum, blocks);
        *index = firstSlotAt(o, b, prev, s->blockMinimum[b]);
        return 1;
    }
    // A bound past the largest distance is a dead slot's: fewer blocks than rank + 1 have
    // live entries.
    uint32_t bound = blockMinimumAtRank(s->blockMinimum, blocks, rank);
    if (bound > largestDistance(o->kind)) return 0;
    uint32_t found = 0;
    for (uint32_t b = 0; b < blocks; b++) {
        if (s->blockMinimum[b] > bound) continue;
        uint32_t start = b * paletteOrderBlock, end = blockEnd(o, b), minimum;
        o->pass(s, o->values, start, end, prev, &minimum);
        for (uint64_t m = o->within(s->distances + start, end - start, 0, bound); m; m &= m - 1) {
            if (found == paletteOrderNearCapacity) return 0;
            uint32_t j = start + (uint32_t)__builtin_ctzll(m);
            s->nearest[found++] = PaletteOrderNear{(uint64_t)s->distances[j] << slotBits | j, j};
        }
    }
    PaletteOrderNear* near = s->nearest;
    std::nth_element(near, near + rank, near + found,
                     [](const PaletteOrderNear& a, const PaletteOrderNear& b) { return a.key < b.key; });
    *index = near[rank].index;
    return 1;
}
