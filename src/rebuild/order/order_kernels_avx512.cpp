// The x86 kernels of order recovery in AVX-512 (with BW, VL, BITALG, VBMI and VBMI2): twice the
// lanes of the AVX2 ones on the same slot forms for endpoints, the selector kinds' passes over
// byte planes from selector_bytes_avx512.cpp; comparisons straight into bit masks. Compiled
// for these function by function; used only where the processor has them.
#include "rebuild/order/order_kernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#if !defined(__clang__)
// GCC 12 takes the undefined placeholders inside its own AVX-512 intrinsics for
// uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "rebuild/order/block_boxes.h"
#include "rebuild/order/distance_plain.h"
#include "rebuild/order/live_values_avx512.h"
#include "rebuild/order/selector_bytes_avx512.h"
#include "rebuild/order/slot_forms.h"


// Entries per step of a kind: 32 in 16-bit lanes, 16 in 32-bit ones.
template <int kind>
static constexpr uint32_t stepWidth512() {
    return narrowLanes(kind) ? 32 : 16;
}

template <int kind>
AVX512_TARGET static inline void prevForms512(uint64_t prev, __m512i* p) {
    uint32_t q = (uint32_t)prev;
    if (kind == paletteColorEndpoints) {
        for (unsigned b = 0; b < 3; b++) p[b] = _mm512_set1_epi16((short)endpointWeights(prev, b));
        p[3] = _mm512_set1_epi16((short)endpointSquares(q));
    } else {
        p[0] = _mm512_set1_epi32((int)spreadEndpoints(q));
    }
}

// The distances of the step from slot j on (relative to the groups, a multiple of the step
// width), dead slots marked: alpha endpoints as the AVX2 forms compute them, with the marks
// ORed in; color endpoints from their dot form, a group a step, which marks its dead slots
// itself (its S(q) comes in p[3]).
template <int kind>
AVX512_TARGET static inline __m512i stepDistances512(const void* groups, const void* dead, uint32_t j,
                                                     const __m512i* p) {
    if (kind == paletteAlphaEndpoints) {
        __m512i d = _mm512_sub_epi16(_mm512_loadu_si512((const uint32_t*)groups + j), p[0]);
        return _mm512_or_si512(_mm512_madd_epi16(d, d), _mm512_loadu_si512((const uint32_t*)dead + j));
    }
    static_assert(paletteOrderWideGroup == stepWidth512<paletteColorEndpoints>(), "a group is a step");
    const uint16_t* group = (const uint16_t*)groups + j * 4;
    __m512i dot = _mm512_add_epi16(
        _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_loadu_si512(group), p[0]),
                         _mm512_maddubs_epi16(_mm512_loadu_si512(group + paletteOrderWideGroup), p[1])),
        _mm512_maddubs_epi16(_mm512_loadu_si512(group + 2 * paletteOrderWideGroup), p[2]));
    __m512i squares = _mm512_adds_epu16(_mm512_loadu_si512(group + 3 * paletteOrderWideGroup), p[3]);
    return _mm512_sub_epi16(squares, dot);
}

// The coarse distances of a step as coarseDistance forms them, from what the lanes hold:
// live distances stay below the top bit, so a signed minimum caps them at the largest that
// shifts to the cap while a dead slot's all-ones mark stays -1, which the shift and the
// unsigned saturation to bytes turn into 255.
template <int kind>
AVX512_TARGET static inline void storeCoarse512(uint8_t* coarse, __m512i d) {
    const unsigned shift = coarseShift(kind);
    const int cap = (int)(largestCoarse << shift | ((1u << shift) - 1));
    if (narrowLanes(kind)) {
        __m512i c = _mm512_srli_epi16(_mm512_min_epi16(d, _mm512_set1_epi16((short)cap)), shift);
        _mm256_storeu_si256((__m256i*)coarse, _mm512_cvtusepi16_epi8(c));
    } else {
        __m512i c = _mm512_srli_epi32(_mm512_min_epi32(d, _mm512_set1_epi32(cap)), shift);
        _mm_storeu_si128((__m128i*)coarse, _mm512_cvtusepi32_epi8(c));
    }
}

// The first lanes of a step of color endpoints' distances, as storeStep512 stores them.
template <int keep>
AVX512_TARGET static inline void storeLanes512(PaletteOrderScratch* s, uint32_t j, __m512i d, uint32_t lanes) {
    const unsigned shift = coarseShift(paletteColorEndpoints);
    const int cap = (int)(largestCoarse << shift | ((1u << shift) - 1));
    __mmask32 in = (__mmask32)((1u << lanes) - 1);
    __m512i c = _mm512_srli_epi16(_mm512_min_epi16(d, _mm512_set1_epi16((short)cap)), shift);
    _mm512_mask_cvtusepi16_storeu_epi8(s->coarse + j, in, c);
    if (keep == keepNarrow) {
        _mm512_mask_storeu_epi16(s->narrowDistances + j, in, d);
    } else if (keep == keepWide) {
        _mm512_mask_storeu_epi32(s->distances + j, (__mmask16)in, _mm512_cvtepu16_epi32(_mm512_castsi512_si256(d)));
        _mm512_mask_storeu_epi32(s->distances + j + 16, (__mmask16)(in >> 16),
                                 _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(d, 1)));
    }
}

