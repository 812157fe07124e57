// Palette order recovery. Every placement measures all remaining entries against the
// entry placed before, in one pass that the compiler vectorises (word-level forms of the
// palette distance, a minimum per block of 64 entries). For the small ranks that encoders
// leave, the block minima bound the distance of the wanted entry, so only the few entries
// at or below that bound are ranked; other ranks fall back to a selection over all keys.
#include "rebuild/palette_order.h"

#include <algorithm>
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

typedef void DistancePassFn(const uint32_t* packed, const uint64_t* spread, const uint64_t* values,
                            uint32_t n, uint64_t prev, uint32_t* distances, uint32_t* blockMinimum);

// Alpha selectors with each 3-bit selector in a nibble of its own, for nibble lookups.
static uint64_t spreadAlphaSelectors(uint64_t v) {
    uint64_t out = 0;
    for (unsigned i = 0; i < 16; i++) out |= ((v >> (3 * i)) & 7) << (4 * i);
    return out;
}

template <int kind>
static void distancePassPlain(const uint32_t* packed, const uint64_t*, const uint64_t* values, uint32_t n,
                              uint64_t prev, uint32_t* distances, uint32_t* blockMinimum) {
    distancePass<kind>(packed, values, n, prev, distances, blockMinimum);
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

template <int kind>
__attribute__((target("avx2"))) static void endpointPassAvx2(
    const uint32_t* packed, const uint64_t*, const uint64_t*, uint32_t n, uint64_t prev,
    uint32_t* distances, uint32_t* blockMinimum) {
    uint32_t q = (uint32_t)prev;
    if (kind == paletteAlphaEndpoints) q = (q & 0xFF) | (q & 0xFF00) << 8;
    __m256i p = _mm256_set1_epi32((int)q);
    for (uint32_t start = 0; start < n; start += paletteOrderBlock) {
        uint32_t end = n - start < paletteOrderBlock ? n : start + paletteOrderBlock;
        __m256i minimum = _mm256_set1_epi32(-1);
        uint32_t j = start;
        for (; j + 8 <= end; j += 8) {
            __m256i x = _mm256_loadu_si256((const __m256i*)(packed + j));
            __m256i d = endpointDistancesAvx2<kind>(x, p);
            _mm256_storeu_si256((__m256i*)(distances + j), d);
            minimum = _mm256_min_epu32(minimum, d);
        }
        uint32_t m = UINT32_MAX;
        for (; j < end; j++) {
            uint32_t d = kind == paletteColorEndpoints ? colorEndpointDistance(packed[j], (uint32_t)prev)
                                                       : alphaEndpointDistance(packed[j], (uint32_t)prev);
            distances[j] = d;
            m = d < m ? d : m;
        }
        uint32_t lanes = horizontalMinimumAvx2(minimum);
        blockMinimum[start / paletteOrderBlock] = lanes < m ? lanes : m;
    }
}

// The selector kinds with byte shuffles as 16-entry tables: the weight of every XOR nibble
// is looked up, then the nibbles of one entry are summed. Eight entries per step; the
// remainder of a block goes through the plain form.
__attribute__((target("avx2"))) static inline __m256i selectorNibbleWeightsAvx2(
    __m256i x, __m256i table) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    __m256i lo = _mm256_shuffle_epi8(table, _mm256_and_si256(x, low));
    __m256i hi = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low));
    return _mm256_add_epi8(lo, hi);
}

// The same when every nibble is below 8: bit 7 of each byte is clear, so the low nibble
// indexes the table as it stands.
__attribute__((target("avx2"))) static inline __m256i alphaNibbleWeightsAvx2(__m256i x,
                                                                             __m256i table) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    __m256i lo = _mm256_shuffle_epi8(table, x);
    __m256i hi = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low));
    return _mm256_add_epi8(lo, hi);
}

__attribute__((target("avx2"))) static void colorSelectorPassAvx2(
    const uint32_t* packed, const uint64_t*, const uint64_t*, uint32_t n, uint64_t prev, uint32_t* distances,
    uint32_t* blockMinimum) {
    // Nibble = two selectors: weights 0, 5, 14, 10 each.
    const __m256i table = _mm256_setr_epi8(0, 5, 14, 10, 5, 10, 19, 15, 14, 19, 28, 24, 10, 15, 24, 20,
                                           0, 5, 14, 10, 5, 10, 19, 15, 14, 19, 28, 24, 10, 15, 24, 20);
    const __m256i onesBytes = _mm256_set1_epi8(1), onesWords = _mm256_set1_epi16(1);
    __m256i p = _mm256_set1_epi32((int)(uint32_t)prev);
    for (uint32_t start = 0; start < n; start += paletteOrderBlock) {
        uint32_t end = n - start < paletteOrderBlock ? n : start + paletteOrderBlock;
        __m256i minimum = _mm256_set1_epi32(-1);
        uint32_t j = start;
        for (; j + 8 <= end; j += 8) {
            __m256i x = _mm256_xor_si256(_mm256_loadu_si256((const __m256i*)(packed + j)), p);
            __m256i bytes = selectorNibbleWeightsAvx2(x, table);
            __m256i d = _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, onesBytes), onesWords);
            _mm256_storeu_si256((__m256i*)(distances + j), d);
            minimum = _mm256_min_epu32(minimum, d);
        }
        uint32_t m = UINT32_MAX;
        for (; j < end; j++) {
            uint32_t d = colorSelectorDistanceOf(packed[j], (uint32_t)prev);
            distances[j] = d;
            m = d < m ? d : m;
        }
        uint32_t lanes = horizontalMinimumAvx2(minimum);
        blockMinimum[start / paletteOrderBlock] = lanes < m ? lanes : m;
    }
}

