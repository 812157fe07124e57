// Rank 0 through the reach of the blocks: how near to the entry placed last any entry of
// a block can be, kept from earlier measurements. Every palette distance is a metric (the
// selector weights per selector are; for endpoints, the square root of the weighted sum of
// squares is), so a block whose nearest entry lay at r from the previous query lies at
// least r − d from a query d away; encoders step to near entries, so most blocks stay out
// of reach for many placements.
#include "rebuild/order/order_select.h"

#include "rebuild/order/distance_plain.h"

static int rootedKind(int kind) { return kind == paletteColorEndpoints || kind == paletteAlphaEndpoints; }

// The rooted reach of every color endpoint distance, as reachRootBelow gives it, so that
// setting a block's reach takes a load where a root costs tens of cycles; built by counting
// the root up, as it grows with the distance. Alpha endpoint distances, larger, take the root.
enum : uint32_t { tabledRoots = 23315 };
struct ReachRoots {
    uint16_t of[tabledRoots];
};

static constexpr ReachRoots makeReachRoots() {
    ReachRoots t{};
    uint64_t r = 0;
    for (uint64_t d = 0; d < tabledRoots; d++) {
        uint64_t x = d * reachScale * reachScale;
        while ((r + 1) * (r + 1) <= x) r++;
        t.of[d] = (uint16_t)r;
    }
    return t;
}

static constexpr ReachRoots reachRoots = makeReachRoots();
static_assert(reachRoots.of[tabledRoots - 1] < 1u << 16, "the roots fit 16 bits");

static inline uint32_t rootBelow(uint32_t d) { return d < tabledRoots ? reachRoots.of[d] : reachRootBelow(d); }

// A distance as reach, rounded down (a reach no larger than the true one stays a bound)
// or up (a step no shorter than the true one keeps it so). Dead marks stay past every
// distance.
static inline uint32_t reachBelow(int kind, uint32_t d) { return rootedKind(kind) ? rootBelow(d) : d; }

static inline uint32_t reachAbove(int kind, uint32_t d) {
    if (!rootedKind(kind)) return d;
    uint64_t x = (uint64_t)d * reachScale * reachScale, r = rootBelow(d);
    return (uint32_t)(r * r == x ? r : r + 1);
}

void measureReach(OrderSlots* o) {
    PaletteOrderScratch* s = o->s;
    o->kernels->reachOfMinima(s->blockMinimum, blocksOf(o->slots), rootedKind(o->kind), s->reach);
    o->reachKept = 1;
    o->reachStep = 0;
}

void moveReach(OrderSlots* o, uint32_t distance) {
    uint32_t step = reachAbove(o->kind, distance), sum;
    o->reachStep = __builtin_add_overflow(o->reachStep, step, &sum) ? UINT32_MAX : sum;
}

int selectByReach(OrderSlots* o, uint64_t q, uint32_t* slot) {
    PaletteOrderScratch* s = o->s;
    uint32_t blocks = blocksOf(o->slots), first = o->kernels->shrinkReach(s->reach, blocks, o->reachStep);
    o->reachStep = 0;
    uint32_t* minimum = s->blockMinimum;
    o->minima(s, o->values, first * paletteOrderBlock, blockEnd(o, first), q, minimum + first);
    s->reach[first] = reachBelow(o->kind, minimum[first]);
    uint32_t nearest = minimum[first], within = reachAbove(o->kind, nearest);
    // The blocks within reach, measured in one go (in block order, some could have been
    // left out as the nearest distance came down, but one call is cheaper than many).
    uint32_t count = o->kernels->listReach(s->reach, blocks, within, first, s->visit);
    if (3 * count > blocks) return 0;
    if (count) o->kernels->listedMinima[o->kind](s, o->values, o->slots, s->visit, count, q, minimum);
    // The nearest entry of least value: the first slot at that distance in the first block
    // whose minimum it is, kept as the reach is set (the kind is read once, as the stores
    // to the reach could otherwise alias it).
    const int kind = o->kind;
    const uint32_t* listed = s->visit;
    uint32_t* reach = s->reach;
    uint32_t tie = first;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t b = listed[i], m = minimum[b];
        reach[b] = reachBelow(kind, m);
        int nearer = m < nearest || (m == nearest && b < tie);
        nearest = nearer ? m : nearest;
        tie = nearer ? b : tie;
    }
    *slot = firstSlotAt(o, tie, q, nearest);
    return 1;
}
