// Palette order recovery. Every placement measures all remaining entries against the
// entry placed before, in one pass that the compiler vectorises (word-level forms of the
// palette distance, a minimum per block of 64 entries). For the small ranks that encoders
// leave, the block minima bound the distance of the wanted entry, so only the few entries
// at or below that bound are ranked; other ranks fall back to a selection over all keys.
#include "rebuild/palette_order.h"

#include <algorithm>

#include "crn/static_tables.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PALETTE_ORDER_AVX2 1
#define ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define PALETTE_ORDER_AVX2 0
#define ALWAYS_INLINE inline
#endif

enum : uint32_t { smallRankLimit = 32 };

// Color endpoints: two RGB565 colors, green weighted 1, red and blue 4.
static ALWAYS_INLINE uint32_t colorEndpointDistance(uint32_t a, uint32_t p) {
    uint32_t r0 = ((a >> 11) & 31) - ((p >> 11) & 31), g0 = ((a >> 5) & 63) - ((p >> 5) & 63);
    uint32_t b0 = (a & 31) - (p & 31), r1 = ((a >> 27) & 31) - ((p >> 27) & 31);
    uint32_t g1 = ((a >> 21) & 63) - ((p >> 21) & 63), b1 = ((a >> 16) & 31) - ((p >> 16) & 31);
    return g0 * g0 + g1 * g1 + 4 * (r0 * r0 + b0 * b0 + r1 * r1 + b1 * b1);
}

// Color selectors: the weights 0, 5, 14, 10 of each 2-bit XOR, summed without lookups.
// Each nibble of the XOR is split into two fields of one selector each; a field g with
// bits b1 b0 weighs 14·b1 − 9·(b1·b0) + 5·b0, which stays below 16 at every step.
static ALWAYS_INLINE uint32_t selectorNibbleWeights(uint32_t fields) {
    uint32_t low = fields & 0x11111111u, high = (fields >> 1) & 0x11111111u;
    return high * 14 - (low & high) * 9 + low * 5;
}

static ALWAYS_INLINE uint32_t colorSelectorDistanceOf(uint32_t a, uint32_t p) {
    uint32_t x = a ^ p;
    uint32_t even = selectorNibbleWeights(x & 0x33333333u);
    uint32_t odd = selectorNibbleWeights((x >> 2) & 0x33333333u);
    uint32_t bytes = (even & 0x0F0F0F0Fu) + ((even >> 4) & 0x0F0F0F0Fu) + (odd & 0x0F0F0F0Fu) +
                     ((odd >> 4) & 0x0F0F0F0Fu);
    return (bytes * 0x01010101u) >> 24;
}

static ALWAYS_INLINE uint32_t alphaEndpointDistance(uint32_t a, uint32_t p) {
    uint32_t d0 = (a & 255) - (p & 255), d1 = ((a >> 8) & 255) - ((p >> 8) & 255);
    return d0 * d0 + d1 * d1;
}

// Alpha selectors: the weights 0, 2, 3, 3, 5, 5, 4, 4 of each 3-bit XOR. A field with bits
// b2 b1 b0 weighs 3 when only b1 (and maybe b0) is set, 2 for b0 alone, 5 for b2 without
// b1 and 4 for b2 with b1; the four cases are disjoint, so the weights are formed in place.
static ALWAYS_INLINE uint32_t alphaSelectorDistanceOf(uint64_t a, uint64_t p) {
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

// Distances of entries [0, n) to prev and the minimum of each block of 64.
template <int kind>
static ALWAYS_INLINE void distancePass(const uint32_t* packed, const uint64_t* values, uint32_t n,
                                       uint64_t prev, uint32_t* distances, uint32_t* blockMinimum) {
    uint32_t p = (uint32_t)prev;
    for (uint32_t start = 0; start < n; start += paletteOrderBlock) {
        uint32_t end = n - start < paletteOrderBlock ? n : start + paletteOrderBlock;
        uint32_t minimum = UINT32_MAX;
        for (uint32_t j = start; j < end; j++) {
            uint32_t d;
            if (kind == paletteColorEndpoints) d = colorEndpointDistance(packed[j], p);
            else if (kind == paletteColorSelectors) d = colorSelectorDistanceOf(packed[j], p);
            else if (kind == paletteAlphaEndpoints) d = alphaEndpointDistance(packed[j], p);
            else d = alphaSelectorDistanceOf(values[j], prev);
            distances[j] = d;
            minimum = d < minimum ? d : minimum;
        }
        blockMinimum[start / paletteOrderBlock] = minimum;
    }
}

typedef void DistancePassFn(const uint32_t*, const uint64_t*, uint32_t, uint64_t, uint32_t*,
                            uint32_t*);

template <int kind>
static void distancePassPlain(const uint32_t* packed, const uint64_t* values, uint32_t n,
                              uint64_t prev, uint32_t* distances, uint32_t* blockMinimum) {
    distancePass<kind>(packed, values, n, prev, distances, blockMinimum);
}

#if PALETTE_ORDER_AVX2
template <int kind>
__attribute__((target("avx2"))) static void distancePassAvx2(const uint32_t* packed,
                                                             const uint64_t* values, uint32_t n,
                                                             uint64_t prev, uint32_t* distances,
                                                             uint32_t* blockMinimum) {
    distancePass<kind>(packed, values, n, prev, distances, blockMinimum);
}
#endif

static DistancePassFn* distancePassFor(int kind) {
#if PALETTE_ORDER_AVX2
    static const int avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        switch (kind) {
        case paletteColorEndpoints: return distancePassAvx2<paletteColorEndpoints>;
        case paletteColorSelectors: return distancePassAvx2<paletteColorSelectors>;
        case paletteAlphaEndpoints: return distancePassAvx2<paletteAlphaEndpoints>;
        default: return distancePassAvx2<paletteAlphaSelectors>;
        }
    }
#endif
    switch (kind) {
    case paletteColorEndpoints: return distancePassPlain<paletteColorEndpoints>;
    case paletteColorSelectors: return distancePassPlain<paletteColorSelectors>;
    case paletteAlphaEndpoints: return distancePassPlain<paletteAlphaEndpoints>;
    default: return distancePassPlain<paletteAlphaSelectors>;
    }
}

