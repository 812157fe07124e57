// Any rank after a full pass: counting passes over the coarse distances find the coarse
// distance that holds the rank, starting where the counts of earlier placements put it,
// and only the entries at it are ranked.
#include "rebuild/order/order_select.h"

#include "rebuild/order/distance_plain.h"

// The largest coarse distance of a live entry.
static uint32_t topCoarse(int kind) {
    uint32_t top = largestDistance(kind) >> coarseShift(kind);
    return top < largestCoarse ? top : largestCoarse;
}

// Endpoint fields as the distance weighs them: the value of field f of v and its weight.
static unsigned endpointFieldCount(int kind) { return kind == paletteColorEndpoints ? 6 : 2; }

static int64_t endpointField(int kind, uint64_t v, unsigned f) {
    static const unsigned colorShift[6] = {11, 5, 0, 27, 21, 16}, colorMask[6] = {31, 63, 31, 31, 63, 31};
    if (kind == paletteColorEndpoints) return (int64_t)(v >> colorShift[f] & colorMask[f]);
    return (int64_t)(v >> (8 * f) & 255);
}

static int64_t endpointWeight(int kind, unsigned f) { return kind == paletteColorEndpoints && f % 3 != 1 ? 4 : 1; }

// The shares of endpoints are kept by the coarse distance in units of the mean distance
// to the entry placed before (96 units the mean), as their distances spread wider or
// narrower with it; farther than about 2.7 times the mean they share the last place.
static bool scaledShares(int kind) { return coarseShift(kind) != 0; }

void initCoarseShares(PaletteOrderScratch* s, int kind) {
    uint32_t top = scaledShares(kind) ? 255 : topCoarse(kind);
    for (uint32_t c = 0; c < 256; c++) s->coarseShare[c] = (uint16_t)(c >= top ? 65535 : (c + 1) * 65535 / (top + 1));
    s->fieldSumsKept = 0;
}

// Adds the fields of v to the sums, or takes them away (sign -1).
static void countFields(PaletteOrderScratch* s, int kind, uint64_t v, int64_t sign) {
    for (unsigned f = 0; f < endpointFieldCount(kind); f++) {
        int64_t x = endpointField(kind, v, f);
        s->fieldSums[f] += sign * x;
        s->fieldSquares[f] += sign * x * x;
    }
}

// The sums are made from the live slots when counting first needs them, so that palettes
// placed at rank 0 throughout never keep them.
void forgetCountedFields(PaletteOrderScratch* s, int kind, uint64_t v) { countFields(s, kind, v, -1); }

static void keepFieldSums(const OrderSlots* o) {
    PaletteOrderScratch* s = o->s;
    for (unsigned f = 0; f < 6; f++) s->fieldSums[f] = s->fieldSquares[f] = 0;
    for (uint32_t j = 0; j < o->slots; j++)
        if (isLive(o, j)) countFields(s, o->kind, o->values[j], 1);
    s->fieldSumsKept = 1;
}

// Table units per coarse distance: 96 for the mean distance of the live entries to prev
// (one unit a coarse distance for selectors).
static double unitsPerCoarse(const OrderSlots* o, uint64_t prev, uint32_t live) {
    if (!scaledShares(o->kind)) return 1;
    if (!o->s->fieldSumsKept) keepFieldSums(o);
    const PaletteOrderScratch* s = o->s;
    int64_t total = 0;
    for (unsigned f = 0; f < endpointFieldCount(o->kind); f++) {
        int64_t p = endpointField(o->kind, prev, f);
        total += endpointWeight(o->kind, f) * (s->fieldSquares[f] - 2 * p * s->fieldSums[f] + (int64_t)live * p * p);
    }
    double mean = (double)total / live;
    return 96.0 * (double)(1u << coarseShift(o->kind)) / (mean > 1 ? mean : 1);
}

// The table place of coarse distance c.
static uint32_t shareIndex(uint32_t c, double units) {
    double at = c * units + 0.5;
    return at < 255 ? (uint32_t)at : 255;
}

// The count of the entries at or below coarse distance c, and its share kept for the next
// placements: the distances of one palette from any of its entries spread alike (exactly
// so for selectors of random values), so that the shares of earlier placements tell where
// the next rank lies. A share is the count times perEntry (65535 / live, 32 bits of
// fraction), shifted down.
static uint32_t countAndLearn(const OrderSlots* o, uint32_t c, uint64_t perEntry, double units) {
    PaletteOrderScratch* s = o->s;
    uint32_t count = o->kernels->countAtMost(s->coarse, o->slots, c);
    uint32_t at = shareIndex(c, units);
    int32_t seen = (int32_t)(count * perEntry >> 32), kept = s->coarseShare[at];
    s->coarseShare[at] = (uint16_t)(kept + (seen - kept) / 4);
    return count;
}

