// Palette order recovery. Every placement measures all remaining entries against the
// entry placed before, in one vector pass (word-level forms of the palette distance, a
// minimum per block of 64 entries). For the small ranks that encoders leave, the pass
// keeps only the block minima: they bound the distance of the wanted entry, so only the
// few blocks within that bound are measured in full and their entries ranked; other
// ranks store every distance and fall back to a selection over all keys.
#include "rebuild/palette_order.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "crn/static_tables.h"
#include "rebuild/palette_coding.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PALETTE_ORDER_AVX2 1
#define ALWAYS_INLINE inline __attribute__((always_inline))
#include <immintrin.h>
#else
#define PALETTE_ORDER_AVX2 0
#define ALWAYS_INLINE inline
#endif

enum : uint32_t { boundedMinimumEntries = 2048 };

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

// Distances of entries [0, n) to prev (stored when store is set) and the minimum of each
// block of 64.
template <int kind, bool store>
static ALWAYS_INLINE void distancePass(const uint32_t* packed, const uint64_t* values, uint32_t n,
                                       uint64_t prev, uint32_t* distances, uint32_t* blockMinimum) {
    uint32_t p = (uint32_t)prev;
    for (uint32_t start = 0; start < n; start += paletteOrderBlock) {
        uint32_t end = n - start < paletteOrderBlock ? n : start + paletteOrderBlock;
        uint32_t minimum = UINT32_MAX;
        for (uint32_t j = start; j < end; j++) {
            uint32_t d;
            if (kind == paletteColorEndpoints) d = colorEndpointDistance(packed[j], p);
            else if (kind == paletteColorSelectors) d = colorSelectorDistanceOf((uint32_t)values[j], p);
            else if (kind == paletteAlphaEndpoints) d = alphaEndpointDistance(packed[j], p);
            else d = alphaSelectorDistanceOf(values[j], prev);
            if (store) distances[j] = d;
            minimum = d < minimum ? d : minimum;
        }
        blockMinimum[start / paletteOrderBlock] = minimum;
    }
}

// A pass over slots [0, n) from these forms of the entries: packed copies, or the grouped
// form of the kind (bit planes, nibbles) from the group of the first slot. Without a store
// only the block minima are written.
typedef void DistancePassFn(const uint32_t* packed, const void* groups, const uint64_t* values,
                            uint32_t n, uint64_t prev, uint32_t* distances, uint32_t* blockMinimum);

// Bit b of every 3-bit selector of an alpha selector value, as a 16-bit plane: every third
// bit, then the kept bits gathered in ever wider steps.
static uint16_t selectorPlane(uint64_t v, unsigned b) {
    uint64_t x = (v >> b) & 0x249249249249ull;
    x = (x | x >> 2) & 0x0C30C30C30C3ull;
    x = (x | x >> 4) & 0x00F00F00F00Full;
    x = (x | x >> 8) & 0x0000FF0000FFull;
    return (uint16_t)(x | x >> 16);
}

// Where the group that holds slot starts in the planes and in the nibbles.
static uint32_t planeGroupOf(uint32_t slot) {
    return slot / paletteOrderPlaneGroup * 3 * paletteOrderPlaneGroup;
}

static uint32_t nibbleGroupOf(uint32_t slot) {
    return slot / paletteOrderNibbleGroup * 2 * paletteOrderNibbleGroup;
}

// The grouped form of a kind from the group that holds slot on.
static const void* groupsAt(const PaletteOrderScratch* s, int kind, uint32_t slot) {
    if (kind == paletteAlphaSelectors) return s->planes + planeGroupOf(slot);
    if (kind == paletteColorSelectors) return s->nibbles + nibbleGroupOf(slot);
    return nullptr;
}

// Stores entry v in slot of the form that kind's passes read.
static void setSlotForm(PaletteOrderScratch* s, int kind, uint32_t slot, uint64_t v) {
    if (kind == paletteAlphaSelectors) {
        uint16_t* at = s->planes + planeGroupOf(slot) + slot % paletteOrderPlaneGroup;
        for (unsigned b = 0; b < 3; b++) at[b * paletteOrderPlaneGroup] = selectorPlane(v, b);
    } else if (kind == paletteColorSelectors) {
        uint32_t* at = s->nibbles + nibbleGroupOf(slot) + slot % paletteOrderNibbleGroup;
        at[0] = (uint32_t)v & 0x0F0F0F0Fu;
        at[paletteOrderNibbleGroup] = (uint32_t)(v >> 4) & 0x0F0F0F0Fu;
    } else {
        s->packed[slot] = (uint32_t)v;
    }
}