void paletteDistances(int kind, const uint64_t* values, uint32_t n, uint64_t prev,
                      uint32_t* distances) {
    DistancePassFn* pass = distancePassFor(kind);
    uint32_t packed[paletteOrderBlock], minimum[1];
    for (uint32_t start = 0; start < n; start += paletteOrderBlock) {
        uint32_t m = n - start < paletteOrderBlock ? n - start : (uint32_t)paletteOrderBlock;
        for (uint32_t j = 0; j < m; j++) packed[j] = (uint32_t)values[start + j];
        pass(packed, values + start, m, prev, distances + start, minimum);
    }
}

static unsigned valueBits(int kind) {
    return kind == paletteAlphaEndpoints ? 16 : kind == paletteAlphaSelectors ? 48 : 32;
}

// The position of the entry at rank r when r is small: the (r + 1)-th smallest block
// minimum T bounds its distance (r + 1 entries lie at or below T), so it is ranked among
// the entries at or below T only. 0 when that shortcut does not apply.
static int selectNearRank(PaletteOrderScratch* s, const uint64_t* values, uint32_t left,
                          uint32_t rank, unsigned bits, uint32_t* index) {
    uint32_t blocks = (left + paletteOrderBlock - 1) / paletteOrderBlock;
    if (rank >= smallRankLimit || rank >= blocks) return 0;

    uint32_t smallest[smallRankLimit];
    uint32_t kept = 0;
    for (uint32_t b = 0; b < blocks; b++) {
        uint32_t m = s->blockMinimum[b];
        if (kept == rank + 1) {
            if (m >= smallest[rank]) continue;
        } else {
            kept++;
        }
        uint32_t i = kept - 1;
        for (; i > 0 && smallest[i - 1] > m; i--) smallest[i] = smallest[i - 1];
        smallest[i] = m;
    }
    uint32_t bound = smallest[rank];

    uint32_t found = 0;
    for (uint32_t b = 0; b < blocks; b++) {
        if (s->blockMinimum[b] > bound) continue;
        uint32_t start = b * paletteOrderBlock;
        uint32_t end = left - start < paletteOrderBlock ? left : start + paletteOrderBlock;
        for (uint32_t j = start; j < end; j++) {
            if (s->distances[j] > bound) continue;
            if (found == paletteOrderNearCapacity) return 0;
            s->nearest[found].key = (uint64_t)s->distances[j] << bits | values[j];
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

// Any rank: a selection over the keys of all remaining entries.
static uint32_t selectAnyRank(PaletteOrderScratch* s, const uint64_t* values, uint32_t left,
                              uint32_t rank, unsigned bits) {
    uint64_t* keys = s->keys;
    for (uint32_t j = 0; j < left; j++) keys[j] = (uint64_t)s->distances[j] << bits | values[j];
    std::nth_element(keys, keys + rank, keys + left);
    uint64_t value = keys[rank] & ((1ull << bits) - 1);
    uint32_t j = 0;
    while (values[j] != value) j++;
    return j;
}

int recoverPaletteOrder(int kind, uint64_t* remaining, uint32_t count, ByteCursor* ranks,
                        PaletteOrderScratch* scratch, uint64_t* ordered) {
    DistancePassFn* pass = distancePassFor(kind);
    unsigned bits = valueBits(kind);
    uint32_t* packed = scratch->packed;
    for (uint32_t j = 0; j < count; j++) packed[j] = (uint32_t)remaining[j];

    uint32_t left = count;
    uint64_t prev = 0;
    for (uint32_t k = 0; k < count; k++) {
        uint32_t rank = readVarint(ranks);
        if (ranks->error || rank >= left) return 0;
        uint32_t index = 0;
        if (left > 1) {
            pass(packed, remaining, left, prev, scratch->distances, scratch->blockMinimum);
            if (!selectNearRank(scratch, remaining, left, rank, bits, &index))
                index = selectAnyRank(scratch, remaining, left, rank, bits);
        }
        uint64_t entry = remaining[index];
        ordered[k] = entry;
        left--;
        remaining[index] = remaining[left];
        packed[index] = packed[left];
        prev = entry;
    }
    return 1;
}
