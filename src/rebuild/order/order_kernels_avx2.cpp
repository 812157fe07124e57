// The x86 kernels of order recovery, in AVX2 with POPCNT: distance passes of every kind,
// range masks and counts over stored distances, and the block bounds. Compiled for these
// function by function, so the rest of the build runs on any x86-64; used only where the
// processor has both.
#include "rebuild/order/order_kernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#include "rebuild/order/block_boxes.h"
#include "rebuild/order/distance_plain.h"
#include "rebuild/order/slot_forms.h"

__attribute__((target("avx2,popcnt"))) static inline uint32_t horizontalMinimumAvx2(__m256i v) {
    __m128i m = _mm_min_epu32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0xB1));
    return (uint32_t)_mm_cvtsi128_si32(m);
}

// Alpha endpoints in 16-bit lanes: the two endpoints of an entry are adjacent lanes, so
// one multiply-add squares and sums both differences.
__attribute__((target("avx2,popcnt"))) static inline __m256i alphaEndpointDistancesAvx2(__m256i x, __m256i p) {
    __m256i d = _mm256_sub_epi16(x, p);
    return _mm256_madd_epi16(d, d);
}

// Color endpoints from their three planes of byte pairs: a byte difference is at most 63
// (62 for the doubled red and blue), so its absolute value squares in a signed byte
// multiply-add, which sums the pair; the total stays below 2^15.
__attribute__((target("avx2,popcnt"))) static inline __m256i colorEndpointDistancesAvx2(const __m256i* group,
                                                                                 const __m256i* p) {
    __m256i sum = _mm256_setzero_si256();
    for (unsigned b = 0; b < 3; b++) {
        __m256i d = _mm256_abs_epi8(_mm256_sub_epi8(_mm256_loadu_si256(group + b), p[b]));
        sum = _mm256_add_epi16(sum, _mm256_maddubs_epi16(d, d));
    }
    return sum;
}

// A byte shuffle of both nibbles of every byte with a 16-entry table, summed per byte.
__attribute__((target("avx2,popcnt"))) static inline __m256i nibbleLookupAvx2(__m256i x, __m256i table) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    __m256i lo = _mm256_shuffle_epi8(table, _mm256_and_si256(x, low));
    __m256i hi = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low));
    return _mm256_add_epi8(lo, hi);
}

// The forms of prev that a step of each kind compares against.
template <int kind>
__attribute__((target("avx2,popcnt"))) static inline void prevFormsAvx2(uint64_t prev, __m256i* p) {
    uint32_t q = (uint32_t)prev;
    if (kind == paletteColorEndpoints) {
        for (unsigned b = 0; b < 3; b++) p[b] = _mm256_set1_epi16((short)endpointPlane(prev, b));
    } else if (kind == paletteAlphaEndpoints) {
        p[0] = _mm256_set1_epi32((int)spreadEndpoints(q));
    } else if (kind == paletteColorSelectors) {
        p[0] = _mm256_set1_epi32((int)(q & 0x0F0F0F0Fu));
        p[1] = _mm256_set1_epi32((int)((q >> 4) & 0x0F0F0F0Fu));
    } else {
        for (unsigned b = 0; b < 3; b++) p[b] = _mm256_set1_epi16((short)selectorPlane(prev, b));
    }
}

// Entries per step of a kind: 16 in 16-bit lanes, 8 in 32-bit ones.
template <int kind>
static constexpr uint32_t stepWidth() {
    return kind == paletteColorEndpoints || kind == paletteAlphaSelectors ? 16 : 8;
}

// The distances of the step of entries from slot j on (a multiple of the step width).
// Color selectors: one byte shuffle as a 16-entry table gives the weight of the two
// selectors of a nibble. Alpha selectors: with b0, b1, b2 the bits of a selector's XOR,
// its weight is 2·(b0|b1|b2) + 2·b2 + (b1^b2), so a distance is a weighted sum of three
// popcounts of the bit planes, taken per nibble by byte shuffles.
template <int kind>
__attribute__((target("avx2,popcnt"))) static inline __m256i formDistancesAvx2(const void* groups, uint32_t j,
                                                                        const __m256i* p) {
    if (kind == paletteAlphaEndpoints)
        return alphaEndpointDistancesAvx2(_mm256_loadu_si256((const __m256i*)((const uint32_t*)groups + j)), p[0]);
    if (kind == paletteColorEndpoints)
        return colorEndpointDistancesAvx2((const __m256i*)((const uint16_t*)groups + j * 3), p);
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

// The same with dead slots marked: dead holds the marks from the first slot of groups.
template <int kind>
__attribute__((target("avx2,popcnt"))) static inline __m256i stepDistancesAvx2(const void* groups, const void* dead,
                                                                        uint32_t j, const __m256i* p) {
    __m256i mark;
    if (stepWidth<kind>() == 16) mark = _mm256_loadu_si256((const __m256i*)((const uint16_t*)dead + j));
    else if (narrowLanes(kind)) mark = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i*)((const uint16_t*)dead + j)));
    else mark = _mm256_loadu_si256((const __m256i*)((const uint32_t*)dead + j));
    return _mm256_or_si256(formDistancesAvx2<kind>(groups, j, p), mark);
}