// A step's coarse distances and, as keep says, its distances from slot j on.
template <int kind, int keep>
AVX512_TARGET static inline void storeStep512(PaletteOrderScratch* s, uint32_t j, __m512i d) {
    storeCoarse512<kind>(s->coarse + j, d);
    if (keep == keepNarrow) {
        _mm512_storeu_si512(s->narrowDistances + j, d);
    } else if (keep == keepWide && !narrowLanes(kind)) {
        _mm512_storeu_si512(s->distances + j, d);
    } else if (keep == keepWide) {
        _mm512_storeu_si512(s->distances + j, _mm512_cvtepu16_epi32(_mm512_castsi512_si256(d)));
        _mm512_storeu_si512(s->distances + j + 16, _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(d, 1)));
    }
}

template <int kind>
AVX512_TARGET static inline __m512i stepMinimum512(__m512i a, __m512i b) {
    return narrowLanes(kind) ? _mm512_min_epu16(a, b) : _mm512_min_epu32(a, b);
}

template <int kind>
AVX512_TARGET static inline uint32_t laneMinimum512(__m512i v) {
    if (!narrowLanes(kind)) return _mm512_reduce_min_epu32(v);
    __m256i m = _mm256_min_epu16(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    __m128i h = _mm_min_epu16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
    return (uint32_t)_mm_cvtsi128_si32(_mm_minpos_epu16(h)) & 0xFFFF;
}

// Where the steps from slot start read their forms and dead marks.
template <int kind>
static inline const void* formsFrom512(const PaletteOrderScratch* s, uint32_t start) {
    if (kind == paletteColorEndpoints) return s->dots + dotGroupOf(start);
    return groupsAt(s, kind, start);
}

// Color endpoints' slots short of a step (n - j of them): a whole step of their group, which
// lies within the forms' room, the lanes past them marked dead; the other kinds take the
// plain form there.
AVX512_TARGET static inline __m512i lastLanes512(const void* groups, uint32_t j, uint32_t n, const __m512i* p) {
    return _mm512_mask_mov_epi16(_mm512_set1_epi16(-1), (__mmask32)((1u << (n - j)) - 1),
                                 stepDistances512<paletteColorEndpoints>(groups, nullptr, j, p));
}

template <int kind>
static inline const void* deadFrom512(const PaletteOrderScratch* s, uint32_t start) {
    return narrowLanes(kind) ? (const void*)(s->dead16 + start) : (const void*)(s->dead32 + start);
}

// Full blocks in steps, the last block in steps and then the plain form for what is left;
// a storing pass keeps the distances as keep says.
template <int kind, bool store, int keep = keepWide>
AVX512_TARGET static void vectorPass512(PaletteOrderScratch* s, const uint64_t* values, uint32_t start,
                                        uint32_t end, uint64_t prev, uint32_t* blockMinimum) {
    const uint32_t width = stepWidth512<kind>();
    const void* groups = formsFrom512<kind>(s, start);
    const void* dead = deadFrom512<kind>(s, start);
    uint32_t n = end - start;
    __m512i p[4];
    prevForms512<kind>(prev, p);
    uint32_t from = 0;
    for (; from + paletteOrderBlock <= n; from += paletteOrderBlock) {
        __m512i minimum = stepDistances512<kind>(groups, dead, from, p);
        if (store) storeStep512<kind, keep>(s, start + from, minimum);
        for (uint32_t j = from + width; j < from + paletteOrderBlock; j += width) {
            __m512i d = stepDistances512<kind>(groups, dead, j, p);
            if (store) storeStep512<kind, keep>(s, start + j, d);
            minimum = stepMinimum512<kind>(minimum, d);
        }
        blockMinimum[from / paletteOrderBlock] = laneMinimum512<kind>(minimum);
    }
    if (from == n) return;
    uint32_t j = from, m = UINT32_MAX;
    for (; j + width <= n; j += width) {
        __m512i d = stepDistances512<kind>(groups, dead, j, p);
        if (store) storeStep512<kind, keep>(s, start + j, d);
        uint32_t step = laneMinimum512<kind>(d);
        m = step < m ? step : m;
    }
    if (j < n && kind == paletteColorEndpoints) {
        __m512i d = lastLanes512(groups, j, n, p);
        if (store) storeLanes512<keep>(s, start + j, d, n - j);
        uint32_t step = laneMinimum512<kind>(d);
        m = step < m ? step : m;
    } else if (j < n) {
        uint32_t rest;
        distancePass<kind, store, keep>(s, values, start + j, end, prev, &rest);
        m = rest < m ? rest : m;
    }
    blockMinimum[from / paletteOrderBlock] = m;
}

// The pass before counting at any rank: every step stored as keep says, and no block
// minima, which counting does not read; the slots short of a step by the plain form.
template <int kind, int keep>
AVX512_TARGET static void coarsePass512(PaletteOrderScratch* s, const uint64_t* values, uint32_t start,
                                        uint32_t end, uint64_t prev, uint32_t*) {
    const uint32_t width = stepWidth512<kind>();
    const void* groups = formsFrom512<kind>(s, start);
    const void* dead = deadFrom512<kind>(s, start);
    __m512i p[4];
    prevForms512<kind>(prev, p);
    uint32_t n = end - start, j = 0;
    for (; j + width <= n; j += width) storeStep512<kind, keep>(s, start + j, stepDistances512<kind>(groups, dead, j, p));
    uint32_t rest;
    if (j < n && kind == paletteColorEndpoints) storeLanes512<keep>(s, start + j, lastLanes512(groups, j, n, p), n - j);
    else if (j < n) distancePass<kind, true, keep>(s, values, start + j, end, prev, &rest);
}

// Steps from start until one holds a distance at most bound, the plain form for the rest.
template <int kind>
AVX512_TARGET static uint32_t firstWithin512(const PaletteOrderScratch* s, const uint64_t* values, uint32_t start,
                                             uint32_t end, uint64_t prev, uint32_t bound) {
    const uint32_t width = stepWidth512<kind>();
    const void* groups = formsFrom512<kind>(s, start);
    const void* dead = deadFrom512<kind>(s, start);
    __m512i p[4];
    prevForms512<kind>(prev, p);
    uint32_t n = end - start, j = 0;
    for (; j + width <= n; j += width) {
        __m512i d = stepDistances512<kind>(groups, dead, j, p);
        uint64_t within = narrowLanes(kind) ? _mm512_cmple_epu16_mask(d, _mm512_set1_epi16((short)(bound < 0xFFFF ? bound : 0xFFFF)))
                                            : _mm512_cmple_epu32_mask(d, _mm512_set1_epi32((int)bound));
        if (within) return start + j + (uint32_t)__builtin_ctzll(within);
    }
    if (kind != paletteColorEndpoints || j == n) return firstWithinPlain<kind>(s, values, start + j, end, prev, bound);
    __m512i d = lastLanes512(groups, j, n, p);
    uint32_t within = _mm512_mask_cmple_epu16_mask((__mmask32)((1u << (n - j)) - 1), d,
                                                   _mm512_set1_epi16((short)(bound < 0xFFFF ? bound : 0xFFFF)));
    return within ? start + j + (uint32_t)__builtin_ctz(within) : end;
}

// Whole blocks in steps against forms of prev made once; a last block cut short by the
// plain form as in the pass.
template <int kind>
AVX512_TARGET static void listedMinima512(PaletteOrderScratch* s, const uint64_t* values, uint32_t slots,
                                          const uint32_t* list, uint32_t count, uint64_t prev,
                                          uint32_t* blockMinimum) {
    const uint32_t width = stepWidth512<kind>();
    __m512i p[4];
    prevForms512<kind>(prev, p);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t b = list[i], start = b * paletteOrderBlock;
        if (slots - start < paletteOrderBlock) {
            vectorPass512<kind, false>(s, values, start, slots, prev, blockMinimum + b);
            continue;
        }
        const void* groups = formsFrom512<kind>(s, start);
        const void* dead = deadFrom512<kind>(s, start);
        __m512i minimum = stepDistances512<kind>(groups, dead, 0, p);
        for (uint32_t j = width; j < paletteOrderBlock; j += width)
            minimum = stepMinimum512<kind>(minimum, stepDistances512<kind>(groups, dead, j, p));
        blockMinimum[b] = laneMinimum512<kind>(minimum);
    }
}

