// The AVX-512 kernels of the selector kinds (with VBMI): slots in byte planes, six bits of
// the value a byte, weighed a whole block of 64 at a time by table lookups, the distances
// summed in bytes and the block minima of sixteen blocks folded together.
#include "rebuild/order/selector_bytes_avx512.h"

#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#if !defined(__clang__)
// GCC 12 takes the undefined placeholders inside its own AVX-512 intrinsics for
// uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "rebuild/order/distance_plain.h"
#include "rebuild/order/live_values_avx512.h"
#include "rebuild/order/slot_forms.h"

// The helpers of the kernels, inlined into each so that their tables stay in registers.
#define AVX512_INLINE AVX512_TARGET static inline __attribute__((always_inline))

// Selectors in byte planes: a plane byte holds six bits of the value, three color or two
// alpha selectors, whose weight against the same six bits of prev is one lookup in a table
// of 64 bytes made once per query (the weights of every six-bit XOR, permuted by prev's
// bits); one VPERMB weighs a plane of a whole block, and the planes add up in bytes, as
// selector distances stay below 255 (224 and 80 at most). A dead slot's plane bytes have
// bit 6 set (VPERMB reads six bits): the first plane's lookup takes 255 from a second table,
// which the saturating sums keep.
struct ChunkWeights {
    alignas(64) uint8_t weight[64];
};

template <int kind>
static constexpr ChunkWeights chunkWeights() {
    ChunkWeights c{};
    // Six bits of XOR: three color selectors (the fourth of the byte table's is 0), or two
    // alpha selectors.
    for (unsigned x = 0; x < 64; x++)
        c.weight[x] = (uint8_t)(kind == paletteColorSelectors ? colorSelectorDistance[x] : alphaSelectorDistance[x]);
    return c;
}

template <int kind>
static constexpr ChunkWeights weightsOf = chunkWeights<kind>();