template <int kind, bool store>
static void distancePassPlain(const uint32_t* packed, const void*, const uint64_t* values, uint32_t n,
                              uint64_t prev, uint32_t* distances, uint32_t* blockMinimum) {
    distancePass<kind, store>(packed, values, n, prev, distances, blockMinimum);
}

#if PALETTE_ORDER_AVX2
__attribute__((target("avx2"))) static inline uint32_t horizontalMinimumAvx2(__m256i v) {
    __m128i m = _mm_min_epu32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0xB1));
    return (uint32_t)_mm_cvtsi128_si32(m);
}

// The endpoint kinds in 16-bit lanes: the two colors (or the two alpha endpoints) of an
// entry are adjacent lanes, so one multiply-add squares and sums a field of both.
template <int kind>
__attribute__((target("avx2"))) static inline __m256i endpointDistancesAvx2(__m256i x, __m256i p) {
    if (kind == paletteColorEndpoints) {
        const __m256i five = _mm256_set1_epi16(31), six = _mm256_set1_epi16(63);
        __m256i dr = _mm256_sub_epi16(_mm256_srli_epi16(x, 11), _mm256_srli_epi16(p, 11));
        __m256i dg = _mm256_sub_epi16(_mm256_and_si256(_mm256_srli_epi16(x, 5), six),
                                      _mm256_and_si256(_mm256_srli_epi16(p, 5), six));
        __m256i db = _mm256_sub_epi16(_mm256_and_si256(x, five), _mm256_and_si256(p, five));
        dr = _mm256_slli_epi16(dr, 1);   // weight 4 = 2 squared
        db = _mm256_slli_epi16(db, 1);
        return _mm256_add_epi32(_mm256_madd_epi16(dg, dg),
                                _mm256_add_epi32(_mm256_madd_epi16(dr, dr), _mm256_madd_epi16(db, db)));
    }
    // Alpha endpoints: bytes 0 and 1 into the two 16-bit lanes.
    const __m256i low = _mm256_set1_epi32(0xFF), high = _mm256_set1_epi32(0xFF00);
    __m256i a = _mm256_or_si256(_mm256_and_si256(x, low), _mm256_slli_epi32(_mm256_and_si256(x, high), 8));
    __m256i d = _mm256_sub_epi16(a, p);
    return _mm256_madd_epi16(d, d);
}

// A byte shuffle of both nibbles of every byte with a 16-entry table, summed per byte.
__attribute__((target("avx2"))) static inline __m256i nibbleLookupAvx2(__m256i x, __m256i table) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    __m256i lo = _mm256_shuffle_epi8(table, _mm256_and_si256(x, low));
    __m256i hi = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low));
    return _mm256_add_epi8(lo, hi);
}

// The forms of prev that a step of each kind compares against.
template <int kind>
__attribute__((target("avx2"))) static inline void prevFormsAvx2(uint64_t prev, __m256i* p) {
    uint32_t q = (uint32_t)prev;
    if (kind == paletteColorEndpoints) {
        p[0] = _mm256_set1_epi32((int)q);
    } else if (kind == paletteAlphaEndpoints) {
        p[0] = _mm256_set1_epi32((int)((q & 0xFF) | (q & 0xFF00) << 8));
    } else if (kind == paletteColorSelectors) {
        p[0] = _mm256_set1_epi32((int)(q & 0x0F0F0F0Fu));
        p[1] = _mm256_set1_epi32((int)((q >> 4) & 0x0F0F0F0Fu));
    } else {
        for (unsigned b = 0; b < 3; b++) p[b] = _mm256_set1_epi16((short)selectorPlane(prev, b));
    }
}

// Entries per step of a kind: alpha selector distances are formed in 16-bit lanes, the
// others in 32-bit lanes.
template <int kind>
static constexpr uint32_t stepWidth() {
    return kind == paletteAlphaSelectors ? 16 : 8;
}