AVX512_TARGET static uint64_t distancesWithin512(const uint32_t* distances, uint32_t n, uint32_t low,
                                                 uint32_t high) {
    __m512i l = _mm512_set1_epi32((int)low), t = _mm512_set1_epi32((int)(high - low));
    uint64_t mask = 0;
    uint32_t j = 0;
    for (; j + 16 <= n; j += 16) {
        __m512i x = _mm512_sub_epi32(_mm512_loadu_si512(distances + j), l);
        mask |= (uint64_t)_mm512_cmple_epu32_mask(x, t) << j;
    }
    return j == n ? mask : mask | distancesWithin(distances + j, n - j, low, high) << j;
}

// Coarse distances at most c (or equal to c), 128 a step into two byte-lane tallies (each
// lane counts at most one slot a step, 64 steps at the most, so no lane wraps), then 64,
// then the rest by the plain count. A lane's one is formed by saturating arithmetic, so
// that the tallies never wait on the mask registers: c + 1 less the byte is above 0 for a
// byte at most c; the byte XOR c is 0 for a byte equal to c, which counts the others.
template <bool equal>
AVX512_TARGET static inline __m512i coarseOnes512(const uint8_t* at, __m512i value) {
    __m512i x = _mm512_loadu_si512(at);
    __m512i above = equal ? _mm512_xor_si512(x, value) : _mm512_subs_epu8(value, x);
    return _mm512_min_epu8(above, _mm512_set1_epi8(1));
}

template <bool equal>
AVX512_TARGET static uint32_t countCoarse512(const uint8_t* coarse, uint32_t n, uint32_t c) {
    if (!equal && c >= 255) return n;
    const __m512i value = _mm512_set1_epi8((char)(equal ? c : c + 1));
    __m512i low = _mm512_setzero_si512(), high = _mm512_setzero_si512();
    uint32_t j = 0;
    for (; j + 128 <= n; j += 128) {
        low = _mm512_add_epi8(low, coarseOnes512<equal>(coarse + j, value));
        high = _mm512_add_epi8(high, coarseOnes512<equal>(coarse + j + 64, value));
    }
    if (j + 64 <= n) {
        low = _mm512_add_epi8(low, coarseOnes512<equal>(coarse + j, value));
        j += 64;
    }
    __m512i sums = _mm512_add_epi64(_mm512_sad_epu8(low, _mm512_setzero_si512()),
                                    _mm512_sad_epu8(high, _mm512_setzero_si512()));
    uint32_t ones = (uint32_t)_mm512_reduce_add_epi64(sums);
    return (equal ? j - ones : ones) + (equal ? countEqual : countAtMost)(coarse + j, n - j, c);
}

AVX512_TARGET static uint64_t coarseEqual512(const uint8_t* coarse, uint32_t n, uint32_t c) {
    if (n == 64) return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(coarse), _mm512_set1_epi8((char)c));
    return coarseEqual(coarse, n, c);
}