AVX512_INLINE __m512i laneNumbers512() {
    return _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42,
                           41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20,
                           19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

// The weights of every six bits against the six bits of plane k of prev.
template <int kind>
AVX512_INLINE __m512i planeTable512(uint64_t prev, unsigned k) {
    return _mm512_permutexvar_epi8(_mm512_xor_si512(laneNumbers512(), _mm512_set1_epi8((char)(prev >> 6 * k & 63))),
                                   _mm512_load_si512(weightsOf<kind>.weight));
}

template <int kind>
AVX512_INLINE void byteTables512(uint64_t prev, __m512i* table) {
    for (unsigned k = 0; k < selectorBytePlanes(kind); k++) table[k] = planeTable512<kind>(prev, k);
}

// Weighing from a base: queries come one after another, and the entry placed next differs
// from the one before in few planes (real palettes: 2.4 of 6 for color selectors, 2.5 of 8
// for alpha ones). A slot's distance to the query is its distance to the base plus, for each
// plane where the query differs from the base, the weight of the slot's six bits against the
// query's less their weight against the base's: one lookup in a table of those differences.
// Modulo 256 the sums are exact, as every distance lies in 0..224. A dead slot's base distance
// is a dead mark (the passes store marks, and a slot that dies gets one), and its lookups take
// 0 from a second table by the dead bit of every plane byte, so that the sums keep the mark.

// How a kernel uses the base: the passes store it where they weigh from it (and the passes in
// full over every slot mostly too), the listed blocks only read it, and the search for the
// nearest entry always stores it.
enum BaseUse { baseStoredFromIt, baseRead, baseStoredAlways };

// The most planes in which a query may differ from the base for a kernel to weigh from it;
// past that the full lookups cost no more. Measured on 3500 slots, against the full lookups:
// the minima of a pass that stores the base, color selectors at 2 planes 5% faster, at 3
// planes 7% slower, alpha selectors at 4 planes 19% faster, at 5 planes 6%; the listed blocks,
// color selectors at 3 planes as fast, alpha selectors at 6 planes 9% faster. The nearest
// entry on the real palettes, since its passes from the base read no live bits: color
// selectors at 3, 4 or 5 planes and alpha selectors at 4 to 7 within 1% of each other.
template <int kind, BaseUse use>
constexpr int mostBasePlanes = kind == paletteColorSelectors ? (use == baseStoredFromIt ? 2 : 3)
                               : use == baseStoredFromIt     ? 4
                               : use == baseRead             ? 6
                                                             : 4;

// The fewest blocks that a kernel weighs from the base: a table from the base takes two
// lookups, which few blocks do not repay.
constexpr uint32_t fewestBaseBlocks = 4;

// One bit per plane where two values differ, from their XOR.
template <int kind>
AVX512_INLINE uint32_t planesDiffering(uint64_t differ) {
    differ |= differ >> 1;
    differ |= differ >> 2;
    differ |= differ >> 2;  // bit 6k now ORs the six bits of plane k
    return (uint32_t)_pext_u64(differ, kind == paletteColorSelectors ? 0x41041041ull : 0x41041041041ull);
}

template <int kind>
AVX512_INLINE uint32_t planesFromBase(const PaletteOrderScratch* s, uint64_t q) {
    return planesDiffering<kind>(q ^ s->base.query);
}

// The count of planes that a kernel weighing blocks [0, end) of slots weighs from the base,
// or -1 where it weighs them in full: no base over those slots, too many planes differ, or
// too few blocks.
template <int kind, BaseUse use>
AVX512_INLINE int basePlaneCount(const PaletteOrderScratch* s, uint64_t q, uint32_t end, uint32_t blocks) {
    if (!s->base.valid || end > s->base.slots || blocks < fewestBaseBlocks) return -1;
    int n = __builtin_popcount(planesFromBase<kind>(s, q));
    return n <= mostBasePlanes<kind, use> ? n : -1;
}

// What a kernel weighs by for a count of planes from the base (or -1, in full): per plane
// weighed its table, and its offset within a block's planes.
template <int kind, int planes>
AVX512_INLINE void weighingTables512(const PaletteOrderScratch* s, uint64_t prev, __m512i* table,
                                     uint32_t* offset) {
    if (planes < 0) {
        byteTables512<kind>(prev, table);
        return;
    }
    uint32_t differ = planesFromBase<kind>(s, prev);
    for (int i = 0; i < planes; i++, differ &= differ - 1) {
        unsigned k = (unsigned)__builtin_ctz(differ);
        table[i] = _mm512_sub_epi8(planeTable512<kind>(prev, k), planeTable512<kind>(s->base.query, k));
        offset[i] = k * paletteOrderBlock;
    }
}

// Runs body with the count of planes from the base as a constant, from -1 (in full) up.
template <int kind, class Body, int... count>
AVX512_TARGET static inline void byBasePlanes(int planes, std::integer_sequence<int, count...>, Body body) {
    (void)((planes == count - 1 && (body(std::integral_constant<int, count - 1>()), true)) || ...);
}

template <int kind, BaseUse use, class Body>
AVX512_TARGET static inline void byBasePlanes(int planes, Body body) {
    byBasePlanes<kind>(planes, std::make_integer_sequence<int, mostBasePlanes<kind, use> + 2>(), body);
}

// The slots of a block from lane first to lane end (at most 64).
AVX512_INLINE uint64_t blockLanes(uint32_t first, uint32_t end) {
    return (end == 64 ? ~0ull : (1ull << end) - 1) & ~((1ull << first) - 1);
}

// The byte distances of the block whose planes start at planes; where whole is clear only
// the lanes of in are read, and the others are marked dead.
template <int kind, bool whole>
AVX512_INLINE __m512i blockBytes512(const uint8_t* planes, const __m512i* table, uint64_t in) {
    __m512i d[8];
    __m512i first = whole ? _mm512_loadu_si512(planes)
                          : _mm512_mask_loadu_epi8(_mm512_set1_epi8((char)selectorDeadBit), in, planes);
    d[0] = _mm512_permutex2var_epi8(table[0], first, _mm512_set1_epi8(-1));
    for (unsigned k = 1; k < selectorBytePlanes(kind); k++) {
        const uint8_t* at = planes + k * paletteOrderBlock;
        __m512i x = whole ? _mm512_loadu_si512(at) : _mm512_maskz_loadu_epi8(in, at);
        d[k] = _mm512_permutexvar_epi8(x, table[k]);
    }
    // Summed as a tree, so that the adds do not wait on each other.
    __m512i sum = _mm512_adds_epu8(_mm512_adds_epu8(d[0], d[1]), _mm512_adds_epu8(d[2], d[3]));
    if (selectorBytePlanes(kind) == 6) return _mm512_adds_epu8(sum, _mm512_adds_epu8(d[4], d[5]));
    return _mm512_adds_epu8(sum, _mm512_adds_epu8(_mm512_adds_epu8(d[4], d[5]), _mm512_adds_epu8(d[6], d[7])));
}

// The byte distances of the block from slot j (a multiple of 64) from its base distances and
// the planes weighed, a dead slot's its dead mark.
template <int kind, int planes>
AVX512_INLINE __m512i fromBase512(const PaletteOrderScratch* s, uint32_t j, const __m512i* table,
                                  const uint32_t* offset) {
    const uint8_t* at = s->selectorBytes + j * selectorBytePlanes(kind);
    __m512i d = _mm512_loadu_si512(s->base.distance + j);
    for (int i = 0; i < planes; i++)
        d = _mm512_add_epi8(
            d, _mm512_permutex2var_epi8(table[i], _mm512_loadu_si512(at + offset[i]), _mm512_setzero_si512()));
    return d;
}

// The same with the lanes out of in marked dead.
template <int kind, int planes>
AVX512_INLINE __m512i baseBytes512(const PaletteOrderScratch* s, uint32_t j, const __m512i* table,
                                   const uint32_t* offset, uint64_t in) {
    __m512i d = fromBase512<kind, planes>(s, j, table, offset);
    return in == ~0ull ? d : _mm512_mask_blend_epi8(in, _mm512_set1_epi8(-1), d);
}

// The least of a block's byte distances in the low word of a vector.
AVX512_INLINE __m128i leastByte512(__m512i d) {
    __m256i h = _mm256_min_epu8(_mm512_castsi512_si256(d), _mm512_extracti64x4_epi64(d, 1));
    __m128i l = _mm_min_epu8(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    l = _mm_min_epu8(l, _mm_srli_epi16(l, 8));
    return _mm_minpos_epu16(_mm_and_si128(l, _mm_set1_epi16(255)));
}

// The same as a number, a dead mark widened to the 16 bits that the other sets' marks have.
AVX512_INLINE uint32_t byteMinimum512(__m512i d) {
    uint32_t m = (uint32_t)_mm_cvtsi128_si32(leastByte512(d)) & 0xFFFF;
    return m == 0xFF ? 0xFFFF : m;
}

// Sixteen of a block's byte distances from lane 16·quarter widened, dead marks to 16 bits.
template <unsigned quarter>
AVX512_INLINE void storeWideQuarter512(uint32_t* to, __m512i d, uint64_t live, uint64_t in) {
    __m512i wide = _mm512_mask_cvtepu8_epi32(_mm512_set1_epi32(0xFFFF), (__mmask16)(live >> 16 * quarter),
                                             _mm512_extracti32x4_epi32(d, quarter));
    _mm512_mask_storeu_epi32(to + 16 * quarter, (__mmask16)(in >> 16 * quarter), wide);
}

// A block's coarse distances (its byte distances, as selectors' fit unshifted) and, as keep
// says, its distances, into the lanes of in from slot j on.
template <int keep>
AVX512_INLINE void storeBytes512(PaletteOrderScratch* s, uint32_t j, __m512i d, uint64_t in) {
    _mm512_mask_storeu_epi8(s->coarse + j, in, d);
    if (keep != keepWide) return;
    uint64_t live = _mm512_cmpneq_epi8_mask(d, _mm512_set1_epi8(-1));
    storeWideQuarter512<0>(s->distances + j, d, live, in);
    storeWideQuarter512<1>(s->distances + j, d, live, in);
    storeWideQuarter512<2>(s->distances + j, d, live, in);
    storeWideQuarter512<3>(s->distances + j, d, live, in);
}

template <int kind>
AVX512_INLINE const uint8_t* blockPlanes(const PaletteOrderScratch* s, uint32_t block) {
    return s->selectorBytes + block * selectorBytePlanes(kind) * paletteOrderBlock;
}

// Four blocks' byte distances folded to sixteen bytes each, block i in 128-bit lane i: each
// step halves every block by pairing its lanes across two blocks.
AVX512_INLINE __m512i foldFour512(__m512i a, __m512i b, __m512i c, __m512i d) {
    __m512i ab = _mm512_min_epu8(_mm512_shuffle_i64x2(a, b, 0x44), _mm512_shuffle_i64x2(a, b, 0xEE));
    __m512i cd = _mm512_min_epu8(_mm512_shuffle_i64x2(c, d, 0x44), _mm512_shuffle_i64x2(c, d, 0xEE));
    return _mm512_min_epu8(_mm512_shuffle_i64x2(ab, cd, 0x88), _mm512_shuffle_i64x2(ab, cd, 0xDD));
}

// Four folds of four blocks each (fold g of blocks 4g to 4g + 3) to the minima of the sixteen
// blocks as 32-bit lanes in block order, a dead mark widened to the 16 bits that the other
// sets' marks have; a third of the operations of folding each block alone.
AVX512_INLINE __m512i foldSixteen512(const __m512i* f) {
    __m512i x = _mm512_min_epu8(_mm512_unpacklo_epi64(f[0], f[1]), _mm512_unpackhi_epi64(f[0], f[1]));
    __m512i y = _mm512_min_epu8(_mm512_unpacklo_epi64(f[2], f[3]), _mm512_unpackhi_epi64(f[2], f[3]));
    __m512 xs = _mm512_castsi512_ps(x), ys = _mm512_castsi512_ps(y);
    // Lane L now holds blocks L, 4 + L, 8 + L and 12 + L in its four 32-bit parts.
    __m512i v = _mm512_min_epu8(_mm512_castps_si512(_mm512_shuffle_ps(xs, ys, 0x88)),
                                _mm512_castps_si512(_mm512_shuffle_ps(xs, ys, 0xDD)));
    v = _mm512_min_epu8(v, _mm512_srli_epi32(v, 16));
    v = _mm512_min_epu8(v, _mm512_srli_epi32(v, 8));
    // Block j from the low byte of part j / 4 of lane j % 4.
    const __m512i from = _mm512_set_epi8(0, 0, 0, 60, 0, 0, 0, 44, 0, 0, 0, 28, 0, 0, 0, 12,
                                         0, 0, 0, 56, 0, 0, 0, 40, 0, 0, 0, 24, 0, 0, 0, 8,
                                         0, 0, 0, 52, 0, 0, 0, 36, 0, 0, 0, 20, 0, 0, 0, 4,
                                         0, 0, 0, 48, 0, 0, 0, 32, 0, 0, 0, 16, 0, 0, 0, 0);
    __m512i m = _mm512_maskz_permutexvar_epi8(0x1111111111111111ull, from, v);
    return _mm512_mask_mov_epi32(m, _mm512_cmpeq_epi32_mask(m, _mm512_set1_epi32(255)), _mm512_set1_epi32(0xFFFF));
}

// The byte distances of block b of a pass from slot start to end, weighed from the base for
// planes of at least 0, stored as keep says where store is set and as the base's where rebase
// is. Where checked is set the block may be cut short (the last) or past the pass's blocks
// (all dead); otherwise it is whole.
template <int kind, int planes, bool store, int keep, bool rebase, bool checked = true>
AVX512_INLINE __m512i passBlock512(PaletteOrderScratch* s, const __m512i* table, const uint32_t* offset,
                                   uint32_t start, uint32_t end, uint32_t b) {
    uint32_t j = start + b * paletteOrderBlock;
    if (checked && j >= end) return _mm512_set1_epi8(-1);
    bool whole = !checked || end - j >= paletteOrderBlock;
    uint64_t in = whole ? ~0ull : blockLanes(0, end - j);
    __m512i d;
    if (planes >= 0) d = baseBytes512<kind, planes>(s, j, table, offset, in);
    else if (whole) d = blockBytes512<kind, true>(blockPlanes<kind>(s, j / paletteOrderBlock), table, in);
    else d = blockBytes512<kind, false>(blockPlanes<kind>(s, j / paletteOrderBlock), table, in);
    if (store) storeBytes512<keep>(s, j, d, in);
    if (rebase) _mm512_storeu_si512(s->base.distance + j, d);
    return d;
}

// Whether a pass over every slot that weighs in full makes its query the base: where there is
// no base, where the query lies near the last one (in as many planes as a pass weighs from
// the base, and one more), so that the next is likely near it too, and otherwise once in a
// while, as the store costs what queries far from each other (palettes in random order)
// never repay.
enum : uint32_t { passesOverBase = 16 };

template <int kind>
AVX512_INLINE bool fullPassRebases(PaletteOrderScratch* s, uint64_t q) {
    if (!s->base.valid) return true;
    bool near = __builtin_popcount(planesDiffering<kind>(q ^ s->base.lastQuery)) <= mostBasePlanes<kind, baseStoredFromIt> + 1;
    return near || ++s->base.passedOver >= passesOverBase;
}

// Sixteen blocks a step, their minima folded together, unchecked while the step's blocks are
// whole; fewer than four left fold alone.
template <int kind, int planes, bool store, int keep, bool minima, bool rebase>
AVX512_TARGET static inline void bytePassBy512(PaletteOrderScratch* s, uint32_t start, uint32_t end, uint64_t prev,
                                               uint32_t* blockMinimum) {
    __m512i table[8];
    uint32_t offset[8];
    weighingTables512<kind, planes>(s, prev, table, offset);
    uint32_t blocks = (end - start + paletteOrderBlock - 1) / paletteOrderBlock, b = 0;
    uint32_t whole = (end - start) / paletteOrderBlock;
    if (!minima) {
        for (; b < whole; b++) passBlock512<kind, planes, store, keep, rebase, false>(s, table, offset, start, end, b);
        for (; b < blocks; b++) passBlock512<kind, planes, store, keep, rebase>(s, table, offset, start, end, b);
        return;
    }
    for (; b + 16 <= whole; b += 16) {
        __m512i f[4];
        for (uint32_t g = 0; g < 4; g++) {
            __m512i d[4];
            for (uint32_t k = 0; k < 4; k++)
                d[k] = passBlock512<kind, planes, store, keep, rebase, false>(s, table, offset, start, end,
                                                                              b + 4 * g + k);
            f[g] = foldFour512(d[0], d[1], d[2], d[3]);
        }
        _mm512_storeu_si512(blockMinimum + b, foldSixteen512(f));
    }
    for (; b < blocks && blocks - b >= 4; b += 16) {
        __m512i f[4];
        for (uint32_t g = 0; g < 4; g++) {
            __m512i d[4];
            for (uint32_t k = 0; k < 4; k++)
                d[k] = passBlock512<kind, planes, store, keep, rebase>(s, table, offset, start, end, b + 4 * g + k);
            f[g] = foldFour512(d[0], d[1], d[2], d[3]);
        }
        uint32_t left = blocks - b;
        _mm512_mask_storeu_epi32(blockMinimum + b, left >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << left) - 1),
                                 foldSixteen512(f));
    }
    for (; b < blocks; b++)
        blockMinimum[b] = byteMinimum512(passBlock512<kind, planes, store, keep, rebase>(s, table, offset, start, end, b));
}

