// Word-level forms of the palette distance, one entry at a time, and the plain pass over
// slots built from them, which the vector passes also take for the last entries.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "crn/static_tables.h"
#include "rebuild/palette_order.h"

#if defined(__GNUC__) || defined(__clang__)
#define ORDER_INLINE inline __attribute__((always_inline))
#else
#define ORDER_INLINE inline
#endif

// Color endpoints: two RGB565 colors, green weighted 1, red and blue 4.
static ORDER_INLINE uint32_t colorEndpointDistance(uint32_t a, uint32_t p) {
    uint32_t r0 = ((a >> 11) & 31) - ((p >> 11) & 31), g0 = ((a >> 5) & 63) - ((p >> 5) & 63);
    uint32_t b0 = (a & 31) - (p & 31), r1 = ((a >> 27) & 31) - ((p >> 27) & 31);
    uint32_t g1 = ((a >> 21) & 63) - ((p >> 21) & 63), b1 = ((a >> 16) & 31) - ((p >> 16) & 31);
    return g0 * g0 + g1 * g1 + 4 * (r0 * r0 + b0 * b0 + r1 * r1 + b1 * b1);
}

// Color selectors: the weights 0, 5, 14, 10 of each 2-bit XOR, summed without lookups.
// Each nibble of the XOR is split into two fields of one selector each; a field g with
// bits b1 b0 weighs 14·b1 − 9·(b1·b0) + 5·b0, which stays below 16 at every step.
static ORDER_INLINE uint32_t selectorNibbleWeights(uint32_t fields) {
    uint32_t low = fields & 0x11111111u, high = (fields >> 1) & 0x11111111u;
    return high * 14 - (low & high) * 9 + low * 5;
}

static ORDER_INLINE uint32_t colorSelectorDistanceOf(uint32_t a, uint32_t p) {
    uint32_t x = a ^ p;
    uint32_t even = selectorNibbleWeights(x & 0x33333333u);
    uint32_t odd = selectorNibbleWeights((x >> 2) & 0x33333333u);
    uint32_t bytes = (even & 0x0F0F0F0Fu) + ((even >> 4) & 0x0F0F0F0Fu) + (odd & 0x0F0F0F0Fu) +
                     ((odd >> 4) & 0x0F0F0F0Fu);
    return (bytes * 0x01010101u) >> 24;
}

static ORDER_INLINE uint32_t alphaEndpointDistance(uint32_t a, uint32_t p) {
    uint32_t d0 = (a & 255) - (p & 255), d1 = ((a >> 8) & 255) - ((p >> 8) & 255);
    return d0 * d0 + d1 * d1;
}

// Alpha selectors: the weights 0, 2, 3, 3, 5, 5, 4, 4 of each 3-bit XOR. A field with bits
// b2 b1 b0 weighs 3 when only b1 (and maybe b0) is set, 2 for b0 alone, 5 for b2 without
// b1 and 4 for b2 with b1; the four cases are disjoint, so the weights are formed in place.
static ORDER_INLINE uint32_t alphaSelectorDistanceOf(uint64_t a, uint64_t p) {
    const uint64_t fieldBit = 0x249249249249ull;           // bit 0 of each of 16 fields
    const uint64_t pairMask = 0x1C71C71C71C7ull;           // low 3 bits of 6-bit fields
    const uint64_t quadMask = 0x03F03F03F03Full;           // low 6 bits of 12-bit fields
    uint64_t x = a ^ p;
    uint64_t b0 = x & fieldBit, b1 = (x >> 1) & fieldBit, b2 = (x >> 2) & fieldBit;
    uint64_t weights = 3 * (b1 & ~b2) + 2 * (b0 & ~b1 & ~b2) + 4 * b2 + (b2 & ~b1);
    uint64_t pairs = (weights & pairMask) + ((weights >> 3) & pairMask);
    uint64_t quads = (pairs & quadMask) + ((pairs >> 6) & quadMask);
    return (uint32_t)((quads + (quads >> 12) + (quads >> 24) + (quads >> 36)) & 0xFFF);
}

// Bit b of every 3-bit selector of an alpha selector value, as a 16-bit plane: every third
// bit, then the kept bits gathered in ever wider steps.
static inline uint16_t selectorPlane(uint64_t v, unsigned b) {
    uint64_t x = (v >> b) & 0x249249249249ull;
    x = (x | x >> 2) & 0x0C30C30C30C3ull;
    x = (x | x >> 4) & 0x00F00F00F00Full;
    x = (x | x >> 8) & 0x0000FF0000FFull;
    return (uint16_t)(x | x >> 16);
}

// Whether a kind's dead marks are 16 bits, as the widest of its passes forms its distances
// in 16-bit lanes; passes in 32-bit lanes widen them.
static constexpr bool narrowLanes(int kind) {
    return kind != paletteAlphaEndpoints;
}

