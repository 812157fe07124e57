// The DXT5 chunk predictions of a row pair in AVX-512 (with BW, DQ, VL, and BMI2): the
// endpoint keys of eight blocks of each row compared at once with their left and upper
// neighbours, the four chunks' symbols spread from the comparison masks. Compiled for these
// function by function; used only where the processor has them.
#include "rebuild/level_coding.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#if !defined(__clang__)
// GCC 12 takes the undefined placeholders inside its own AVX-512 intrinsics for
// uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#define AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,bmi2")))

// The endpoint keys (color endpoints, alpha endpoints above them) of the blocks of `lanes`
// from `block` on; 0 in the other lanes.
AVX512_TARGET static inline __m512i endpointKeys(const uint8_t* alphaBlocks, const uint8_t* colorEndpoints,
                                                 uint64_t block, __mmask8 lanes) {
    __m512i colors = _mm512_cvtepu32_epi64(_mm256_maskz_loadu_epi32(lanes, colorEndpoints + 4 * block));
    __m512i alpha = _mm512_maskz_loadu_epi64(lanes, alphaBlocks + 8 * block);
    return _mm512_or_si512(colors, _mm512_slli_epi64(_mm512_and_si512(alpha, _mm512_set1_epi64(0xFFFF)), 32));
}

AVX512_TARGET static void predictChunkRow512(const uint8_t* alphaBlocks, const uint8_t* colorEndpoints,
                                             uint64_t faceFirstBlock, uint32_t row, uint32_t blocksX,
                                             uint8_t* predictions) {
    uint64_t top = faceFirstBlock + (uint64_t)row * blocksX;
    uint64_t bottom = top + blocksX;
    // Each block's left neighbour is the lane before it, or the last lane of the eight
    // before; none in column 0.
    __m512i upperBefore = _mm512_setzero_si512(), lowerBefore = _mm512_setzero_si512();
    for (uint32_t column = 0; column < blocksX; column += 8) {
        uint32_t left = blocksX - column;
        __mmask8 lanes = (__mmask8)(left >= 8 ? 0xFF : (1u << left) - 1);
        __mmask8 withLeft = column == 0 ? lanes & 0xFE : lanes;
        __m512i upper = endpointKeys(alphaBlocks, colorEndpoints, top + column, lanes);
        __m512i lower = endpointKeys(alphaBlocks, colorEndpoints, bottom + column, lanes);
        __m512i upperLeft = _mm512_alignr_epi64(upper, upperBefore, 7);
        __m512i lowerLeft = _mm512_alignr_epi64(lower, lowerBefore, 7);
        upperBefore = upper;
        lowerBefore = lower;
        // The upper row has blocks above it but in the face's first row.
        __mmask8 withAbove = row > 0 ? lanes : 0;
        __m512i above = row > 0 ? endpointKeys(alphaBlocks, colorEndpoints, top - blocksX + column, lanes)
                                : _mm512_setzero_si512();
        uint32_t upperSameLeft = _mm512_mask_cmpeq_epi64_mask(withLeft, upper, upperLeft);
        uint32_t upperSameAbove = _mm512_mask_cmpeq_epi64_mask(withAbove, upper, above) & ~upperSameLeft;
        uint32_t lowerSameLeft = _mm512_mask_cmpeq_epi64_mask(withLeft, lower, lowerLeft);
        uint32_t lowerSameAbove = _mm512_mask_cmpeq_epi64_mask(lanes, lower, upper) & ~lowerSameLeft;
        // Block j of the eight is column j % 2 of chunk j / 2: its code's two bits go to bits
        // 4j (upper row) and 4j + 2 (lower row) of the four chunks' symbols.
        uint32_t symbols = (uint32_t)(_pdep_u32(upperSameLeft, 0x11111111u) | _pdep_u32(upperSameAbove, 0x22222222u) |
                                      _pdep_u32(lowerSameLeft, 0x44444444u) | _pdep_u32(lowerSameAbove, 0x88888888u));
        uint32_t chunks = left >= 8 ? 4 : left / 2;
        for (uint32_t i = 0; i < chunks; i++) predictions[column / 2 + i] = (uint8_t)(symbols >> (8 * i));
    }
}

PredictChunkRowFn* avx512PredictChunkRow() {
    int usable = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                 __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                 __builtin_cpu_supports("bmi2");
    return usable ? predictChunkRow512 : nullptr;
}

#else
PredictChunkRowFn* avx512PredictChunkRow() { return nullptr; }
#endif