// A pass from slot 0 over at least the slots of the base stores its distances as the base's
// and makes its query the base (always where it weighs from the base, so that the next query
// differs from it in few planes).
template <int kind, bool store, int keep = keepWide, bool minima = true>
AVX512_TARGET static void bytePass512(PaletteOrderScratch* s, const uint64_t*, uint32_t start, uint32_t end,
                                      uint64_t prev, uint32_t* blockMinimum) {
    int from = basePlaneCount<kind, baseStoredFromIt>(s, prev, end, (end - start + paletteOrderBlock - 1) / paletteOrderBlock);
    bool covers = start == 0 && (!s->base.valid || end >= s->base.slots);
    bool rebase = covers && (from >= 0 || fullPassRebases<kind>(s, prev));
    byBasePlanes<kind, baseStoredFromIt>(from, [&](auto planes) AVX512_TARGET {
        if (rebase) bytePassBy512<kind, planes, store, keep, minima, true>(s, start, end, prev, blockMinimum);
        else bytePassBy512<kind, planes, store, keep, minima, false>(s, start, end, prev, blockMinimum);
    });
    if (rebase) {
        s->base.query = prev;
        s->base.slots = end;
        s->base.valid = 1;
        s->base.passedOver = 0;
    }
    if (covers) s->base.lastQuery = prev;
}

