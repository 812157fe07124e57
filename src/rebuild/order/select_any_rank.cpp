// Any rank after a full pass: through a histogram of the distances, or the plain selection
// over all slots.
#include "rebuild/order/order_select.h"

#include <algorithm>
#include <cstring>

#include "rebuild/palette_coding.h"

static uint32_t largestDistance(int kind) {
    return kind == paletteColorEndpoints   ? 23314
           : kind == paletteColorSelectors ? 224
           : kind == paletteAlphaEndpoints ? 130050
                                           : 80;
}

// Distances of a kind shifted right by this fit the histogram of selectByHistogram.
static unsigned histogramShift(int kind) {
    return kind == paletteColorEndpoints ? 5 : kind == paletteAlphaEndpoints ? 7 : 0;
}

// Any rank after a full pass: a histogram of the distances finds the range that holds
// rank r, and only the entries in that range are ranked. 0 when that range holds more
// entries than fit.
int selectByHistogram(const OrderSlots* o, uint32_t rank, uint32_t* index) {
    PaletteOrderScratch* s = o->s;
    unsigned shift = histogramShift(o->kind);
    // The copies pay for clearing and summing them only with more slots than bins.
    uint32_t bins = (largestDistance(o->kind) >> shift) + 1;
    uint32_t copies = o->slots >= 2 * bins ? (uint32_t)paletteOrderHistogramCopies : 1;
    for (uint32_t c = 0; c < copies; c++) memset(s->histogram[c], 0, bins * sizeof(uint32_t));
    const uint32_t* d = s->distances;
    uint32_t j = 0;
    if (copies > 1)
        for (; j + paletteOrderHistogramCopies <= o->slots; j += paletteOrderHistogramCopies)
            for (uint32_t c = 0; c < paletteOrderHistogramCopies; c++) s->histogram[c][d[j + c] >> shift]++;
    for (; j < o->slots; j++) s->histogram[0][d[j] >> shift]++;
    uint32_t* histogram = s->histogram[0];
    for (uint32_t c = 1; c < copies; c++)
        for (uint32_t b = 0; b < bins; b++) histogram[b] += s->histogram[c][b];
    uint32_t bin = 0, below = 0;
    while (below + histogram[bin] <= rank) below += histogram[bin++];
    if (histogram[bin] > paletteOrderNearCapacity) return 0;
    uint32_t found = 0, low = bin << shift, high = low + (1u << shift) - 1;
    for (uint32_t start = 0; start < o->slots; start += 64) {
        uint32_t n = o->slots - start < 64 ? o->slots - start : 64;
        for (uint64_t m = o->within(d + start, n, low, high); m; m &= m - 1) {
            uint32_t k = start + (uint32_t)__builtin_ctzll(m);
            s->nearest[found].key = (uint64_t)d[k] << o->bits | o->values[k];
            s->nearest[found].index = k;
            found++;
        }
    }
    PaletteOrderNear* near = s->nearest;
    uint32_t r = rank - below;
    std::nth_element(near, near + r, near + found,
                     [](const PaletteOrderNear& a, const PaletteOrderNear& b) { return a.key < b.key; });
    *index = near[r].index;
    return 1;
}

// Any rank after a full pass: the plain selection over all slots.
uint32_t selectAnyRank(const OrderSlots* o, uint32_t rank, PaletteCandidate* candidates) {
    for (uint32_t j = 0; j < o->slots; j++) candidates[j] = PaletteCandidate{o->values[j], o->s->distances[j]};
    uint64_t value = selectCandidateAtRank(candidates, o->slots, rank);
    uint32_t j = 0;
    while (o->values[j] != value) j++;
    return j;
}