__attribute__((target("avx2"))) static void alphaSelectorPassAvx2(
    const uint32_t*, const uint64_t* spread, const uint64_t* values, uint32_t n, uint64_t prev,
    uint32_t* distances,
    uint32_t* blockMinimum) {
    // Nibble = one selector (0..7): weights 0, 2, 3, 3, 5, 5, 4, 4.
    const __m256i table = _mm256_setr_epi8(0, 2, 3, 3, 5, 5, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 2, 3, 3, 5, 5, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    __m256i p = _mm256_set1_epi64x((long long)spreadAlphaSelectors(prev));
    for (uint32_t start = 0; start < n; start += paletteOrderBlock) {
        uint32_t end = n - start < paletteOrderBlock ? n : start + paletteOrderBlock;
        __m256i minimum = _mm256_set1_epi32(-1);
        uint32_t j = start;
        for (; j + 8 <= end; j += 8) {
            __m256i a = _mm256_loadu_si256((const __m256i*)(spread + j));
            __m256i b = _mm256_loadu_si256((const __m256i*)(spread + j + 4));
            __m256i sa = _mm256_sad_epu8(alphaNibbleWeightsAvx2(_mm256_xor_si256(a, p), table),
                                         _mm256_setzero_si256());
            __m256i sb = _mm256_sad_epu8(alphaNibbleWeightsAvx2(_mm256_xor_si256(b, p), table),
                                         _mm256_setzero_si256());
            // Lanes a0 b0 a1 b1 | a2 b2 a3 b3, then into entry order.
            __m256i d = _mm256_or_si256(sa, _mm256_slli_epi64(sb, 32));
            d = _mm256_permutevar8x32_epi32(d, order);
            _mm256_storeu_si256((__m256i*)(distances + j), d);
            minimum = _mm256_min_epu32(minimum, d);
        }
        uint32_t m = UINT32_MAX;
        for (; j < end; j++) {
            uint32_t d = alphaSelectorDistanceOf(values[j], prev);
            distances[j] = d;
            m = d < m ? d : m;
        }
        uint32_t lanes = horizontalMinimumAvx2(minimum);
        blockMinimum[start / paletteOrderBlock] = lanes < m ? lanes : m;
    }
}
#endif

static DistancePassFn* distancePassFor(int kind, int vectorUnit) {
#if PALETTE_ORDER_AVX2
    static const int avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && vectorUnit) {
        switch (kind) {
        case paletteColorEndpoints: return endpointPassAvx2<paletteColorEndpoints>;
        case paletteColorSelectors: return colorSelectorPassAvx2;
        case paletteAlphaEndpoints: return endpointPassAvx2<paletteAlphaEndpoints>;
        default: return alphaSelectorPassAvx2;
        }
    }
#else
    (void)vectorUnit;
#endif
    switch (kind) {
    case paletteColorEndpoints: return distancePassPlain<paletteColorEndpoints>;
    case paletteColorSelectors: return distancePassPlain<paletteColorSelectors>;
    case paletteAlphaEndpoints: return distancePassPlain<paletteAlphaEndpoints>;
    default: return distancePassPlain<paletteAlphaSelectors>;
    }
}

void paletteDistances(int kind, const uint64_t* values, uint32_t n, uint64_t prev,
                      uint32_t* distances, int vectorUnit) {
    DistancePassFn* pass = distancePassFor(kind, vectorUnit);
    uint32_t packed[paletteOrderBlock], minimum[1];
    uint64_t spread[paletteOrderBlock];
    for (uint32_t start = 0; start < n; start += paletteOrderBlock) {
        uint32_t m = n - start < paletteOrderBlock ? n - start : (uint32_t)paletteOrderBlock;
        for (uint32_t j = 0; j < m; j++) {
            packed[j] = (uint32_t)values[start + j];
            spread[j] = spreadAlphaSelectors(values[start + j]);
        }
        pass(packed, spread, values + start, m, prev, distances + start, minimum);
    }
}

static unsigned valueBits(int kind) {
    return kind == paletteAlphaEndpoints ? 16 : kind == paletteAlphaSelectors ? 48 : 32;
}