template <int kind>
AVX512_TARGET static uint32_t byteFirstWithin512(const PaletteOrderScratch* s, const uint64_t*, uint32_t start,
                                                 uint32_t end, uint64_t prev, uint32_t bound) {
    uint32_t block = start / paletteOrderBlock, first = block * paletteOrderBlock;
    uint64_t in = blockLanes(start - first, end - first);
    __m512i table[8];
    byteTables512<kind>(prev, table);
    __m512i d = blockBytes512<kind, false>(blockPlanes<kind>(s, block), table, in);
    // A dead slot's distance is 0xFFFF in the other sets: within only the largest bounds.
    uint32_t limit = bound >= 0xFFFF ? 255 : bound < 254 ? bound : 254;
    uint64_t within = _mm512_mask_cmple_epu8_mask(in, d, _mm512_set1_epi8((char)limit));
    return within ? first + (uint32_t)__builtin_ctzll(within) : end;
}

// The listed blocks sixteen a step as in the pass, their minima then put in place.
template <int kind, int planes>
AVX512_TARGET static inline void byteListedMinimaBy512(PaletteOrderScratch* s, uint32_t slots, const uint32_t* list,
                                                       uint32_t count, uint64_t prev, uint32_t* blockMinimum) {
    __m512i table[8];
    uint32_t offset[8];
    weighingTables512<kind, planes>(s, prev, table, offset);
    uint32_t i = 0;
    for (; i < count && count - i >= 4; i += 16) {
        uint32_t left = count - i < 16 ? count - i : 16;
        __m512i f[4];
        for (uint32_t g = 0; g < 4; g++) {
            __m512i d[4];
            for (uint32_t k = 0; k < 4; k++) {
                uint32_t at = 4 * g + k;
                uint32_t start = at < left ? list[i + at] * paletteOrderBlock : slots;
                d[k] = passBlock512<kind, planes, false, keepCoarse, false>(s, table, offset, start, slots, 0);
            }
            f[g] = foldFour512(d[0], d[1], d[2], d[3]);
        }
        uint32_t minimum[16];
        _mm512_storeu_si512(minimum, foldSixteen512(f));
        for (uint32_t k = 0; k < left; k++) blockMinimum[list[i + k]] = minimum[k];
    }
    for (; i < count; i++)
        blockMinimum[list[i]] = byteMinimum512(passBlock512<kind, planes, false, keepCoarse, false>(
            s, table, offset, list[i] * paletteOrderBlock, slots, 0));
}