// The comparisons of 64 coarse distances a step.
struct EqualSteps512 {
    AVX512_TARGET static inline uint64_t equal(const uint8_t* at, uint32_t c) {
        return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(at), _mm512_set1_epi8((char)c));
    }
    AVX512_TARGET static inline uint32_t count(uint64_t m) { return (uint32_t)_mm_popcnt_u64(m); }
};

AVX512_TARGET static uint32_t nthEqual512(const uint8_t* coarse, uint32_t n, uint32_t c, uint32_t nth,
                                          uint32_t total) {
    return nthEqualInSteps<EqualSteps512>(coarse, n, c, nth, total);
}

// The places within each 64 at c compressed as bytes, one compression a step (compressing
// 16-bit lanes takes two, and each costs more than the rest of the step), then widened to
// slots; more than 32 found take a second store. Each store is a whole vector at the
// count found so far, within the room of n + 32.
AVX512_TARGET static uint32_t collectEqual512(const uint8_t* coarse, uint32_t n, uint32_t c, uint16_t* slots) {
    const __m512i value = _mm512_set1_epi8((char)c);
    const __m512i places = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46,
                                           45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28,
                                           27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,
                                           8, 7, 6, 5, 4, 3, 2, 1, 0);
    uint32_t found = 0, j = 0;
    for (; j + 64 <= n; j += 64) {
        uint64_t m = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(coarse + j), value);
        __m512i at = _mm512_maskz_compress_epi8(m, places), first = _mm512_set1_epi16((short)j);
        _mm512_storeu_si512(slots + found, _mm512_add_epi16(_mm512_cvtepu8_epi16(_mm512_castsi512_si256(at)), first));
        uint32_t count = (uint32_t)_mm_popcnt_u64(m);
        if (count > 32)
            _mm512_storeu_si512(slots + found + 32,
                                _mm512_add_epi16(_mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(at, 1)), first));
        found += count;
    }
    for (; j < n; j++)
        if (coarse[j] == c) slots[found++] = (uint16_t)j;
    return found;
}

// Up to 256 keys ranked by comparing each with all of them, 16 a step, until the one with
// rank keys below it turns up; more go to the plain selection. Past the last key the
// lanes hold the largest key, which no key lies above.
AVX512_TARGET static uint32_t keyAtRank512(uint32_t* keys, uint32_t n, uint32_t rank) {
    if (n > 256) return keyAtRank(keys, n, rank);
    for (uint32_t j = n; j % 16; j++) keys[j] = UINT32_MAX;
    for (uint32_t i = 0;; i++) {
        __m512i key = _mm512_set1_epi32((int)keys[i]);
        uint32_t below = 0;
        for (uint32_t j = 0; j < n; j += 16)
            below += (uint32_t)__builtin_popcount(_mm512_cmplt_epu32_mask(_mm512_loadu_si512(keys + j), key));
        if (below == rank) return keys[i];
    }
}

// The first of the blocks whose bound is smallest.
AVX512_TARGET static inline uint32_t firstAt512(const uint32_t* bound, uint32_t smallest) {
    for (uint32_t b = 0;; b += 16) {
        __mmask16 at = _mm512_cmpeq_epi32_mask(_mm512_loadu_si512(bound + b), _mm512_set1_epi32((int)smallest));
        if (at) return b + (uint32_t)__builtin_ctz(at);
    }
}

// Sixteen blocks a step as the AVX2 bounds, blocks without live entries (or past the last)
// masked past every distance.
AVX512_TARGET static uint32_t boxBounds512(const PaletteOrderScratch* s, uint64_t q, uint32_t blocks,
                                           uint32_t* bound) {
    uint32_t f[2];
    endpointFields(q, f);
    __m512i smallest = _mm512_set1_epi32(-1);
    for (uint32_t b = 0; b < blocks; b += 16) {
        __m512i sum = _mm512_setzero_si512();
        for (unsigned i = 0; i < 2; i++) {
            __m512i low = _mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i*)(s->box.low[i] + b)));
            __m512i high = _mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i*)(s->box.high[i] + b)));
            __m512i field = _mm512_set1_epi32((int)f[i]);
            __m512i gap = _mm512_max_epi32(_mm512_max_epi32(_mm512_sub_epi32(low, field), _mm512_sub_epi32(field, high)),
                                           _mm512_setzero_si512());
            sum = _mm512_add_epi32(sum, _mm512_mullo_epi32(gap, gap));
        }
        __m512i lowLive = _mm512_loadu_si512(s->live + b), highLive = _mm512_loadu_si512(s->live + b + 8);
        __mmask16 live = (__mmask16)(_mm512_test_epi64_mask(lowLive, lowLive) |
                                     _mm512_test_epi64_mask(highLive, highLive) << 8);
        if (blocks - b < 16) live &= (__mmask16)((1u << (blocks - b)) - 1);
        __m512i v = _mm512_mask_mov_epi32(_mm512_set1_epi32(-1), live, sum);
        _mm512_storeu_si512(bound + b, v);
        smallest = _mm512_min_epu32(smallest, v);
    }
    return firstAt512(bound, _mm512_reduce_min_epu32(smallest));
}

// Lanes of the step of 16 blocks from b that lie before the last block.
AVX512_TARGET static inline __mmask16 blocksFrom(uint32_t b, uint32_t blocks) {
    return blocks - b >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << (blocks - b)) - 1);
}

