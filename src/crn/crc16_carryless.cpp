// CRC-16 by carry-less products: four 16-byte lanes are folded forward over each 64 bytes
// (the register as a polynomial times x^512, reduced by two products with x^576 and x^512
// modulo the CRC polynomial), then into one, whose 16 bytes and the rest of the range go
// through the tables. The first bit of the range is the highest coefficient, so each 16
// bytes are turned around as they are loaded.
#include "crn/crc16.h"

#include <immintrin.h>

#define CARRYLESS __attribute__((target("pclmul,ssse3")))

enum : uint64_t { laneBytes = 16, runBytes = 4 * laneBytes };

// The 16 bytes in the other order.
CARRYLESS static inline __m128i turned(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

CARRYLESS static inline __m128i loadTurned(const uint8_t* bytes) {
    return turned(_mm_loadu_si128((const __m128i*)bytes));
}

// x times x^(distance): the high half by the constant in the high half of k, the low half
// by the one in its low half.
CARRYLESS static inline __m128i foldLane(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

CARRYLESS static uint16_t crc16Carryless(const uint8_t* data, uint64_t count) {
    if (count < 2 * runBytes) return crc16Plain(data, count);
    const __m128i byRun = _mm_set_epi64x((long long)crc16PowerOfX(576), (long long)crc16PowerOfX(512));
    const __m128i byLane = _mm_set_epi64x((long long)crc16PowerOfX(192), (long long)crc16PowerOfX(128));
    // The initial register stands for the first 16 bits of the range turned over.
    __m128i lane0 = _mm_xor_si128(loadTurned(data), _mm_set_epi64x((long long)0xFFFF000000000000ull, 0));
    __m128i lane1 = loadTurned(data + laneBytes);
    __m128i lane2 = loadTurned(data + 2 * laneBytes);
    __m128i lane3 = loadTurned(data + 3 * laneBytes);
    uint64_t done = runBytes;
    for (; count - done >= runBytes; done += runBytes) {
        const uint8_t* run = data + done;
        lane0 = _mm_xor_si128(foldLane(lane0, byRun), loadTurned(run));
        lane1 = _mm_xor_si128(foldLane(lane1, byRun), loadTurned(run + laneBytes));
        lane2 = _mm_xor_si128(foldLane(lane2, byRun), loadTurned(run + 2 * laneBytes));
        lane3 = _mm_xor_si128(foldLane(lane3, byRun), loadTurned(run + 3 * laneBytes));
    }
    __m128i x = _mm_xor_si128(foldLane(lane0, byLane), lane1);
    x = _mm_xor_si128(foldLane(x, byLane), lane2);
    x = _mm_xor_si128(foldLane(x, byLane), lane3);
    for (; count - done >= laneBytes; done += laneBytes) x = _mm_xor_si128(foldLane(x, byLane), loadTurned(data + done));

    // What is left is congruent to the range so far: its bytes give the same register.
    alignas(16) uint8_t rest[laneBytes];
    _mm_store_si128((__m128i*)rest, turned(x));
    uint32_t c = crc16Update(0, rest, laneBytes);
    return (uint16_t)(crc16Update(c, data + done, count - done) ^ 0xFFFF);
}

Crc16Function carrylessCrc16() {
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3") ? crc16Carryless : nullptr;
}