template <int kind>
AVX512_TARGET static void byteListedMinima512(PaletteOrderScratch* s, const uint64_t*, uint32_t slots,
                                              const uint32_t* list, uint32_t count, uint64_t prev,
                                              uint32_t* blockMinimum) {
    int from = basePlaneCount<kind, baseRead>(s, prev, slots, count);
    byBasePlanes<kind, baseRead>(from, [&](auto planes) AVX512_TARGET {
        byteListedMinimaBy512<kind, planes>(s, slots, list, count, prev, blockMinimum);
    });
}

// The blocks whose least distance the search for the nearest entry keeps, so that it finds the
// first slot at the least again by reading one group of blocks rather than every block before.
constexpr uint32_t nearestGroupBlocks = 8;

// The first of count (at most a group's blocks) vectors that holds a byte equal to at, and its
// bytes equal to at; found without a branch per vector, as where it lies is random.
AVX512_INLINE uint32_t firstHolding512(const __m512i* v, uint32_t count, __m512i at, uint64_t* equal) {
    uint64_t found[nearestGroupBlocks];
    uint32_t holding = 0;
    for (uint32_t i = 0; i < count; i++) {
        found[i] = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(v + i), at);
        holding |= (uint32_t)(found[i] != 0) << i;
    }
    uint32_t first = (uint32_t)__builtin_ctz(holding);
    *equal = found[first];
    return first;
}