// One pass over keys of the reach above the block number (up to 128 blocks), so that the
// least key is the first block of the least reach; a reach too large for its key (only
// dead marks are) saturates, and where the least key is saturated, the reach are compared
// in full by a second pass. The shrinking kind stores each step of reach shrunk by step
// as it reads it.
template <bool shrink>
AVX512_TARGET static inline uint32_t leastReachOf512(uint32_t* reach, uint32_t blocks, uint32_t step) {
    const uint32_t blockBits = 7, saturated = UINT32_MAX >> blockBits;
    static_assert(paletteOrderBlockCount <= 1u << 7, "block numbers fit the low bits of a key");
    __m512i index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m512i keys = _mm512_set1_epi32(-1), by = _mm512_set1_epi32((int)step);
    for (uint32_t b = 0; b < blocks; b += 16) {
        __m512i r = _mm512_loadu_si512(reach + b);
        if (shrink) {
            r = _mm512_sub_epi32(_mm512_max_epu32(r, by), by);
            _mm512_storeu_si512(reach + b, r);
        }
        __m512i v = _mm512_min_epu32(r, _mm512_set1_epi32((int)saturated));
        __m512i key = _mm512_or_si512(_mm512_slli_epi32(v, blockBits), index);
        keys = _mm512_mask_min_epu32(keys, blocksFrom(b, blocks), keys, key);
        index = _mm512_add_epi32(index, _mm512_set1_epi32(16));
    }
    uint32_t key = _mm512_reduce_min_epu32(keys);
    if (key >> blockBits < saturated) return key & ((1u << blockBits) - 1);
    __m512i least = _mm512_set1_epi32(-1);
    for (uint32_t b = 0; b < blocks; b += 16)
        least = _mm512_mask_min_epu32(least, blocksFrom(b, blocks), least, _mm512_loadu_si512(reach + b));
    __m512i value = _mm512_set1_epi32((int)_mm512_reduce_min_epu32(least));
    for (uint32_t b = 0;; b += 16) {
        __mmask16 at = _mm512_mask_cmpeq_epu32_mask(blocksFrom(b, blocks), _mm512_loadu_si512(reach + b), value);
        if (at) return b + (uint32_t)__builtin_ctz(at);
    }
}

AVX512_TARGET static uint32_t shrinkReach512(uint32_t* reach, uint32_t blocks, uint32_t step) {
    return leastReachOf512<true>(reach, blocks, step);
}

AVX512_TARGET static uint32_t leastReach512(const uint32_t* reach, uint32_t blocks) {
    return leastReachOf512<false>(const_cast<uint32_t*>(reach), blocks, 0);
}

// A step's blocks compressed in a register and stored whole (a compressing store to memory
// is slow on some processors): at most b blocks are listed before step b, so the store ends
// within the room of blocks rounded up to 16. No branch on what a step lists, which the
// branch predictor could not know.
AVX512_TARGET static uint32_t listReach512(const uint32_t* reach, uint32_t blocks, uint32_t within, uint32_t skip,
                                           uint32_t* list) {
    const __m512i limit = _mm512_set1_epi32((int)within), left = _mm512_set1_epi32((int)skip);
    __m512i index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    uint32_t count = 0;
    for (uint32_t b = 0; b < blocks; b += 16) {
        __mmask16 in = _mm512_mask_cmple_epu32_mask(blocksFrom(b, blocks), _mm512_loadu_si512(reach + b), limit);
        in &= (__mmask16)~_mm512_cmpeq_epi32_mask(index, left);
        _mm512_storeu_si512(list + count, _mm512_maskz_compress_epi32(in, index));
        count += (uint32_t)__builtin_popcount(in);
        index = _mm512_add_epi32(index, _mm512_set1_epi32(16));
    }
    return count;
}

// Rooted in doubles, eight blocks a step: the vector root is rounded as the plain one.
AVX512_TARGET static void reachOfMinima512(const uint32_t* minimum, uint32_t blocks, int rooted, uint32_t* reach) {
    if (!rooted) {
        for (uint32_t b = 0; b < blocks; b += 16) _mm512_storeu_si512(reach + b, _mm512_loadu_si512(minimum + b));
        return;
    }
    __m512d scale = _mm512_set1_pd((double)(reachScale * reachScale));
    for (uint32_t b = 0; b < blocks; b += 8) {
        __m512d d = _mm512_cvtepu32_pd(_mm256_loadu_si256((const __m256i*)(minimum + b)));
        _mm256_storeu_si256((__m256i*)(reach + b), _mm512_cvttpd_epu32(_mm512_sqrt_pd(_mm512_mul_pd(d, scale))));
    }
}

