// The box of alpha endpoint values that bounds each block of slots, and the distance
// bound a query gets from it.
#pragma once
#include <cstdint>

#include "rebuild/order/distance_plain.h"

// The two endpoints of an alpha endpoint entry.
static inline void endpointFields(uint64_t v, uint32_t* f) {
    f[0] = v & 255;
    f[1] = (v >> 8) & 255;
}

// Bounds of the blocks: the squared distance from the query's fields to the nearest
// point of each block's box.
static ORDER_INLINE void boxBounds(const PaletteOrderScratch* s, uint64_t q, uint32_t blocks,
                                    uint32_t* bound) {
    uint32_t f[2];
    endpointFields(q, f);
    for (uint32_t b = 0; b < blocks; b++) {
        uint32_t sum = 0;
        for (unsigned i = 0; i < 2; i++) {
            int32_t below = (int32_t)s->box.low[i][b] - (int32_t)f[i];
            int32_t above = (int32_t)f[i] - (int32_t)s->box.high[i][b];
            int32_t gap = below > above ? below : above;
            gap = gap > 0 ? gap : 0;
            sum += (uint32_t)(gap * gap);
        }
        bound[b] = sum;
    }
}

// Bounds of blocks without live entries raised past every threshold, as no visit finds
// anything there; the first block of the smallest bound.
static ORDER_INLINE uint32_t nearestLiveBlock(const PaletteOrderScratch* s, uint32_t blocks, uint32_t* bound) {
    uint32_t smallest = UINT32_MAX, first = 0;
    for (uint32_t b = 0; b < blocks; b++) {
        uint32_t v = s->live[b] ? bound[b] : UINT32_MAX;
        bound[b] = v;
        smallest = v < smallest ? v : smallest;
    }
    while (bound[first] != smallest) first++;
    return first;
}