// The distances of the step of entries from slot j on (a multiple of the step width).
// Color selectors: one byte shuffle as a 16-entry table gives the weight of the two
// selectors of a nibble. Alpha selectors: with b0, b1, b2 the bits of a selector's XOR,
// its weight is 2·(b0|b1|b2) + 2·b2 + (b1^b2), so a distance is a weighted sum of three
// popcounts of the bit planes, taken per nibble by byte shuffles.
template <int kind>
__attribute__((target("avx2"))) static inline __m256i stepDistancesAvx2(
    const uint32_t* packed, const void* groups, uint32_t j, const __m256i* p) {
    if (kind == paletteColorEndpoints || kind == paletteAlphaEndpoints)
        return endpointDistancesAvx2<kind>(_mm256_loadu_si256((const __m256i*)(packed + j)), p[0]);
    const __m256i onesBytes = _mm256_set1_epi8(1);
    if (kind == paletteColorSelectors) {
        const __m256i table = _mm256_setr_epi8(0, 5, 14, 10, 5, 10, 19, 15, 14, 19, 28, 24, 10, 15, 24, 20,
                                               0, 5, 14, 10, 5, 10, 19, 15, 14, 19, 28, 24, 10, 15, 24, 20);
        const __m256i* group = (const __m256i*)((const uint32_t*)groups + j * 2);
        __m256i lo = _mm256_shuffle_epi8(table, _mm256_xor_si256(_mm256_loadu_si256(group), p[0]));
        __m256i hi = _mm256_shuffle_epi8(table, _mm256_xor_si256(_mm256_loadu_si256(group + 1), p[1]));
        return _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_add_epi8(lo, hi), onesBytes),
                                 _mm256_set1_epi16(1));
    }
    const __m256i once = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                          0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i twice = _mm256_add_epi8(once, once);
    const __m256i* group = (const __m256i*)((const uint16_t*)groups + j * 3);
    __m256i x0 = _mm256_xor_si256(_mm256_loadu_si256(group), p[0]);
    __m256i x1 = _mm256_xor_si256(_mm256_loadu_si256(group + 1), p[1]);
    __m256i x2 = _mm256_xor_si256(_mm256_loadu_si256(group + 2), p[2]);
    __m256i any = _mm256_or_si256(_mm256_or_si256(x0, x1), x2);
    __m256i doubled = _mm256_add_epi8(nibbleLookupAvx2(any, twice), nibbleLookupAvx2(x2, twice));
    __m256i bytes = _mm256_add_epi8(doubled, nibbleLookupAvx2(_mm256_xor_si256(x1, x2), once));
    return _mm256_maddubs_epi16(bytes, onesBytes);
}

template <int kind>
__attribute__((target("avx2"))) static inline void storeStepAvx2(uint32_t* distances, __m256i d) {
    if (stepWidth<kind>() == 8) {
        _mm256_storeu_si256((__m256i*)distances, d);
        return;
    }
    _mm256_storeu_si256((__m256i*)distances, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(d)));
    _mm256_storeu_si256((__m256i*)(distances + 8), _mm256_cvtepu16_epi32(_mm256_extracti128_si256(d, 1)));
}

template <int kind>
__attribute__((target("avx2"))) static inline __m256i stepMinimumAvx2(__m256i a, __m256i b) {
    return stepWidth<kind>() == 8 ? _mm256_min_epu32(a, b) : _mm256_min_epu16(a, b);
}

// The smallest lane. Alpha endpoint distances need 32 bits; the other kinds' fit in 16,
// so their lanes are packed and reduced in one step.
template <int kind>
__attribute__((target("avx2"))) static inline uint32_t stepLaneMinimumAvx2(__m256i v) {
    if (kind == paletteAlphaEndpoints) return horizontalMinimumAvx2(v);
    __m128i low = _mm256_castsi256_si128(v), high = _mm256_extracti128_si256(v, 1);
    __m128i m = stepWidth<kind>() == 8 ? _mm_packus_epi32(low, high) : _mm_min_epu16(low, high);
    return (uint32_t)_mm_cvtsi128_si32(_mm_minpos_epu16(m)) & 0xFFFF;
}