// Color endpoints' dot form squeezed as the selectors' byte planes are, a block at a time:
// each half of it (a group of 32 slots) compressed plane by plane, stored in two parts where
// it straddles two groups; then the values. Every store lands at or below the slots read so
// far, and the blocks before the first dead slot stay in place.
AVX512_TARGET static uint32_t squeezeDots512(PaletteOrderScratch* s, uint64_t* values, uint32_t slots) {
    const uint32_t group = paletteOrderWideGroup;
    uint32_t n = 0, blocks = (slots + paletteOrderBlock - 1) / paletteOrderBlock;
    for (uint32_t b = 0; b < blocks; b++) {
        uint32_t start = b * paletteOrderBlock;
        uint64_t live = s->live[b];
        if (n == start && live == lowBits(slots - start)) {
            n += (uint32_t)__builtin_popcountll(live);
            continue;
        }
        for (uint32_t h = 0, to = n; h < 2; h++) {
            uint32_t half = (uint32_t)(live >> group * h), count = (uint32_t)__builtin_popcount(half);
            if (!count) continue;
            uint32_t at = to % group, room = group - at;
            // The live slots that fill the group moved to, and those past it.
            uint32_t first = count > room ? _pdep_u32((uint32_t)lowBits(room), half) : half, rest = half & ~first;
            const uint16_t* from = s->dots + dotGroupOf(start + group * h);
            uint16_t* into = s->dots + dotGroupOf(to);
            for (unsigned k = 0; k < 4; k++) {
                __m512i plane = _mm512_loadu_si512(from + k * group);
                _mm512_mask_storeu_epi16(into + k * group + at, (__mmask32)lowBits(count < room ? count : room),
                                         _mm512_maskz_compress_epi16(first, plane));
                if (rest)
                    _mm512_mask_storeu_epi16(into + (4 + k) * group, (__mmask32)lowBits(count - room),
                                             _mm512_maskz_compress_epi16(rest, plane));
            }
            to += count;
        }
        n = moveLiveValues512(values, start, live, n);
    }
    return n;
}

// The block boxes of the endpoint kinds: per block the least and largest of each byte of
// the forms, over the lanes of the block's slots, those past the last slot left out, folded
// down to one 16-bit lane (color endpoints: per plane of the dot form; alpha endpoints: both
// endpoints of the packed form, each in the low byte of its 16-bit half, as one pair).
AVX512_TARGET static inline uint16_t foldBytes512(__m512i v, bool low, bool pairs) {
    __m256i y = low ? _mm256_min_epu8(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1))
                    : _mm256_max_epu8(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    __m128i x = low ? _mm_min_epu8(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1))
                    : _mm_max_epu8(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1));
    x = low ? _mm_min_epu8(x, _mm_srli_si128(x, 8)) : _mm_max_epu8(x, _mm_srli_si128(x, 8));
    x = low ? _mm_min_epu8(x, _mm_srli_si128(x, 4)) : _mm_max_epu8(x, _mm_srli_si128(x, 4));
    if (pairs) {
        uint32_t both = (uint32_t)_mm_cvtsi128_si32(x);
        return (uint16_t)((both & 0xFF) | (both >> 8 & 0xFF00));
    }
    x = low ? _mm_min_epu8(x, _mm_srli_si128(x, 2)) : _mm_max_epu8(x, _mm_srli_si128(x, 2));
    return (uint16_t)_mm_cvtsi128_si32(x);
}

template <int kind>
AVX512_TARGET static void measureBoxes512(PaletteOrderScratch* s, uint32_t slots) {
    const uint32_t group = paletteOrderWideGroup;
    for (uint32_t b = 0; b * paletteOrderBlock < slots; b++) {
        uint32_t start = b * paletteOrderBlock, n = slots - start < paletteOrderBlock ? slots - start : paletteOrderBlock;
        if (kind == paletteAlphaEndpoints) {
            __m512i low = _mm512_set1_epi32(-1), high = _mm512_setzero_si512();
            for (uint32_t j = 0; j < paletteOrderBlock; j += 16) {
                __mmask16 in = (__mmask16)lowBits(n > j ? n - j : 0);
                __m512i v = _mm512_maskz_loadu_epi32(in, s->packed + start + j);
                low = _mm512_min_epu8(low, _mm512_mask_mov_epi32(_mm512_set1_epi32(-1), in, v));
                high = _mm512_max_epu8(high, v);
            }
            s->nearBox.low[0][b] = foldBytes512(low, true, true);
            s->nearBox.high[0][b] = foldBytes512(high, false, true);
            continue;
        }
        __mmask32 first = (__mmask32)lowBits(n < group ? n : group), second = (__mmask32)lowBits(n > group ? n - group : 0);
        const uint16_t* forms = s->dots + dotGroupOf(start);
        for (unsigned k = 0; k < 3; k++) {
            __m512i a = _mm512_loadu_si512(forms + k * group), c = _mm512_loadu_si512(forms + (4 + k) * group);
            __m512i low = _mm512_min_epu8(_mm512_mask_mov_epi16(_mm512_set1_epi16(-1), first, a),
                                          _mm512_mask_mov_epi16(_mm512_set1_epi16(-1), second, c));
            __m512i high = _mm512_max_epu8(_mm512_maskz_mov_epi16(first, a), _mm512_maskz_mov_epi16(second, c));
            s->nearBox.low[k][b] = foldBytes512(low, true, false);
            s->nearBox.high[k][b] = foldBytes512(high, false, false);
        }
    }
    s->nearBox.lastNearest = 0;
    s->nearBox.emptyBlocks[0] = s->nearBox.emptyBlocks[1] = 0;
}

// The distances of the slots of block b (of slots [0, slots)) in the steps of a kind, the
// lanes past the last slot marked dead: color endpoints in two steps of 32, alpha endpoints
// in four of 16 (whose dead marks lie past the slots).
template <int kind>
AVX512_TARGET static inline void blockDistances512(const PaletteOrderScratch* s, uint32_t b, uint32_t slots,
                                                   const __m512i* p, __m512i* d) {
    const uint32_t group = paletteOrderWideGroup;
    uint32_t start = b * paletteOrderBlock, n = slots - start;
    if (kind == paletteAlphaEndpoints) {
        for (uint32_t j = 0; j < 4; j++) {
            __mmask16 in = (__mmask16)lowBits(n > 16 * j ? n - 16 * j : 0);
            d[j] = _mm512_mask_mov_epi32(_mm512_set1_epi32(-1), in,
                                         stepDistances512<kind>(s->packed + start, s->dead32 + start, 16 * j, p));
        }
        return;
    }
    const void* forms = s->dots + dotGroupOf(start);
    if (n >= paletteOrderBlock) {
        d[0] = stepDistances512<kind>(forms, nullptr, 0, p);
        d[1] = stepDistances512<kind>(forms, nullptr, group, p);
        return;
    }
    d[0] = n >= group ? stepDistances512<kind>(forms, nullptr, 0, p) : lastLanes512(forms, 0, n, p);
    d[1] = n > group ? lastLanes512(forms, group, n, p) : _mm512_set1_epi16(-1);
}