// Distances of a kind shifted right by this fit a byte, capped at 254 (the few color
// endpoint distances past 254 << 6 share the last); 255 marks dead slots, whose all-ones
// marks set the top bit of their lane, which no live distance reaches. Selector distances
// fit unshifted.
static constexpr unsigned coarseShift(int kind) {
    return kind == paletteColorEndpoints ? 6 : kind == paletteAlphaEndpoints ? 9 : 0;
}

enum : uint32_t { largestCoarse = 254 };

static constexpr unsigned deadBit(int kind) { return narrowLanes(kind) ? 15 : 31; }

static ORDER_INLINE uint8_t coarseDistance(int kind, uint32_t d) {
    uint32_t c = d >> coarseShift(kind);
    return (uint8_t)((c < largestCoarse ? c : largestCoarse) + (d >> deadBit(kind) & 1));
}

// The plain distance of one entry to prev.
template <int kind>
static ORDER_INLINE uint32_t entryDistance(uint64_t v, uint64_t prev) {
    if (kind == paletteColorEndpoints) return colorEndpointDistance((uint32_t)v, (uint32_t)prev);
    if (kind == paletteColorSelectors) return colorSelectorDistanceOf((uint32_t)v, (uint32_t)prev);
    if (kind == paletteAlphaEndpoints) return alphaEndpointDistance((uint32_t)v, (uint32_t)prev);
    return alphaSelectorDistanceOf(v, prev);
}

// What a storing pass keeps of each slot besides its coarse distance: its distance in 32
// bits, in 16 bits (color endpoints, into the narrow distances), or nothing more.
enum DistanceKeep { keepWide, keepNarrow, keepCoarse };

// Distances of slots [start, end) to prev, dead slots marked past every live one (stored
// by slot when store is set, as keep says), and the minimum of each block of 64 from start on.
template <int kind, bool store, int keep = keepWide>
static ORDER_INLINE void distancePass(PaletteOrderScratch* s, const uint64_t* values, uint32_t start,
                                      uint32_t end, uint64_t prev, uint32_t* blockMinimum) {
    for (uint32_t from = start; from < end; from += paletteOrderBlock) {
        uint32_t to = end - from < paletteOrderBlock ? end : from + paletteOrderBlock;
        uint32_t minimum = UINT32_MAX;
        for (uint32_t j = from; j < to; j++) {
            uint32_t d = entryDistance<kind>(values[j], prev);
            d |= narrowLanes(kind) ? s->dead16[j] : s->dead32[j];
            if (store) {
                if (keep == keepWide) s->distances[j] = d;
                if (keep == keepNarrow) s->narrowDistances[j] = (uint16_t)d;
                s->coarse[j] = coarseDistance(kind, d);
            }
            minimum = d < minimum ? d : minimum;
        }
        blockMinimum[(from - start) / paletteOrderBlock] = minimum;
    }
}

template <int kind>
static inline uint32_t firstWithinPlain(const PaletteOrderScratch* s, const uint64_t* values, uint32_t start,
                                        uint32_t end, uint64_t prev, uint32_t bound) {
    for (uint32_t j = start; j < end; j++) {
        uint32_t d = entryDistance<kind>(values[j], prev) | (narrowLanes(kind) ? s->dead16[j] : s->dead32[j]);
        if (d <= bound) return j;
    }
    return end;
}

// Set bits of a mask, in place: built for any x86-64, the builtin would be a library call.
static inline uint32_t bitCount(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (uint32_t)((x * 0x0101010101010101ull) >> 56);
}

static inline uint32_t countAtMost(const uint8_t* coarse, uint32_t n, uint32_t c) {
    uint32_t count = 0;
    for (uint32_t j = 0; j < n; j++) count += coarse[j] <= c;
    return count;
}

static inline uint32_t countEqual(const uint8_t* coarse, uint32_t n, uint32_t c) {
    uint32_t count = 0;
    for (uint32_t j = 0; j < n; j++) count += coarse[j] == c;
    return count;
}

static inline uint64_t coarseEqual(const uint8_t* coarse, uint32_t n, uint32_t c) {
    uint64_t mask = 0;
    for (uint32_t j = 0; j < n; j++) mask |= (uint64_t)(coarse[j] == c) << j;
    return mask;
}

// Set bit nth (counting from 0) of m, from the lowest or from the highest; m has more.
static inline uint32_t nthSetBit(uint64_t m, uint32_t nth) {
    for (; nth; nth--) m &= m - 1;
    return (uint32_t)__builtin_ctzll(m);
}

static inline uint32_t nthSetBitFromTop(uint64_t m, uint32_t nth) {
    for (; nth; nth--) m &= ~(1ull << (63 - __builtin_clzll(m)));
    return 63 - (uint32_t)__builtin_clzll(m);
}

