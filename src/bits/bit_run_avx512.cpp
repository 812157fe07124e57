// Lists of code words into a bit run in AVX-512 (with BW): sixteen words at a time are
// joined in the vector, pairs and then pairs of pairs, into four codes of at most 64 bits,
// which go into the run one by one through a 128-bit word. Compiled for these function by
// function; used only where the processor has them.
#include "bits/bit_run.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#if !defined(__clang__)
// GCC 12 takes the undefined placeholders inside its own AVX-512 intrinsics for
// uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#define AVX512_TARGET __attribute__((target("avx512f,avx512bw")))

// A code of at most 64 bits, top-aligned, into a run whose word holds fewer than 8 bits:
// what does not fit the word goes into the 64 bits after it, and whole bytes move on.
static inline void runLongCode(BitRun* run, uint64_t code, uint32_t length) {
    uint32_t count = run->count;
    unsigned __int128 bits = (unsigned __int128)(run->word | code >> count) << 64 | (code << 1) << (63 - count);
    storeBE64(run->next, (uint64_t)(bits >> 64));
    uint32_t total = count + length;
    bits <<= total & ~7u;
    run->next += total >> 3;
    run->word = (uint64_t)(bits >> 64);
    run->count = total & 7;
}

AVX512_TARGET static uint32_t runCodeWordList512(BitRun* run, const uint32_t* words, uint32_t count) {
    BitRun r = *run;
    __mmask16 missing = 0;
    const __m512i lengthMask = _mm512_set1_epi64(0xFFFF);
    const __m512i firstCodeMask = _mm512_set1_epi64(0xFFFF0000);
    uint32_t i = 0;
    for (; count - i >= 16; i += 16) {
        __m512i w = _mm512_loadu_si512(words + i);
        missing |= _mm512_testn_epi32_mask(w, w);
        // Each 64-bit lane holds two words: the first's code, top-aligned, with the
        // second's below it.
        __m512i firstLength = _mm512_and_si512(w, lengthMask);
        __m512i secondLength = _mm512_and_si512(_mm512_srli_epi64(w, 32), lengthMask);
        __m512i firstCode = _mm512_slli_epi64(_mm512_and_si512(w, firstCodeMask), 32);
        __m512i secondCode = _mm512_slli_epi64(_mm512_srli_epi64(w, 48), 48);
        __m512i pairs = _mm512_or_si512(firstCode, _mm512_srlv_epi64(secondCode, firstLength));
        __m512i pairLengths = _mm512_add_epi64(firstLength, secondLength);
        // Lane 2k then holds pairs 2k and 2k + 1 joined: at most 64 bits.
        __m512i nextPairs = _mm512_alignr_epi64(pairs, pairs, 1);
        __m512i nextLengths = _mm512_alignr_epi64(pairLengths, pairLengths, 1);
        __m512i quads = _mm512_or_si512(pairs, _mm512_srlv_epi64(nextPairs, pairLengths));
        __m512i quadLengths = _mm512_add_epi64(pairLengths, nextLengths);
        alignas(64) uint64_t codes[8], lengths[8];
        _mm512_store_si512(codes, quads);
        _mm512_store_si512(lengths, quadLengths);
        for (int k = 0; k < 8; k += 2) runLongCode(&r, codes[k], (uint32_t)lengths[k]);
    }
    *run = r;
    return (missing ? (uint32_t)runMissingWord : 0u) | runCodeWordList(run, words + i, count - i);
}

RunCodeWordListFn* avx512RunCodeWordList() {
    int usable = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return usable ? runCodeWordList512 : nullptr;
}

#else
RunCodeWordListFn* avx512RunCodeWordList() { return nullptr; }
#endif
