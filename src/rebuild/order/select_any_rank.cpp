// Any rank after a full pass: through a histogram of distance ranges.
#include "rebuild/order/order_select.h"

#include <algorithm>
#include <cstring>

// Distances of a kind shifted right by this fall into fewer bins than the histogram has
// less one, which takes the dead slots; selector distances need no shift.
static unsigned histogramShift(int kind) {
    return kind == paletteColorEndpoints ? 7 : kind == paletteAlphaEndpoints ? 10 : 0;
}

// The slot of the (nth + 1)-th entry, in slot order, at exactly distance d.
static uint32_t nthSlotAt(const OrderSlots* o, uint32_t d, uint32_t nth) {
    const uint32_t* distances = o->s->distances;
    for (uint32_t start = 0;; start += 64) {
        uint32_t n = o->slots - start < 64 ? o->slots - start : 64;
        uint64_t m = o->within(distances + start, n, d, d);
        uint32_t count = (uint32_t)__builtin_popcountll(m);
        if (nth >= count) {
            nth -= count;
            continue;
        }
        for (; nth; nth--) m &= m - 1;
        return start + (uint32_t)__builtin_ctzll(m);
    }
}

uint32_t selectByHistogram(const OrderSlots* o, uint32_t rank) {
    PaletteOrderScratch* s = o->s;
    unsigned shift = histogramShift(o->kind);
    // Dead slots count in one bin past the others, which the rank never reaches. The
    // copies take the slots in turn, so that runs of near distances (near values lie in
    // near slots) do not wait on each other's counts.
    uint32_t bins = (largestDistance(o->kind) >> shift) + 2, deadFrom = (bins - 1) << shift;
    const uint32_t copies = paletteOrderHistogramCopies;
    memset(s->histogram, 0, sizeof s->histogram);
    const uint32_t* d = s->distances;
    uint32_t j = 0;
    for (; j + copies <= o->slots; j += copies)
        for (uint32_t c = 0; c < copies; c++) s->histogram[c][std::min(d[j + c], deadFrom) >> shift]++;
    for (; j < o->slots; j++) s->histogram[0][std::min(d[j], deadFrom) >> shift]++;
    uint32_t bin = 0, below = 0;
    for (;; bin++) {
        uint32_t count = 0;
        for (uint32_t c = 0; c < copies; c++) count += s->histogram[c][bin];
        if (below + count > rank) break;
        below += count;
    }
    // One distance a bin: slots are in value order, so the wanted entry is the slot at its
    // place among those at that distance. Otherwise the keys of the bin's entries,
    // distance above slot number, rank them exactly.
    if (shift == 0) return nthSlotAt(o, bin, rank - below);
    uint32_t found = 0, low = bin << shift, high = low + (1u << shift) - 1;
    for (uint32_t start = 0; start < o->slots; start += 64) {
        uint32_t n = o->slots - start < 64 ? o->slots - start : 64;
        for (uint64_t m = o->within(d + start, n, low, high); m; m &= m - 1) {
            uint32_t k = start + (uint32_t)__builtin_ctzll(m);
            s->keys[found++] = d[k] << slotBits | k;
        }
    }
    uint32_t r = rank - below;
    std::nth_element(s->keys, s->keys + r, s->keys + found);
    return s->keys[r] & ((1u << slotBits) - 1);
}
