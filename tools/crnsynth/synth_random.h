// The one random number generator of the test-file writer, so that every file is a
// function of its seed alone (splitmix64: tiny, fast, good enough for test data).
#pragma once
#include <cstdint>

struct SynthRandom {
    uint64_t state;
};

inline uint64_t nextRandom(SynthRandom* random) {
    uint64_t z = (random->state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uniform in 0..bound-1 (bound >= 1); the tiny modulo bias does not matter for test data.
inline uint32_t randomBelow(SynthRandom* random, uint32_t bound) {
    return (uint32_t)(nextRandom(random) % bound);
}

// Uniform in lo..hi inclusive.
inline uint32_t randomBetween(SynthRandom* random, uint32_t lo, uint32_t hi) {
    return lo + randomBelow(random, hi - lo + 1);
}

// True with the given percentage.
inline int randomPercent(SynthRandom* random, uint32_t percent) {
    return randomBelow(random, 100) < percent;
}