// Stores a step's coarse bytes from slot j on, and its distances as keep says (in 16 bits
// only from 16-bit lanes).
template <int kind, int keep>
__attribute__((target("avx2,popcnt"))) static inline void storeStepAvx2(PaletteOrderScratch* s, uint32_t j, __m256i d) {
    const unsigned shift = coarseShift(kind);
    uint32_t* distances = s->distances + j;
    uint8_t* coarse = s->coarse + j;
    if (stepWidth<kind>() == 8) {
        _mm256_storeu_si256((__m256i*)distances, d);
        __m256i c = _mm256_add_epi32(_mm256_min_epu32(_mm256_srli_epi32(d, shift), _mm256_set1_epi32(largestCoarse)),
                                     _mm256_srli_epi32(d, deadBit(kind)));
        __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1));
        _mm_storel_epi64((__m128i*)coarse, _mm_packus_epi16(words, words));
        return;
    }
    if (keep == keepNarrow) {
        _mm256_storeu_si256((__m256i*)(s->narrowDistances + j), d);
    } else {
        _mm256_storeu_si256((__m256i*)distances, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(d)));
        _mm256_storeu_si256((__m256i*)(distances + 8), _mm256_cvtepu16_epi32(_mm256_extracti128_si256(d, 1)));
    }
    __m256i c = _mm256_add_epi16(_mm256_min_epu16(_mm256_srli_epi16(d, shift), _mm256_set1_epi16(largestCoarse)),
                                 _mm256_srli_epi16(d, deadBit(kind)));
    _mm_storeu_si128((__m128i*)coarse, _mm_packus_epi16(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1)));
}

template <int kind>
__attribute__((target("avx2,popcnt"))) static inline __m256i stepMinimumAvx2(__m256i a, __m256i b) {
    return stepWidth<kind>() == 8 ? _mm256_min_epu32(a, b) : _mm256_min_epu16(a, b);
}

// The smallest lane: of 32-bit lanes directly, of 16-bit ones in one step.
template <int kind>
__attribute__((target("avx2,popcnt"))) static inline uint32_t stepLaneMinimumAvx2(__m256i v) {
    if (stepWidth<kind>() == 8) return horizontalMinimumAvx2(v);
    __m128i m = _mm_min_epu16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return (uint32_t)_mm_cvtsi128_si32(_mm_minpos_epu16(m)) & 0xFFFF;
}

// The vector pass of every kind: full blocks in unrolled steps, the last block in steps
// and then the plain form for what is left.
template <int kind, bool store, int keep = keepWide>
__attribute__((target("avx2,popcnt"))) static void vectorPassAvx2(PaletteOrderScratch* s, const uint64_t* values,
                                                           uint32_t start, uint32_t end, uint64_t prev,
                                                           uint32_t* blockMinimum) {
    const uint32_t width = stepWidth<kind>();
    const void* groups = groupsAt(s, kind, start);
    const void* dead = narrowLanes(kind) ? (const void*)(s->dead16 + start) : (const void*)(s->dead32 + start);
    uint32_t n = end - start;
    __m256i p[3];
    prevFormsAvx2<kind>(prev, p);
    uint32_t from = 0;
    for (; from + paletteOrderBlock <= n; from += paletteOrderBlock) {
        __m256i minimum = stepDistancesAvx2<kind>(groups, dead, from, p);
        if (store) storeStepAvx2<kind, keep>(s, start + from, minimum);
#pragma GCC unroll 8
        for (uint32_t j = from + width; j < from + paletteOrderBlock; j += width) {
            __m256i d = stepDistancesAvx2<kind>(groups, dead, j, p);
            if (store) storeStepAvx2<kind, keep>(s, start + j, d);
            minimum = stepMinimumAvx2<kind>(minimum, d);
        }
        blockMinimum[from / paletteOrderBlock] = stepLaneMinimumAvx2<kind>(minimum);
    }
    if (from == n) return;
    uint32_t j = from, m = UINT32_MAX;
    if (j + width <= n) {
        __m256i minimum = stepDistancesAvx2<kind>(groups, dead, j, p);
        if (store) storeStepAvx2<kind, keep>(s, start + j, minimum);
        for (j += width; j + width <= n; j += width) {
            __m256i d = stepDistancesAvx2<kind>(groups, dead, j, p);
            if (store) storeStepAvx2<kind, keep>(s, start + j, d);
            minimum = stepMinimumAvx2<kind>(minimum, d);
        }
        m = stepLaneMinimumAvx2<kind>(minimum);
    }
    if (j < n) {
        uint32_t rest;
        distancePass<kind, store, keep>(s, values, start + j, end, prev, &rest);
        m = rest < m ? rest : m;
    }
    blockMinimum[from / paletteOrderBlock] = m;
}