// Every slot weighed and stored as the base's, the least of each group of blocks kept; then
// the first slot at the least, from the first group at it.
template <int kind, int planes>
AVX512_TARGET static inline uint32_t nearestBy512(PaletteOrderScratch* s, const uint64_t* values, uint32_t slots,
                                                  uint64_t prev, uint32_t* distance) {
    __m512i table[8];
    uint32_t offset[8];
    weighingTables512<kind, planes>(s, prev, table, offset);
    uint32_t blocks = (slots + paletteOrderBlock - 1) / paletteOrderBlock, whole = slots / paletteOrderBlock, b = 0;
    if (planes < 0 && kind == paletteAlphaSelectors) {
        // The eight planes of alpha selectors weighed in full: one least over the blocks and a
        // search from the first block, measured 7% faster on the group16 palettes than groups
        // (and as fast on the real ones, which weigh few of their blocks in full).
        __m512i least = _mm512_set1_epi8(-1);
        for (; b < whole; b++)
            least = _mm512_min_epu8(
                least, passBlock512<kind, planes, false, keepCoarse, true, false>(s, table, offset, 0, slots, b));
        if (b < blocks)
            least = _mm512_min_epu8(least, passBlock512<kind, planes, false, keepCoarse, true>(s, table, offset, 0, slots, b));
        __m128i low = leastByte512(least);
        *distance = (uint32_t)_mm_cvtsi128_si32(low) & 0xFF;
        const __m512i at = _mm512_broadcastb_epi8(low);
        for (b = 0;; b++) {
            uint64_t equal = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(s->base.distance + b * paletteOrderBlock), at);
            if (equal) return b * paletteOrderBlock + (uint32_t)__builtin_ctzll(equal);
        }
    }
    __m512i groupLeast[paletteOrderBlockCount / nearestGroupBlocks];
    __m512i least = _mm512_set1_epi8(-1);
    uint32_t groups = 0;
    for (; b + nearestGroupBlocks <= whole; b += nearestGroupBlocks, groups++) {
        __m512i d[nearestGroupBlocks];
        for (uint32_t k = 0; k < nearestGroupBlocks; k++)
            d[k] = passBlock512<kind, planes, false, keepCoarse, true, false>(s, table, offset, 0, slots, b + k);
        for (uint32_t n = nearestGroupBlocks / 2; n; n /= 2)
            for (uint32_t k = 0; k < n; k++) d[k] = _mm512_min_epu8(d[k], d[k + n]);
        groupLeast[groups] = d[0];
        least = _mm512_min_epu8(least, d[0]);
    }
    if (b < blocks) {
        __m512i m = _mm512_set1_epi8(-1);
        for (; b < blocks; b++)
            m = _mm512_min_epu8(m, passBlock512<kind, planes, false, keepCoarse, true>(s, table, offset, 0, slots, b));
        groupLeast[groups++] = m;
        least = _mm512_min_epu8(least, m);
    }
    // A live slot lies at or below 224; the search compares with the least as it comes out of
    // the folds, without a round trip through a register of the core.
    __m128i low = leastByte512(least);
    *distance = (uint32_t)_mm_cvtsi128_si32(low) & 0xFF;
    const __m512i at = _mm512_broadcastb_epi8(low);
    uint64_t equal;
    // The first group at the least by a loop that stops there (on the real palettes faster than
    // comparing every group without a branch), then the block in the group without one.
    uint32_t group = 0;
    uint64_t lanes;
    while (!(lanes = _mm512_cmpeq_epi8_mask(groupLeast[group], at))) group++;
    uint32_t first = group * nearestGroupBlocks;
    uint32_t inGroup = blocks - first < nearestGroupBlocks ? blocks - first : nearestGroupBlocks;
    // The recovery reads the nearest entry's value next, which its next query waits on: the
    // values of the group's slots in the first lane at the least are fetched meanwhile.
    uint32_t lane = (uint32_t)__builtin_ctzll(lanes);
    for (uint32_t k = 0; k < inGroup; k++)
        _mm_prefetch((const char*)(values + (first + k) * paletteOrderBlock + lane), _MM_HINT_T0);
    const __m512i* stored = (const __m512i*)(s->base.distance + first * paletteOrderBlock);
    uint32_t block = first + firstHolding512(stored, inGroup, at, &equal);
    return block * paletteOrderBlock + (uint32_t)__builtin_ctzll(equal);
}

