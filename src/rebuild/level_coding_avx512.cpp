// The keys of a group of DXT5 blocks in AVX-512 (with DQ and VL): the four palette values
// of eight blocks at once from their stored bytes, and the first slot of each in its
// palette's index from one multiply a lane. Compiled for these function by function; used
// only where the processor has them.
#include "rebuild/level_coding.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#if !defined(__clang__)
// GCC 12 takes the undefined placeholders inside its own AVX-512 intrinsics for
// uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#define AVX512_TARGET __attribute__((target("avx512f,avx512dq,avx512vl")))

// Stores the keys of `lanes` and their first slots, as firstPaletteSlot gives them.
AVX512_TARGET static inline void storeKeys(const PaletteTable* table, __m512i keys, __mmask8 lanes,
                                           uint64_t* values, uint32_t* slots) {
    __m512i hashed = _mm512_mullo_epi64(keys, _mm512_set1_epi64((long long)0x9E3779B97F4A7C15ull));
    __m256i first = _mm256_and_si256(_mm512_cvtepi64_epi32(_mm512_srli_epi64(hashed, 40)),
                                     _mm256_set1_epi32((int)table->slotMask));
    _mm512_mask_storeu_epi64(values, lanes, keys);
    _mm256_mask_storeu_epi32(slots, lanes, first);
}

AVX512_TARGET static void loadKeyedGroup512(const BlockValues* values, const PaletteTable* palettes, uint64_t first,
                                            uint32_t count, KeyRing* ring, uint32_t at) {
    __mmask8 lanes = (__mmask8)((1u << count) - 1);
    __m512i colors = _mm512_cvtepu32_epi64(_mm256_maskz_loadu_epi32(lanes, values->colorEndpoints + 4 * first));
    // Each 2-bit selector code 0, 1, 2, 3 to its linear rank 0, 3, 1, 2, as linearColorSelectors.
    __m256i stored = _mm256_maskz_loadu_epi32(lanes, values->colorSelectors + 4 * first);
    __m256i linear = _mm256_or_si256(
        _mm256_and_si256(_mm256_xor_si256(stored, _mm256_srli_epi32(stored, 1)), _mm256_set1_epi32(0x55555555)),
        _mm256_and_si256(_mm256_slli_epi32(stored, 1), _mm256_set1_epi32((int)0xAAAAAAAAu)));
    __m512i alpha = _mm512_maskz_loadu_epi64(lanes, values->alphaBlocks + 8 * first);
    storeKeys(&palettes[paletteColorEndpoints], colors, lanes, &ring->values[paletteColorEndpoints][at],
              &ring->slots[paletteColorEndpoints][at]);
    storeKeys(&palettes[paletteColorSelectors], _mm512_cvtepu32_epi64(linear), lanes,
              &ring->values[paletteColorSelectors][at], &ring->slots[paletteColorSelectors][at]);
    storeKeys(&palettes[paletteAlphaEndpoints], _mm512_and_si512(alpha, _mm512_set1_epi64(0xFFFF)), lanes,
              &ring->values[paletteAlphaEndpoints][at], &ring->slots[paletteAlphaEndpoints][at]);
    storeKeys(&palettes[paletteAlphaSelectors], _mm512_srli_epi64(alpha, 16), lanes,
              &ring->values[paletteAlphaSelectors][at], &ring->slots[paletteAlphaSelectors][at]);
}

LoadKeyGroupFn* avx512LoadKeyedGroup() {
    int usable = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                 __builtin_cpu_supports("avx512vl");
    return usable ? loadKeyedGroup512 : nullptr;
}

#else
LoadKeyGroupFn* avx512LoadKeyedGroup() { return nullptr; }
#endif