// Eight blocks a step in 32-bit lanes; at most one of a field's two gaps is positive.
__attribute__((target("avx2,popcnt"))) static uint32_t boxBoundsAvx2(const PaletteOrderScratch* s, uint64_t q,
                                                                     uint32_t blocks, uint32_t* bound) {
    uint32_t f[2];
    endpointFields(q, f);
    for (uint32_t b = 0; b < blocks; b += 8) {
        __m256i sum = _mm256_setzero_si256();
        for (unsigned i = 0; i < 2; i++) {
            __m256i low = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)(s->box.low[i] + b)));
            __m256i high = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)(s->box.high[i] + b)));
            __m256i field = _mm256_set1_epi32((int)f[i]);
            __m256i gap = _mm256_max_epi32(_mm256_max_epi32(_mm256_sub_epi32(low, field), _mm256_sub_epi32(field, high)),
                                           _mm256_setzero_si256());
            sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(gap, gap));
        }
        _mm256_storeu_si256((__m256i*)(bound + b), sum);
    }
    return nearestLiveBlock(s, blocks, bound);
}

__attribute__((target("avx2,popcnt"))) static uint64_t distancesWithinAvx2(const uint32_t* distances, uint32_t n,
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

// Unsigned bytes at most c: min(x, c) == x.
__attribute__((target("avx2,popcnt"))) static inline __m256i bytesAtMostAvx2(const uint8_t* at, __m256i c) {
    __m256i x = _mm256_loadu_si256((const __m256i*)at);
    return _mm256_cmpeq_epi8(_mm256_min_epu8(x, c), x);
}

__attribute__((target("avx2,popcnt"))) static uint32_t countAtMostAvx2(const uint8_t* coarse, uint32_t n, uint32_t c) {
    __m256i limit = _mm256_set1_epi8((char)c);
    uint32_t count = 0, j = 0;
    for (; j + 32 <= n; j += 32)
        count += (uint32_t)__builtin_popcount((uint32_t)_mm256_movemask_epi8(bytesAtMostAvx2(coarse + j, limit)));
    return count + countAtMost(coarse + j, n - j, c);
}

__attribute__((target("avx2,popcnt"))) static uint32_t countEqualAvx2(const uint8_t* coarse, uint32_t n, uint32_t c) {
    __m256i value = _mm256_set1_epi8((char)c);
    uint32_t count = 0, j = 0;
    for (; j + 32 <= n; j += 32) {
        __m256i x = _mm256_loadu_si256((const __m256i*)(coarse + j));
        count += (uint32_t)__builtin_popcount((uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, value)));
    }
    return count + countEqual(coarse + j, n - j, c);
}

__attribute__((target("avx2,popcnt"))) static uint64_t coarseEqualAvx2(const uint8_t* coarse, uint32_t n, uint32_t c) {
    __m256i value = _mm256_set1_epi8((char)c);
    uint64_t mask = 0;
    uint32_t j = 0;
    for (; j + 32 <= n; j += 32) {
        __m256i x = _mm256_loadu_si256((const __m256i*)(coarse + j));
        mask |= (uint64_t)(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, value)) << j;
    }
    return j == n ? mask : mask | coarseEqual(coarse + j, n - j, c) << j;
}

__attribute__((target("avx2,popcnt"))) static uint32_t collectEqualAvx2(const uint8_t* coarse, uint32_t n, uint32_t c,
                                                                        uint16_t* slots) {
    __m256i value = _mm256_set1_epi8((char)c);
    uint32_t found = 0, j = 0;
    for (; j + 32 <= n; j += 32) {
        __m256i x = _mm256_loadu_si256((const __m256i*)(coarse + j));
        for (uint32_t m = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, value)); m; m &= m - 1)
            slots[found++] = (uint16_t)(j + (uint32_t)__builtin_ctz(m));
    }
    for (; j < n; j++)
        if (coarse[j] == c) slots[found++] = (uint16_t)j;
    return found;
}