// The steps of a block, their least and the places at a distance, by kind.
template <int kind>
static constexpr uint32_t blockSteps512() {
    return kind == paletteAlphaEndpoints ? 4 : 2;
}

template <int kind>
AVX512_TARGET static inline uint32_t blockLeast512(const __m512i* d) {
    if (kind == paletteAlphaEndpoints)
        return _mm512_reduce_min_epu32(_mm512_min_epu32(_mm512_min_epu32(d[0], d[1]), _mm512_min_epu32(d[2], d[3])));
    return laneMinimum512<kind>(_mm512_min_epu16(d[0], d[1]));
}

template <int kind>
AVX512_TARGET static inline uint64_t blockAt512(const __m512i* d, uint32_t distance) {
    if (kind == paletteAlphaEndpoints) {
        __m512i at = _mm512_set1_epi32((int)distance);
        uint64_t m = 0;
        for (uint32_t j = 0; j < 4; j++) m |= (uint64_t)_mm512_cmpeq_epi32_mask(d[j], at) << 16 * j;
        return m;
    }
    __m512i at = _mm512_set1_epi16((short)distance);
    return (uint64_t)_mm512_cmpeq_epi16_mask(d[0], at) | (uint64_t)_mm512_cmpeq_epi16_mask(d[1], at) << 32;
}

// The bounds of 32 blocks from b of color endpoints in 16-bit lanes: the byte gaps on either
// side of the box, one of them 0, squared and summed in pairs by a multiply-add; the greens,
// doubled in the dot form, quartered. Of 16 alpha endpoint blocks in 32-bit lanes: the gaps
// of both endpoints widened to 16 bits, squared and summed by one multiply-add.
template <int kind>
AVX512_TARGET static inline __m512i boxBoundsFrom512(const PaletteOrderScratch* s, uint32_t b, const __m512i* field) {
    if (kind == paletteAlphaEndpoints) {
        __m256i q = _mm512_castsi512_si256(field[0]);
        __m256i gap = _mm256_or_si256(
            _mm256_subs_epu8(_mm256_loadu_si256((const __m256i*)(s->nearBox.low[0] + b)), q),
            _mm256_subs_epu8(q, _mm256_loadu_si256((const __m256i*)(s->nearBox.high[0] + b))));
        __m512i wide = _mm512_cvtepu8_epi16(gap);
        return _mm512_madd_epi16(wide, wide);
    }
    __m512i sum[3];
    for (unsigned k = 0; k < 3; k++) {
        __m512i gap = _mm512_or_si512(_mm512_subs_epu8(_mm512_loadu_si512(s->nearBox.low[k] + b), field[k]),
                                      _mm512_subs_epu8(field[k], _mm512_loadu_si512(s->nearBox.high[k] + b)));
        sum[k] = _mm512_maddubs_epi16(gap, gap);
    }
    return _mm512_add_epi16(_mm512_add_epi16(sum[0], sum[1]), _mm512_srli_epi16(sum[2], 2));
}

