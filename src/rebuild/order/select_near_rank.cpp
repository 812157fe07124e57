// Small ranks through the block minima: a pass for the minima alone bounds the distance
// of the wanted entry, and only the blocks within that bound are measured in full.
#include "rebuild/order/order_select.h"

#include <algorithm>

static uint32_t smallestBlockMinimum(const uint32_t* minimum, uint32_t blocks) {
    uint32_t m = UINT32_MAX;
    for (uint32_t b = 0; b < blocks; b++) m = minimum[b] < m ? minimum[b] : m;
    return m;
}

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

// The slot at rank r when r is small and all slots are live, through a pass for the block
// minima only: the (r + 1)-th smallest block minimum T bounds its distance (r + 1 entries
// lie at or below T), so only the blocks whose minimum is at most T are measured in full
// and only their entries at or below T are ranked. 0 when that shortcut does not apply.
int selectNearRank(const OrderSlots* o, uint32_t rank, uint64_t prev, uint32_t* index) {
    PaletteOrderScratch* s = o->s;
    uint32_t blocks = blocksOf(o->slots);
    if (rank >= paletteOrderSmallRanks || rank >= blocks) return 0;
    o->minima(s->packed, groupsAt(s, o->kind, 0), o->values, o->slots, prev, nullptr, s->blockMinimum);

    uint32_t bound = rank == 0 ? smallestBlockMinimum(s->blockMinimum, blocks)
                               : blockMinimumAtRank(s->blockMinimum, blocks, rank);

    uint32_t found = 0;
    for (uint32_t b = 0; b < blocks; b++) {
        if (s->blockMinimum[b] > bound) continue;
        uint32_t start = b * paletteOrderBlock, minimum;
        o->pass(s->packed + start, groupsAt(s, o->kind, start), o->values + start,
                blockEnd(o, b) - start, prev, s->distances + start, &minimum);
        for (uint32_t j = start; j < blockEnd(o, b); j++) {
            if (s->distances[j] > bound) continue;
            if (found == paletteOrderNearCapacity) return 0;
            s->nearest[found].key = (uint64_t)s->distances[j] << o->bits | o->values[j];
            s->nearest[found].index = j;
            found++;
        }
    }
    PaletteOrderNear* near = s->nearest;
    std::nth_element(near, near + rank, near + found,
                     [](const PaletteOrderNear& a, const PaletteOrderNear& b) { return a.key < b.key; });
    *index = near[rank].index;
    return 1;
}