// The comparisons of 64 coarse distances a step, as two halves.
struct EqualStepsAvx2 {
    __attribute__((target("avx2,popcnt"))) static inline uint64_t equal(const uint8_t* at, uint32_t value) {
        __m256i c = _mm256_set1_epi8((char)value);
        uint32_t low = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i*)at), c));
        uint32_t high =
            (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i*)(at + 32)), c));
        return (uint64_t)high << 32 | low;
    }
    __attribute__((target("avx2,popcnt"))) static inline uint32_t count(uint64_t m) {
        return (uint32_t)_mm_popcnt_u64(m);
    }
};

__attribute__((target("avx2,popcnt"))) static uint32_t nthEqualAvx2(const uint8_t* coarse, uint32_t n, uint32_t c,
                                                                    uint32_t nth, uint32_t total) {
    return nthEqualInSteps<EqualStepsAvx2>(coarse, n, c, nth, total);
}

template <int kind>
__attribute__((target("avx2,popcnt"))) static void listedMinimaAvx2(PaletteOrderScratch* s, const uint64_t* values,
                                                                    uint32_t slots, const uint32_t* list,
                                                                    uint32_t count, uint64_t prev,
                                                                    uint32_t* blockMinimum) {
    for (uint32_t i = 0; i < count; i++) {
        uint32_t start = list[i] * paletteOrderBlock;
        uint32_t end = slots - start < paletteOrderBlock ? slots : start + paletteOrderBlock;
        vectorPassAvx2<kind, false>(s, values, start, end, prev, blockMinimum + list[i]);
    }
}

// Up to 256 keys ranked by comparing each with all of them, 8 a step, until the one with
// rank keys below it turns up; more go to the plain selection. The comparisons are signed,
// so keys and the one compared have their top bit flipped; past the last key the lanes
// hold the largest key, which no key lies above.
__attribute__((target("avx2,popcnt"))) static uint32_t keyAtRankAvx2(uint32_t* keys, uint32_t n, uint32_t rank) {
    if (n > 256) return keyAtRank(keys, n, rank);
    for (uint32_t j = n; j % 8; j++) keys[j] = UINT32_MAX;
    const __m256i flip = _mm256_set1_epi32(INT32_MIN);
    for (uint32_t i = 0;; i++) {
        __m256i key = _mm256_set1_epi32((int)(keys[i] ^ 0x80000000u));
        uint32_t below = 0;
        for (uint32_t j = 0; j < n; j += 8) {
            __m256i k = _mm256_xor_si256(_mm256_loadu_si256((const __m256i*)(keys + j)), flip);
            below += (uint32_t)__builtin_popcount(
                (uint32_t)_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(key, k))));
        }
        if (below == rank) return keys[i];
    }
}

const OrderKernels* avx2OrderKernels() {
    static const OrderKernels kernels = {
        {vectorPassAvx2<0, true>, vectorPassAvx2<1, true>,
         vectorPassAvx2<2, true>, vectorPassAvx2<3, true>},
        {vectorPassAvx2<0, false>, vectorPassAvx2<1, false>,
         vectorPassAvx2<2, false>, vectorPassAvx2<3, false>},
        {listedMinimaAvx2<0>, listedMinimaAvx2<1>, listedMinimaAvx2<2>, listedMinimaAvx2<3>},
        distancesWithinAvx2,
        boxBoundsAvx2,
        countAtMostAvx2,
        countEqualAvx2,
        coarseEqualAvx2,
        collectEqualAvx2,
        keyAtRankAvx2,
        shrinkReach,
        leastReach,
        listReach,
        reachOfMinima,
        {vectorPassAvx2<0, true, keepNarrow>, vectorPassAvx2<1, true>,
         vectorPassAvx2<2, true>, vectorPassAvx2<3, true>},
        nthEqualAvx2,
        {firstWithinPlain<0>, firstWithinPlain<1>, firstWithinPlain<2>, firstWithinPlain<3>},
        {slotFormGroups, slotFormGroups, slotFormGroups, slotFormGroups},
        {nullptr, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") ? &kernels : nullptr;
}

#else
const OrderKernels* avx2OrderKernels() { return nullptr; }
#endif