// The nearest entry of the endpoint kinds through the block boxes: the gap from the query to
// each block's box bounds the distance of its entries, which only die after the boxes are
// measured; the bounds are held in registers (four of 32 color endpoint blocks, eight of 16
// alpha endpoint ones), each block's raised past every distance once it is measured. A
// block found without live entries is not measured again until the boxes are.
template <int kind>
AVX512_TARGET static uint32_t nearestInBoxes512(PaletteOrderScratch* s, const uint64_t*, uint32_t slots, uint64_t prev,
                                                uint32_t* distance) {
    const bool narrow = kind == paletteColorEndpoints;
    const uint32_t blocks = (slots + paletteOrderBlock - 1) / paletteOrderBlock, step = narrow ? 32 : 16;
    const uint32_t vectors = paletteOrderBlockCount / step, empty = narrow ? 0xFFFF : 0xFFFFFFFF;
    static_assert(paletteOrderBlockCount == 128, "block numbers fit seven bits, the bounds eight registers");
    __m512i p[4];
    prevForms512<kind>(prev, p);
    __m512i field[3];
    if (narrow)
        for (unsigned k = 0; k < 3; k++) field[k] = _mm512_set1_epi16((short)endpointDotPlane(prev, k));
    else
        field[0] = _mm512_set1_epi16((short)(prev & 0xFFFF));
    __m512i bound[8];
    for (uint32_t r = 0; r < vectors; r++) {
        uint32_t b = r * step;
        if (b >= blocks) {
            bound[r] = _mm512_set1_epi32(-1);
            continue;
        }
        uint32_t live = ~(uint32_t)(s->nearBox.emptyBlocks[b / 64] >> b % 64);
        if (blocks - b < step) live &= (uint32_t)lowBits(blocks - b);
        __m512i v = boxBoundsFrom512<kind>(s, b, field);
        bound[r] = narrow ? _mm512_mask_mov_epi16(_mm512_set1_epi16(-1), (__mmask32)live, v)
                          : _mm512_mask_mov_epi32(_mm512_set1_epi32(-1), (__mmask16)live, v);
    }
    // The blocks within a reach that grows eightfold each round, but never past the least
    // distance found, measured a round at a time (a round's blocks do not wait on one
    // another); done once the reach covers that distance. It starts at the last query's
    // distance, as the distances of a walk through near entries change slowly: fewer rounds,
    // each with its branches that no predictor knows, for a few more blocks measured. (The
    // least bound is mostly 0, the query lying in the box of the block it was taken from.)
    // The least distance found is kept above its block's number, so that the lowest block at
    // the least distance is one minimum away, without a branch, and the distances of that
    // block in registers, so that its first slot at the distance needs no second weighing.
    uint32_t nearestKey = UINT32_MAX, guess = s->nearBox.lastNearest;
    __m512i best[4];
    for (uint32_t j = 0; j < 4; j++) best[j] = _mm512_set1_epi32(-1);
    for (uint32_t reach = guess > 2 ? guess : 2;; reach *= 8) {
        uint32_t nearest = nearestKey >> 7, within = reach < nearest ? reach : nearest;
        uint64_t in[2] = {0, 0};
        if (narrow) {
            __m512i limit = _mm512_set1_epi16((short)(within < 0xFFFF ? within : 0xFFFE));
            for (uint32_t r = 0; r < 4; r++) {
                __mmask32 m = _mm512_cmple_epu16_mask(bound[r], limit);
                bound[r] = _mm512_mask_mov_epi16(bound[r], m, _mm512_set1_epi16(-1));
                in[r / 2] |= (uint64_t)m << 32 * (r % 2);
            }
        } else {
            __m512i limit = _mm512_set1_epi32((int)(within < 0xFFFFFFFF ? within : 0xFFFFFFFE));
            for (uint32_t r = 0; r < 8; r++) {
                __mmask16 m = _mm512_cmple_epu32_mask(bound[r], limit);
                bound[r] = _mm512_mask_mov_epi32(bound[r], m, _mm512_set1_epi32(-1));
                in[r / 4] |= (uint64_t)m << 16 * (r % 4);
            }
        }
        for (uint64_t low = in[0], high = in[1]; low | high;) {
            uint32_t b = low ? (uint32_t)__builtin_ctzll(low) : 64 + (uint32_t)__builtin_ctzll(high);
            if (low) low &= low - 1;
            else high &= high - 1;
            __m512i d[4];
            blockDistances512<kind>(s, b, slots, p, d);
            uint32_t m = blockLeast512<kind>(d), key = (m < 0xFFFFFF ? m : 0xFFFFFF) << 7 | b;
            s->nearBox.emptyBlocks[b / 64] |= (uint64_t)(m == empty) << b % 64;
            __mmask16 nearer = (__mmask16)-(uint32_t)(key < nearestKey);
            for (uint32_t j = 0; j < blockSteps512<kind>(); j++) best[j] = _mm512_mask_mov_epi32(best[j], nearer, d[j]);
            nearestKey = key < nearestKey ? key : nearestKey;
        }
        if (reach >= nearestKey >> 7 || reach > (narrow ? 0xFFFFu : 0x1FFFFu)) break;
    }
    uint32_t nearest = nearestKey >> 7, tie = nearestKey & 127;
    s->nearBox.lastNearest = nearest;
    *distance = nearest;
    return tie * paletteOrderBlock + (uint32_t)__builtin_ctzll(blockAt512<kind>(best, nearest));
}

const OrderKernels* avx512OrderKernels() {
    const SelectorByteKernels* bytes = selectorByteKernels512();
    static const OrderKernels kernels = {
        {vectorPass512<0, true>, bytes->pass[0], vectorPass512<2, true>, bytes->pass[1]},
        {vectorPass512<0, false>, bytes->minima[0], vectorPass512<2, false>, bytes->minima[1]},
        {listedMinima512<0>, bytes->listedMinima[0], listedMinima512<2>, bytes->listedMinima[1]},
        distancesWithin512,
        boxBounds512,
        countCoarse512<false>,
        countCoarse512<true>,
        coarseEqual512,
        collectEqual512,
        keyAtRank512,
        shrinkReach512,
        leastReach512,
        listReach512,
        reachOfMinima512,
        // The endpoint kinds' pass to be counted keeps their distances too, color endpoints'
        // in the 16 bits of their lanes.
        {coarsePass512<0, keepNarrow>, bytes->coarsePass[0], coarsePass512<2, keepWide>, bytes->coarsePass[1]},
        nthEqual512,
        {firstWithin512<0>, bytes->firstWithin[0], firstWithin512<2>, bytes->firstWithin[1]},
        {slotFormDots, slotFormBytes, slotFormGroups, slotFormBytes},
        {squeezeDots512, bytes->squeeze[0], nullptr, bytes->squeeze[1]},
        {nearestInBoxes512<0>, bytes->nearest[0], nearestInBoxes512<2>, bytes->nearest[1]},
        {measureBoxes512<0>, nullptr, measureBoxes512<2>, nullptr},
    };
    int usable = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                 __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bitalg") &&
                 __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                 __builtin_cpu_supports("bmi2") &&
                 __builtin_cpu_supports("popcnt");
    return usable ? &kernels : nullptr;
}

#else
const OrderKernels* avx512OrderKernels() { return nullptr; }
#endif