// The vector pass of every kind: full blocks in unrolled steps, the last block in steps
// and then the plain form for what is left.
template <int kind, bool store>
__attribute__((target("avx2"))) static void vectorPassAvx2(const uint32_t* packed, const void* groups,
                                                           const uint64_t* values, uint32_t n, uint64_t prev,
                                                           uint32_t* distances, uint32_t* blockMinimum) {
    const uint32_t width = stepWidth<kind>();
    __m256i p[3];
    prevFormsAvx2<kind>(prev, p);
    uint32_t start = 0;
    for (; start + paletteOrderBlock <= n; start += paletteOrderBlock) {
        __m256i minimum = stepDistancesAvx2<kind>(packed, groups, start, p);
        if (store) storeStepAvx2<kind>(distances + start, minimum);
#pragma GCC unroll 8
        for (uint32_t j = start + width; j < start + paletteOrderBlock; j += width) {
            __m256i d = stepDistancesAvx2<kind>(packed, groups, j, p);
            if (store) storeStepAvx2<kind>(distances + j, d);
            minimum = stepMinimumAvx2<kind>(minimum, d);
        }
        blockMinimum[start / paletteOrderBlock] = stepLaneMinimumAvx2<kind>(minimum);
    }
    if (start == n) return;
    uint32_t j = start, m = UINT32_MAX;
    if (j + width <= n) {
        __m256i minimum = stepDistancesAvx2<kind>(packed, groups, j, p);
        if (store) storeStepAvx2<kind>(distances + j, minimum);
        for (j += width; j + width <= n; j += width) {
            __m256i d = stepDistancesAvx2<kind>(packed, groups, j, p);
            if (store) storeStepAvx2<kind>(distances + j, d);
            minimum = stepMinimumAvx2<kind>(minimum, d);
        }
        m = stepLaneMinimumAvx2<kind>(minimum);
    }
    if (j < n) {
        uint32_t rest;
        distancePass<kind, store>(packed ? packed + j : nullptr, values + j, n - j, prev,
                                  store ? distances + j : nullptr, &rest);
        m = rest < m ? rest : m;
    }
    blockMinimum[start / paletteOrderBlock] = m;
}
#endif

template <bool store>
static DistancePassFn* passOf(int kind, int vectorUnit) {
#if PALETTE_ORDER_AVX2
    static const int avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && vectorUnit) {
        switch (kind) {
        case paletteColorEndpoints: return vectorPassAvx2<paletteColorEndpoints, store>;
        case paletteColorSelectors: return vectorPassAvx2<paletteColorSelectors, store>;
        case paletteAlphaEndpoints: return vectorPassAvx2<paletteAlphaEndpoints, store>;
        default: return vectorPassAvx2<paletteAlphaSelectors, store>;
        }
    }
#else
    (void)vectorUnit;
#endif
    switch (kind) {
    case paletteColorEndpoints: return distancePassPlain<paletteColorEndpoints, store>;
    case paletteColorSelectors: return distancePassPlain<paletteColorSelectors, store>;
    case paletteAlphaEndpoints: return distancePassPlain<paletteAlphaEndpoints, store>;
    default: return distancePassPlain<paletteAlphaSelectors, store>;
    }
}

// Runs a pass block by block over forms built from the values in the first block of
// scratch slots; 0 when the scratch cannot be had.
static int passOverValues(int kind, DistancePassFn* pass, const uint64_t* values, uint32_t n,
                           uint64_t prev, uint32_t* distances, uint32_t* blockMinimum) {
    PaletteOrderScratch* s = (PaletteOrderScratch*)malloc(sizeof(PaletteOrderScratch));
    if (!s) return 0;
    for (uint32_t start = 0; start < n; start += paletteOrderBlock) {
        uint32_t m = n - start < paletteOrderBlock ? n - start : (uint32_t)paletteOrderBlock;
        for (uint32_t j = 0; j < m; j++) setSlotForm(s, kind, j, values[start + j]);
        uint32_t unused;
        pass(s->packed, groupsAt(s, kind, 0), values + start, m, prev,
             distances ? distances + start : nullptr,
             blockMinimum ? blockMinimum + start / paletteOrderBlock : &unused);
    }
    free(s);
    return 1;
}