// The first coarse distance in [0, top] whose kept share passes value, as if the shares
// rose throughout (they need not: the answer is only where counting starts).
static int32_t firstShareAbove(const uint16_t* share, uint32_t top, uint32_t value) {
    // Halving without branches: the steps depend on the data, which a branch would guess.
    const uint16_t* from = share;
    for (uint32_t n = top + 1; n > 1;) {
        uint32_t half = n / 2;
        from = from[half - 1] > value ? from : from + half;
        n -= half;
    }
    int32_t first = (int32_t)(from - share) + (*from <= value);
    return first < (int32_t)top ? first : (int32_t)top;
}

// The smallest coarse distance at or below which more than rank entries lie, and the
// number below it. The search keeps count(low) <= rank < count(high), with count(-1) = 0
// and every live slot at most the top coarse distance (dead ones, 255, lie past it). It
// starts where the kept shares put the rank and moves away in doubling steps until the
// rank is passed, then halves the interval: about two counts where the shares hold, and
// never much more than twice the halving's. The distances from the entry placed before
// spread unlike the shares', so the second count is where the shares put the rank once
// scaled by what the first one found.
static uint32_t coarseHoldingRank(const OrderSlots* o, uint32_t rank, uint64_t prev, uint32_t* below,
                                  uint32_t* at) {
    const uint16_t* share = o->s->coarseShare;
    uint32_t top = topCoarse(o->kind), tableTop = scaledShares(o->kind) ? 255 : top;
    uint32_t live = o->slots - o->deadCount, countLow = 0, countHigh = live;
    uint64_t perEntry = (65535ull << 32) / live;
    double units = unitsPerCoarse(o, prev, live);
    int32_t low = -1, high = (int32_t)top;
    int32_t guess = firstShareAbove(share, tableTop, (uint32_t)((2 * rank + 1) * perEntry >> 33));
    int32_t probe = (int32_t)(guess / units + 0.5);
    int32_t step = 1;
    bool up = false, down = false, scale = true;
    while (high - low > 1) {
        probe = probe <= low ? low + 1 : probe >= high ? high - 1 : probe;
        uint32_t count = countAndLearn(o, (uint32_t)probe, perEntry, units);
        int32_t measured = probe;
        if (count > rank) {
            high = probe;
            countHigh = count;
            down = true;
            probe -= step;
        } else {
            low = probe;
            countLow = count;
            up = true;
            probe += step;
        }
        if (scale) {
            scale = false;
            int32_t found = firstShareAbove(share, tableTop, (uint32_t)(count * perEntry >> 32));
            if (found > 0) probe = (int32_t)((int64_t)guess * measured / found);
            continue;
        }
        step *= 2;
        if (up && down) probe = low + (high - low) / 2;
    }
    *below = countLow;
    *at = countHigh - countLow;
    return (uint32_t)high;
}

uint32_t selectByCounting(const OrderSlots* o, uint32_t rank, uint64_t prev) {
    PaletteOrderScratch* s = o->s;
    unsigned shift = coarseShift(o->kind);
    uint32_t below, at;
    uint32_t low = coarseHoldingRank(o, rank, prev, &below, &at);
    // Unshifted, the coarse distance is the distance: slots are in value order, so the
    // wanted entry is the slot at its place among those at that distance. Otherwise only the
    // entries at it are ranked by their exact distance.
    if (shift == 0) {
        // The pass may have stored the coarse distances alone.
        uint32_t slot = o->kernels->nthEqual(s->coarse, o->slots, low, rank - below, at);
        s->distances[slot] = low;
        return slot;
    }
    // The keys of the entries at it, by their distance within it: the wanted one is the key
    // at its place among them, as keys are unique. The pass keeps color endpoint distances
    // in 16 bits.
    uint32_t base = low << shift, found = o->kernels->collectEqual(s->coarse, o->slots, low, s->atCoarse);
    bool narrow = o->kind == paletteColorEndpoints;
    for (uint32_t i = 0; i < found; i++) {
        uint32_t j = s->atCoarse[i];
        s->keys[i] = slotKey((narrow ? s->narrowDistances[j] : s->distances[j]) - base, j);
    }
    uint32_t slot = o->kernels->keyAtRank(s->keys, found, rank - below) & ((1u << slotBits) - 1);
    if (narrow) s->distances[slot] = s->narrowDistances[slot];
    return slot;
}
