// Rank 0 through the reach of the blocks: how near to the entry placed last any entry of
// a block can be, kept from earlier measurements. Every palette distance is a metric (the
// selector weights per selector are; for endpoints, the square root of the weighted sum of
// squares is), so a block whose nearest entry lay at r from the previous query lies at
// least r − d from a query d away; encoders step to near entries, so most blocks stay out
// of reach for many placements.
#include <cmath>

#include "rebuild/order/order_select.h"

enum : unsigned { reachScale = 256 };  // endpoint reach: square roots in fixed point

static int rootedKind(int kind) { return kind == paletteColorEndpoints || kind == paletteAlphaEndpoints; }

// Floor of the square root of x, exact below 2^50 (a dead mark's distance, scaled, is 2^48):
// x converts exactly, and the rounded root of an x below (k + 1)² stays below k + 1, as
// the gap 1 / (2k + 2) is more than half a unit in the last place.
static uint64_t floorRoot(uint64_t x) { return (uint64_t)std::sqrt((double)x); }

// A distance as reach, rounded down (a reach no larger than the true one stays a bound)
// or up (a step no shorter than the true one keeps it so). Dead marks stay past every
// distance.
static uint32_t reachBelow(int kind, uint32_t d) {
    if (!rootedKind(kind)) return d;
    uint64_t r = floorRoot((uint64_t)d * reachScale * reachScale);
    return r > UINT32_MAX ? UINT32_MAX : (uint32_t)r;
}

static uint32_t reachAbove(int kind, uint32_t d) {
    if (!rootedKind(kind)) return d;
    uint64_t x = (uint64_t)d * reachScale * reachScale, r = floorRoot(x);
    return (uint32_t)(r * r == x ? r : r + 1);
}

void measureReach(OrderSlots* o) {
    PaletteOrderScratch* s = o->s;
    uint32_t blocks = blocksOf(o->slots);
    for (uint32_t b = 0; b < blocks; b++) s->reach[b] = reachBelow(o->kind, s->blockMinimum[b]);
    o->reachKept = 1;
}

void moveReach(OrderSlots* o, uint32_t distance) {
    PaletteOrderScratch* s = o->s;
    o->kernels->shrinkReach(s->reach, blocksOf(o->slots), reachAbove(o->kind, distance));
}

int selectByReach(OrderSlots* o, uint64_t q, uint32_t* slot) {
    PaletteOrderScratch* s = o->s;
    uint32_t blocks = blocksOf(o->slots), first = o->kernels->leastReach(s->reach, blocks);
    uint32_t* minimum = s->blockMinimum;
    o->minima(s, o->values, first * paletteOrderBlock, blockEnd(o, first), q, minimum + first);
    s->reach[first] = reachBelow(o->kind, minimum[first]);
    uint32_t nearest = minimum[first], within = reachAbove(o->kind, nearest);
    // The blocks within reach, measured in one go (in block order, some could have been
    // left out as the nearest distance came down, but one call is cheaper than many).
    uint32_t count = o->kernels->listReach(s->reach, blocks, within, first, s->visit);
    if (3 * count > blocks) return 0;
    o->kernels->listedMinima[o->kind](s, o->values, o->slots, s->visit, count, q, minimum);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t b = s->visit[i];
        s->reach[b] = reachBelow(o->kind, minimum[b]);
        nearest = minimum[b] < nearest ? minimum[b] : nearest;
    }
    // The nearest entry of least value: the first slot at that distance in the first
    // block whose minimum it is.
    uint32_t tie = minimum[first] == nearest ? first : UINT32_MAX, unused;
    for (uint32_t i = 0; i < count; i++)
        if (minimum[s->visit[i]] == nearest && s->visit[i] < tie) tie = s->visit[i];
    o->pass(s, o->values, tie * paletteOrderBlock, blockEnd(o, tie), q, &unused);
    *slot = firstSlotWithin(o, tie, nearest);
    return 1;
}