int paletteDistances(int kind, const uint64_t* values, uint32_t n, uint64_t prev,
                     uint32_t* distances, int vectorUnit) {
    return passOverValues(kind, passOf<true>(kind, vectorUnit), values, n, prev, distances, nullptr);
}

int paletteBlockMinima(int kind, const uint64_t* values, uint32_t n, uint64_t prev,
                       uint32_t* blockMinimum, int vectorUnit) {
    return passOverValues(kind, passOf<false>(kind, vectorUnit), values, n, prev, nullptr, blockMinimum);
}

static unsigned valueBits(int kind) {
    return kind == paletteAlphaEndpoints ? 16 : kind == paletteAlphaSelectors ? 48 : 32;
}

// One bit per distance of [0, n) (at most 64) from low to high.
typedef uint64_t WithinFn(const uint32_t* distances, uint32_t n, uint32_t low, uint32_t high);

// The state of one recovery: slots [0, slots) of values and of the scratch copies. Picks
// through the block bounds leave dead slots (their live bit clear) so that blocks keep
// near values together; full passes run over live slots only.
struct OrderSlots {
    int kind;
    unsigned bits;  // of a value
    DistancePassFn* pass;    // distances and block minima
    DistancePassFn* minima;  // block minima only
    WithinFn* within;
    uint64_t* values;
    uint32_t slots;
    uint32_t deadCount;
    PaletteOrderScratch* s;
    int bounded;  // picks at small ranks go through the block bounds
};

static uint32_t blocksOf(uint32_t slots) { return (slots + paletteOrderBlock - 1) / paletteOrderBlock; }

static uint32_t blockEnd(const OrderSlots* o, uint32_t b) {
    uint32_t end = (b + 1) * paletteOrderBlock;
    return end < o->slots ? end : o->slots;
}

static int isLive(const OrderSlots* o, uint32_t j) {
    return (int)(o->s->live[j / paletteOrderBlock] >> (j % paletteOrderBlock) & 1);
}

// The two endpoints of an alpha endpoint entry.
static void endpointFields(uint64_t v, uint32_t* f) {
    f[0] = v & 255;
    f[1] = (v >> 8) & 255;
}

// A sort key that keeps near entries near each other: the fields interleaved bit by
// bit from the most significant bit.
static uint64_t clusterKey(uint64_t v) {
    uint32_t f[2];
    endpointFields(v, f);
    uint64_t key = 0;
    for (int bit = 7; bit >= 0; bit--) key = key << 2 | ((f[0] >> bit) & 1) << 1 | ((f[1] >> bit) & 1);
    return key;
}

// Sets the bound data of block b from its live slots.
static void measureBlock(OrderSlots* o, uint32_t b) {
    PaletteOrderScratch* s = o->s;
    uint32_t start = b * paletteOrderBlock, end = blockEnd(o, b);
    uint64_t live = s->live[b];
    uint32_t low[2] = {255, 255}, high[2] = {0, 0}, f[2];
    for (uint32_t j = start; j < end; j++) {
        if (!(live >> (j - start) & 1)) continue;
        endpointFields(o->values[j], f);
        for (unsigned i = 0; i < 2; i++) {
            low[i] = f[i] < low[i] ? f[i] : low[i];
            high[i] = f[i] > high[i] ? f[i] : high[i];
        }
    }
    for (unsigned i = 0; i < 2; i++) {
        s->box.low[i][b] = (uint8_t)low[i];
        s->box.high[i][b] = (uint8_t)high[i];
    }
}

// Widens the bound data of block b to take in value v.
static void includeInBlock(OrderSlots* o, uint32_t b, uint64_t v) {
    PaletteOrderScratch* s = o->s;
    uint32_t f[2];
    endpointFields(v, f);
    for (unsigned i = 0; i < 2; i++) {
        if (f[i] < s->box.low[i][b]) s->box.low[i][b] = (uint8_t)f[i];
        if (f[i] > s->box.high[i][b]) s->box.high[i][b] = (uint8_t)f[i];
    }
}