static uint32_t smallestBlockMinimum(const uint32_t* minimum, uint32_t blocks) {
    uint32_t m = UINT32_MAX;
    for (uint32_t b = 0; b < blocks; b++) m = minimum[b] < m ? minimum[b] : m;
    return m;
}

// The (rank + 1)-th smallest of the block minima, rank below both smallRankLimit and blocks.
static uint32_t blockMinimumAtRank(const uint32_t* minimum, uint32_t blocks, uint32_t rank) {
    uint32_t smallest[smallRankLimit];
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

// The position of the entry at rank r when r is small: the (r + 1)-th smallest block
// minimum T bounds its distance (r + 1 entries lie at or below T), so it is ranked among
// the entries at or below T only. 0 when that shortcut does not apply.
static int selectNearRank(PaletteOrderScratch* s, const uint64_t* values, uint32_t left,
                          uint32_t rank, unsigned bits, uint32_t* index) {
    uint32_t blocks = (left + paletteOrderBlock - 1) / paletteOrderBlock;
    if (rank >= smallRankLimit || rank >= blocks) return 0;

    uint32_t bound = rank == 0 ? smallestBlockMinimum(s->blockMinimum, blocks)
                               : blockMinimumAtRank(s->blockMinimum, blocks, rank);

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

// Distances of a kind shifted right by this fit the histogram of selectByHistogram.
static unsigned histogramShift(int kind) {
    // Largest distances: 23314, 224, 130050 and 80.
    return kind == paletteColorEndpoints ? 5 : kind == paletteAlphaEndpoints ? 7 : 0;
}

// Any rank: a histogram of the distances finds the range that holds rank r, and only the
// entries in that range are ranked. 0 when that range holds more entries than fit.
static int selectByHistogram(PaletteOrderScratch* s, const uint64_t* values, uint32_t left,
                             uint32_t rank, unsigned bits, unsigned shift, uint32_t* index) {
    uint32_t* histogram = s->histogram;
    memset(histogram, 0, sizeof s->histogram);
    for (uint32_t j = 0; j < left; j++) histogram[s->distances[j] >> shift]++;
    uint32_t bin = 0, below = 0;
    while (below + histogram[bin] <= rank) below += histogram[bin++];
    if (histogram[bin] > paletteOrderNearCapacity) return 0;
    uint32_t found = 0;
    for (uint32_t j = 0; j < left; j++) {
        if (s->distances[j] >> shift != bin) continue;
        s->nearest[found].key = (uint64_t)s->distances[j] << bits | values[j];
        s->nearest[found].index = j;
        found++;
    }
    PaletteOrderNear* near = s->nearest;
    uint32_t r = rank - below;
    std::nth_element(near, near + r, near + found,
                     [](const PaletteOrderNear& a, const PaletteOrderNear& b) { return a.key < b.key; });
    *index = near[r].index;
    return 1;
}

// Any rank: the plain selection over all remaining entries.
static uint32_t selectAnyRank(const PaletteOrderScratch* s, const uint64_t* values, uint32_t left,
                              uint32_t rank, PaletteCandidate* candidates) {
    for (uint32_t j = 0; j < left; j++) candidates[j] = PaletteCandidate{values[j], s->distances[j]};
    uint64_t value = selectCandidateAtRank(candidates, left, rank);
    uint32_t j = 0;
    while (values[j] != value) j++;
    return j;
}

int recoverPaletteOrder(int kind, uint64_t* remaining, uint32_t count, ByteCursor* ranks,
                        PaletteOrderScratch* scratch, PaletteCandidate* candidates,
                        uint64_t* ordered) {
    DistancePassFn* pass = distancePassFor(kind, 1);
    unsigned bits = valueBits(kind);
    uint32_t* packed = scratch->packed;
    uint64_t* spread = scratch->spread;
    int selectorsSpread = kind == paletteAlphaSelectors;
    if (selectorsSpread)
        for (uint32_t j = 0; j < count; j++) spread[j] = spreadAlphaSelectors(remaining[j]);
    else
        for (uint32_t j = 0; j < count; j++) packed[j] = (uint32_t)remaining[j];

    uint32_t left = count;
    uint64_t prev = 0;
    for (uint32_t k = 0; k < count; k++) {
        uint32_t rank = readVarint(ranks);
        if (ranks->error || rank >= left) return 0;
        uint32_t index = 0;
        if (left > 1) {
            pass(packed, spread, remaining, left, prev, scratch->distances, scratch->blockMinimum);
            if (!selectNearRank(scratch, remaining, left, rank, bits, &index) &&
                !selectByHistogram(scratch, remaining, left, rank, bits, histogramShift(kind), &index))
                index = selectAnyRank(scratch, remaining, left, rank, candidates);
        }
        uint64_t entry = remaining[index];
        ordered[k] = entry;
        left--;
        remaining[index] = remaining[left];
        if (selectorsSpread) spread[index] = spread[left];
        else packed[index] = packed[left];
        prev = entry;
    }
    return 1;
}
