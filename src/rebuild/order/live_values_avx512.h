// The values of a block of slots moved down over its dead slots, for the AVX-512 kernels
// that squeeze the forms they read themselves.
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "rebuild/order/selector_bytes_avx512.h"

// The low n bits of a mask.
static inline uint64_t lowBits(uint32_t n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

// The live values of the block from slot start moved to the slots from n on, eight at a time,
// read only where live (the values end with the slots); n past them.
AVX512_TARGET static inline uint32_t moveLiveValues512(uint64_t* values, uint32_t start, uint64_t live, uint32_t n) {
    for (uint32_t j = 0; j < 64; j += 8) {
        __mmask8 m = (__mmask8)(live >> j);
        if (!m) continue;
        uint32_t moved = (uint32_t)__builtin_popcount(m);
        _mm512_mask_storeu_epi64(values + n, (__mmask8)lowBits(moved),
                                 _mm512_maskz_compress_epi64(m, _mm512_maskz_loadu_epi64(m, values + start + j)));
        n += moved;
    }
    return n;
}