// Live bits and bound data of all blocks, every slot live.
static void measureAllBlocks(OrderSlots* o) {
    PaletteOrderScratch* s = o->s;
    uint32_t blocks = blocksOf(o->slots);
    for (uint32_t b = 0; b < blocks; b++) {
        uint32_t n = blockEnd(o, b) - b * paletteOrderBlock;
        s->live[b] = n == 64 ? ~0ull : (1ull << n) - 1;
        measureBlock(o, b);
    }
}

// Bounds of the blocks: the squared distance from the query's fields to the nearest
// point of each block's box.
static ALWAYS_INLINE void boxBounds(const PaletteOrderScratch* s, uint64_t q, uint32_t blocks,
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

typedef void BoundsFn(const PaletteOrderScratch* s, uint64_t q, uint32_t blocks, uint32_t* bound);

static void boxBoundsPlain(const PaletteOrderScratch* s, uint64_t q, uint32_t blocks, uint32_t* bound) {
    boxBounds(s, q, blocks, bound);
}

#if PALETTE_ORDER_AVX2
__attribute__((target("avx2"))) static void boxBoundsAvx2(const PaletteOrderScratch* s, uint64_t q,
                                                          uint32_t blocks, uint32_t* bound) {
    boxBounds(s, q, blocks, bound);
}
#endif

static BoundsFn* boundsFor() {
#if PALETTE_ORDER_AVX2
    static const int avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return boxBoundsAvx2;
#endif
    return boxBoundsPlain;
}

// The rank + 1 smallest keys seen so far, in order, and the distance above which no
// entry can join them.
struct NearList {
    PaletteOrderNear* keys;
    uint32_t wanted, found, threshold;
};

// One bit per distance in [0, n) from low to high: d − low wraps above the span below low.
static uint64_t distancesWithin(const uint32_t* distances, uint32_t n, uint32_t low, uint32_t high) {
    uint64_t mask = 0;
    for (uint32_t j = 0; j < n; j++) mask |= (uint64_t)(distances[j] - low <= high - low) << j;
    return mask;
}

#if PALETTE_ORDER_AVX2
__attribute__((target("avx2"))) static uint64_t distancesWithinAvx2(const uint32_t* distances, uint32_t n,
                                                                    uint32_t low, uint32_t high) {
    // Unsigned x <= t as signed (x ^ sign) < (t ^ sign) + 1 would overflow at the top;
    // min(x, t) == x is exact.
    __m256i l = _mm256_set1_epi32((int)low), t = _mm256_set1_epi32((int)(high - low));
    uint64_t mask = 0;
    uint32_t j = 0;
    for (; j + 8 <= n; j += 8) {
        __m256i x = _mm256_sub_epi32(_mm256_loadu_si256((const __m256i*)(distances + j)), l);
        __m256i within = _mm256_cmpeq_epi32(_mm256_min_epu32(x, t), x);
        mask |= (uint64_t)(uint32_t)_mm256_movemask_ps(_mm256_castsi256_ps(within)) << j;
    }
    return j == n ? mask : mask | distancesWithin(distances + j, n - j, low, high) << j;
}
#endif


static WithinFn* withinFor() {
#if PALETTE_ORDER_AVX2
    static const int avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return distancesWithinAvx2;
#endif
    return distancesWithin;
}

static void visitBlock(const OrderSlots* o, NearList* near, uint32_t b, uint64_t q) {
    PaletteOrderScratch* s = o->s;
    uint32_t start = b * paletteOrderBlock, end = blockEnd(o, b), minimum;
    o->pass(s->packed + start, groupsAt(s, o->kind, start), o->values + start, end - start, q,
            s->distances + start, &minimum);
    if (minimum > near->threshold) return;
    // While nothing is kept yet every live entry is a candidate; for rank 0 those at the
    // block minimum are enough, unless all of them are dead.
    uint32_t limit = near->found == 0 && near->wanted == 1 ? minimum : near->threshold;
    uint64_t candidates = o->within(s->distances + start, end - start, 0, limit) & s->live[b];
    if (!candidates && limit != near->threshold)
        candidates = o->within(s->distances + start, end - start, 0, near->threshold) & s->live[b];
    for (; candidates; candidates &= candidates - 1) {
        uint32_t j = start + (uint32_t)__builtin_ctzll(candidates);
        uint32_t d = s->distances[j];
        if (d > near->threshold) continue;
        uint64_t key = (uint64_t)d << o->bits | o->values[j];
        uint32_t i = near->found;
        if (i == near->wanted) {
            if (key >= near->keys[i - 1].key) continue;
            i--;
        } else {
            near->found++;
        }
        for (; i > 0 && near->keys[i - 1].key > key; i--) near->keys[i] = near->keys[i - 1];
        near->keys[i] = PaletteOrderNear{key, j};
        if (near->found == near->wanted)
            near->threshold = (uint32_t)(near->keys[near->wanted - 1].key >> o->bits);
    }
}

// The slot at a small rank through the block bounds: the block nearest by its bound is
// measured first, which usually settles a threshold that most other blocks' bounds
// exceed; then, among the blocks whose bound is within the threshold, the nearest by
// bound is measured, and so on, each one lowering the threshold. 0 when the blocks left
// to measure hold so many entries that a full pass is cheaper.
static int selectByBounds(const OrderSlots* o, BoundsFn* bounds, uint64_t q, uint32_t rank,
                          uint32_t live, uint32_t* slot) {
    PaletteOrderScratch* s = o->s;
    uint32_t blocks = blocksOf(o->slots);
    bounds(s, q, blocks, s->bound);
    // Blocks without live entries need no care: whatever their bound, a visit finds
    // nothing in them.
    uint32_t smallest = UINT32_MAX;
    for (uint32_t b = 0; b < blocks; b++) smallest = s->bound[b] < smallest ? s->bound[b] : smallest;
    uint32_t first = 0;
    while (s->bound[first] != smallest) first++;

    NearList near = {s->nearest, rank + 1, 0, UINT32_MAX};
    visitBlock(o, &near, first, q);

    uint32_t count = 0;
    for (uint32_t base = 0; base < blocks; base += 64) {
        uint32_t n = blocks - base < 64 ? blocks - base : 64;
        for (uint64_t m = o->within(s->bound + base, n, 0, near.threshold); m; m &= m - 1) {
            uint32_t b = base + (uint32_t)__builtin_ctzll(m);
            if (b != first) s->visit[count++] = s->bound[b] << 8 | b;
        }
    }
    uint32_t measured = 0;
    while (count) {
        if (measured > live / 8) return 0;
        uint32_t nearest = 0;
        for (uint32_t i = 1; i < count; i++)
            if (s->visit[i] < s->visit[nearest]) nearest = i;
        uint32_t b = s->visit[nearest] & 255;
        s->visit[nearest] = s->visit[--count];
        visitBlock(o, &near, b, q);
        measured += paletteOrderBlock;
        // Drop the blocks that the lowered threshold now excludes.
        uint32_t kept = 0;
        for (uint32_t i = 0; i < count; i++)
            if (s->visit[i] >> 8 <= near.threshold) s->visit[kept++] = s->visit[i];
        count = kept;
    }
    *slot = near.keys[rank].index;
    return 1;
}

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
static int selectNearRank(const OrderSlots* o, uint32_t rank, uint64_t prev, uint32_t* index) {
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
static int selectByHistogram(const OrderSlots* o, uint32_t rank, uint32_t* index) {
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
static uint32_t selectAnyRank(const OrderSlots* o, uint32_t rank, PaletteCandidate* candidates) {
    for (uint32_t j = 0; j < o->slots; j++) candidates[j] = PaletteCandidate{o->values[j], o->s->distances[j]};
    uint64_t value = selectCandidateAtRank(candidates, o->slots, rank);
    uint32_t j = 0;
    while (o->values[j] != value) j++;
    return j;
}

// Sorts the values by their cluster key, through keys (count entries) and the values
// of candidates as temporary room.
static void sortByClusterKey(uint64_t* values, uint32_t count, uint64_t* keys,
                             PaletteCandidate* candidates) {
    for (uint32_t j = 0; j < count; j++) {
        keys[j] = clusterKey(values[j]) << 13 | j;
        candidates[j].value = values[j];
    }
    std::sort(keys, keys + count);
    for (uint32_t j = 0; j < count; j++) values[j] = candidates[keys[j] & 8191].value;
}

static void copySlot(OrderSlots* o, uint32_t to, uint32_t from) {
    o->values[to] = o->values[from];
    setSlotForm(o->s, o->kind, to, o->values[from]);
}

// Squeezes the dead slots out, keeping the live ones in order (and so the blocks near
// in value).
static void compactSlots(OrderSlots* o) {
    uint32_t n = 0;
    for (uint32_t j = 0; j < o->slots; j++)
        if (isLive(o, j)) copySlot(o, n++, j);
    o->slots = n;
    o->deadCount = 0;
    measureAllBlocks(o);
}

// A pick through the bounds leaves its slot dead, keeping the blocks in order; once a
// quarter of the slots are dead they cost more than a compaction.
static void removeKeepingOrder(OrderSlots* o, uint32_t j) {
    o->s->live[j / paletteOrderBlock] &= ~(1ull << (j % paletteOrderBlock));
    o->deadCount++;
    if (o->deadCount * 4 > o->slots) compactSlots(o);
}

// A pick after a full pass (all slots live) takes the last slot's entry into its place;
// that block's bound data widens to hold it.
static void removeByLast(OrderSlots* o, uint32_t j) {
    uint32_t last = o->slots - 1;
    if (j != last) {
        copySlot(o, j, last);
        if (o->bounded) includeInBlock(o, j / paletteOrderBlock, o->values[j]);
    }
    o->s->live[last / paletteOrderBlock] &= ~(1ull << (last % paletteOrderBlock));
    o->slots = last;
}

int recoverPaletteOrder(int kind, uint64_t* remaining, uint32_t count, ByteCursor* ranks,
                        PaletteOrderScratch* scratch, PaletteCandidate* candidates,
                        uint64_t* ordered) {
    // The bounds pay for themselves with large palettes of alpha endpoints: two fields,
    // so that a block of 64 near entries spans a small box. With six fields (color endpoints) or
    // sixteen selectors the boxes and value sets of spread-out palettes are too wide to
    // prune, and the full passes alone are faster.
    int bounded = kind == paletteAlphaEndpoints && count >= boundedMinimumEntries;
    OrderSlots o = {kind,      valueBits(kind), passOf<true>(kind, 1), passOf<false>(kind, 1),
                    withinFor(), remaining,     count,                 0,
                    scratch,   bounded};
    BoundsFn* bounds = boundsFor();
    if (bounded) sortByClusterKey(remaining, count, scratch->sortKeys, candidates);
    for (uint32_t j = 0; j < count; j++) setSlotForm(scratch, kind, j, remaining[j]);
    if (bounded) measureAllBlocks(&o);
    else
        for (uint32_t b = 0; b < blocksOf(count); b++) scratch->live[b] = ~0ull;

    // When the bounds stop pruning, full passes are cheaper; the bounds are tried again
    // after a wait that doubles with every failure.
    // A pick through the bounds between full passes costs a compaction; they are used
    // in runs of small ranks only, as encoders leave them.
    uint32_t wait = 0, backoff = 1, previousRank = 0;
    uint64_t prev = 0;
    for (uint32_t k = 0; k < count; k++) {
        uint32_t rank = readVarint(ranks);
        uint32_t left = count - k;
        if (ranks->error || rank >= left) return 0;
        uint32_t index = 0;
        int smallRun = rank < paletteOrderSmallRanks && previousRank < paletteOrderSmallRanks;
        previousRank = rank;
        if (bounded && smallRun && wait == 0) {
            if (selectByBounds(&o, bounds, prev, rank, left, &index)) {
                backoff = 1;
                ordered[k] = prev = remaining[index];
                removeKeepingOrder(&o, index);
                continue;
            }
            wait = backoff;
            backoff = backoff < 1024 ? 2 * backoff : backoff;
        } else if (wait) {
            wait--;
        }
        if (o.deadCount) compactSlots(&o);
        if (!selectNearRank(&o, rank, prev, &index)) {
            o.pass(scratch->packed, groupsAt(scratch, kind, 0), remaining, o.slots, prev, scratch->distances,
                   scratch->blockMinimum);
            if (!selectByHistogram(&o, rank, &index)) index = selectAnyRank(&o, rank, candidates);
        }
        ordered[k] = prev = remaining[index];
        removeByLast(&o, index);
    }
    return 1;
}