// The slot of the (nth + 1)-th slot of [0, n) at coarse distance c, counted from the first
// slot or from the last; there are more than nth.
static inline uint32_t nthEqualFrom(const uint8_t* coarse, uint32_t n, uint32_t c, uint32_t nth, bool fromEnd) {
    if (!fromEnd) {
        for (uint32_t j = 0;; j++)
            if (coarse[j] == c && nth-- == 0) return j;
    }
    for (uint32_t j = n;;)
        if (coarse[--j] == c && nth-- == 0) return j;
}

// The same 64 slots a step from the nearer end: Steps::equal gives the bits of the 64 slots
// from a place that are at c, Steps::count the bits set of a mask; the slots short of a
// whole step by the plain form.
template <typename Steps>
static ORDER_INLINE uint32_t nthEqualInSteps(const uint8_t* coarse, uint32_t n, uint32_t c, uint32_t nth,
                                             uint32_t total) {
    uint32_t j = 0;
    if (2 * nth < total) {
        for (; j + 64 <= n; j += 64) {
            uint64_t m = Steps::equal(coarse + j, c);
            uint32_t found = Steps::count(m);
            if (nth < found) return j + nthSetBit(m, nth);
            nth -= found;
        }
        return j + nthEqualFrom(coarse + j, n - j, c, nth, false);
    }
    nth = total - 1 - nth;
    for (j = n; j >= 64; j -= 64) {
        uint64_t m = Steps::equal(coarse + j - 64, c);
        uint32_t found = Steps::count(m);
        if (nth < found) return j - 64 + nthSetBitFromTop(m, nth);
        nth -= found;
    }
    return nthEqualFrom(coarse, j, c, nth, true);
}

// The slot of the (nth + 1)-th of the total slots of [0, n) at coarse distance c, in slot
// order, counted from the nearer end.
static inline uint32_t nthEqual(const uint8_t* coarse, uint32_t n, uint32_t c, uint32_t nth, uint32_t total) {
    return 2 * nth < total ? nthEqualFrom(coarse, n, c, nth, false) : nthEqualFrom(coarse, n, c, total - 1 - nth, true);
}

// Keys of the distance order: the distance above the slot number, as slots are in value
// order.
enum : unsigned { slotBits = 13 };

static inline uint32_t slotKey(uint32_t distance, uint32_t slot) { return distance << slotBits | slot; }

static inline uint32_t collectEqual(const uint8_t* coarse, uint32_t n, uint32_t c, uint16_t* slots) {
    uint32_t found = 0;
    for (uint32_t j = 0; j < n; j++)
        if (coarse[j] == c) slots[found++] = (uint16_t)j;
    return found;
}

static inline uint32_t keyAtRank(uint32_t* keys, uint32_t n, uint32_t rank) {
    std::nth_element(keys, keys + rank, keys + n);
    return keys[rank];
}

// One bit per distance in [0, n) from low to high: d − low wraps above the span below low.
static inline uint64_t distancesWithin(const uint32_t* distances, uint32_t n, uint32_t low, uint32_t high) {
    uint64_t mask = 0;
    for (uint32_t j = 0; j < n; j++) mask |= (uint64_t)(distances[j] - low <= high - low) << j;
    return mask;
}

static inline uint32_t leastReach(const uint32_t* reach, uint32_t blocks) {
    uint32_t least = 0;
    for (uint32_t b = 1; b < blocks; b++) least = reach[b] < reach[least] ? b : least;
    return least;
}

static inline uint32_t shrinkReach(uint32_t* reach, uint32_t blocks, uint32_t step) {
    for (uint32_t b = 0; b < blocks; b++) reach[b] = reach[b] > step ? reach[b] - step : 0;
    return leastReach(reach, blocks);
}

static inline uint32_t listReach(const uint32_t* reach, uint32_t blocks, uint32_t within, uint32_t skip,
                                 uint32_t* list) {
    uint32_t count = 0;
    for (uint32_t b = 0; b < blocks; b++) {
        list[count] = b;
        count += reach[b] <= within && b != skip;
    }
    return count;
}

// Endpoint reach is 256 times the square root of a distance, rounded down: exact for every
// scaled distance below 2^50 (a dead mark's is 2^48), as the value converts exactly and the
// rounded root of an x below (k + 1)² stays below k + 1, the gap 1 / (2k + 2) being more
// than half a unit in the last place.
enum : unsigned { reachScale = 256 };

static inline uint32_t reachRootBelow(uint32_t d) {
    return (uint32_t)std::sqrt((double)d * (reachScale * reachScale));
}

// The reach of blocks [0, blocks) from their minima: the minima themselves, or rooted.
static inline void reachOfMinima(const uint32_t* minimum, uint32_t blocks, int rooted, uint32_t* reach) {
    for (uint32_t b = 0; b < blocks; b++) reach[b] = rooted ? reachRootBelow(minimum[b]) : minimum[b];
}