// Nearest order steps from an entry to a near one, so the pass always makes its query the
// base.
template <int kind>
AVX512_TARGET static uint32_t nearest512(PaletteOrderScratch* s, const uint64_t* values, uint32_t slots,
                                         uint64_t prev, uint32_t* distance) {
    int from = basePlaneCount<kind, baseStoredAlways>(s, prev, slots, (slots + paletteOrderBlock - 1) / paletteOrderBlock);
    uint32_t slot = 0;
    byBasePlanes<kind, baseStoredAlways>(from, [&](auto planes) AVX512_TARGET {
        slot = nearestBy512<kind, planes>(s, values, slots, prev, distance);
    });
    s->base.query = s->base.lastQuery = prev;
    s->base.slots = slots;
    s->base.valid = 1;
    s->base.passedOver = 0;
    return slot;
}

// A block at a time: each plane's live bytes compressed in a register and stored at the
// slot they move to, in two parts where they straddle two blocks; then the base's distances
// as one more plane (where they hold for the slots), and the values. Every store lands at or
// below the slots read so far, so that nothing is written over before it is read. The blocks
// before the first dead slot stay in place.
template <int kind>
AVX512_TARGET static uint32_t squeezeBytes512(PaletteOrderScratch* s, uint64_t* values, uint32_t slots) {
    uint32_t n = 0, blocks = (slots + paletteOrderBlock - 1) / paletteOrderBlock;
    bool moveBase = s->base.valid && s->base.slots >= slots;
    s->base.valid = moveBase;
    for (uint32_t b = 0; b < blocks; b++) {
        uint32_t start = b * paletteOrderBlock;
        uint64_t live = s->live[b];
        uint32_t count = (uint32_t)__builtin_popcountll(live);
        if (n == start && live == lowBits(slots - start)) {
            n += count;
            continue;
        }
        uint32_t at = n % paletteOrderBlock, room = paletteOrderBlock - at;
        // The live slots that fill the block moved to, and those past it.
        uint64_t first = count > room ? _pdep_u64(lowBits(room), live) : live, rest = live & ~first;
        const uint8_t* from = blockPlanes<kind>(s, b);
        uint8_t* to = (uint8_t*)blockPlanes<kind>(s, n / paletteOrderBlock);
        for (unsigned k = 0; k < selectorBytePlanes(kind); k++) {
            __m512i plane = _mm512_loadu_si512(from + k * paletteOrderBlock);
            _mm512_mask_storeu_epi8(to + k * paletteOrderBlock + at, lowBits(count < room ? count : room),
                                    _mm512_maskz_compress_epi8(first, plane));
            if (rest)
                _mm512_mask_storeu_epi8(to + (selectorBytePlanes(kind) + k) * paletteOrderBlock,
                                        lowBits(count - room), _mm512_maskz_compress_epi8(rest, plane));
        }
        if (moveBase) {
            uint8_t* base = s->base.distance;
            __m512i distance = _mm512_loadu_si512(base + start);
            _mm512_mask_storeu_epi8(base + n, lowBits(count < room ? count : room),
                                    _mm512_maskz_compress_epi8(first, distance));
            if (rest)
                _mm512_mask_storeu_epi8(base + n + room, lowBits(count - room), _mm512_maskz_compress_epi8(rest, distance));
        }
        n = moveLiveValues512(values, start, live, n);
    }
    s->base.slots = n;
    return n;
}

const SelectorByteKernels* selectorByteKernels512() {
    static const SelectorByteKernels kernels = {
        {bytePass512<paletteColorSelectors, true>, bytePass512<paletteAlphaSelectors, true>},
        {bytePass512<paletteColorSelectors, false>, bytePass512<paletteAlphaSelectors, false>},
        {byteListedMinima512<paletteColorSelectors>, byteListedMinima512<paletteAlphaSelectors>},
        // Selector distances fit their coarse distances unshifted: a pass to be counted
        // stores those alone.
        {bytePass512<paletteColorSelectors, true, keepCoarse, false>,
         bytePass512<paletteAlphaSelectors, true, keepCoarse, false>},
        {byteFirstWithin512<paletteColorSelectors>, byteFirstWithin512<paletteAlphaSelectors>},
        {squeezeBytes512<paletteColorSelectors>, squeezeBytes512<paletteAlphaSelectors>},
        {nearest512<paletteColorSelectors>, nearest512<paletteAlphaSelectors>},
    };
    return &kernels;
}

#endif
