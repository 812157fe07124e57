// The probe loops of collection in AVX2: four slots from the first one compared at once, so
// that a value a few slots past its first costs no mispredicted branch.
#include "rebuild/palette_collect.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#define COLLECT_TARGET __attribute__((target("avx2,bmi,bmi2")))

namespace {
struct SlotWindow {
    static constexpr uint32_t width = 4;
    // The lanes that hold key and those that are empty.
    COLLECT_TARGET static inline __attribute__((always_inline)) void masks(const uint64_t* slots, uint32_t first,
                                                                           uint64_t key, uint32_t* equal,
                                                                           uint32_t* empty) {
        __m256i window = _mm256_loadu_si256((const __m256i*)(slots + first));
        __m256i values = _mm256_and_si256(window, _mm256_set1_epi64x((long long)paletteSlotValueMask));
        uint32_t isEmpty = (uint32_t)_mm256_movemask_pd(
            _mm256_castsi256_pd(_mm256_cmpeq_epi64(window, _mm256_setzero_si256())));
        *equal = (uint32_t)_mm256_movemask_pd(
                     _mm256_castsi256_pd(_mm256_cmpeq_epi64(values, _mm256_set1_epi64x((long long)key)))) &
                 ~isEmpty;   // an empty slot reads as the value 0
        *empty = isEmpty;
    }
    // The masks, and whether either lane set is there, which decides the probe.
    COLLECT_TARGET static inline __attribute__((always_inline)) int lanes(const uint64_t* slots, uint32_t first,
                                                                          uint64_t key, uint32_t* equal,
                                                                          uint32_t* empty) {
        masks(slots, first, key, equal, empty);
        return (*equal | *empty) != 0;
    }
    COLLECT_TARGET static inline __attribute__((always_inline)) int find(const uint64_t* slots, uint32_t first,
                                                                         uint64_t key, uint32_t* slot) {
        uint32_t equal, empty;
        masks(slots, first, key, &equal, &empty);
        if (equal) {
            *slot = first + (uint32_t)__builtin_ctz(equal);
            return 1;
        }
        if (!empty) return -1;
        *slot = first + (uint32_t)__builtin_ctz(empty);
        return 0;
    }
};

// A word collection's group of eight keys in one aligned load: the keys need no masking, and
// a group never spans two cache lines.
struct WordGroup {
    COLLECT_TARGET static inline __attribute__((always_inline)) int find(const uint32_t* keys, uint32_t first,
                                                                         uint32_t key, uint32_t* slot) {
        __m256i group = _mm256_load_si256((const __m256i*)(keys + first));
        uint32_t equal = (uint32_t)_mm256_movemask_ps(
            _mm256_castsi256_ps(_mm256_cmpeq_epi32(group, _mm256_set1_epi32((int)key))));
        if (equal) {
            *slot = first + (uint32_t)__builtin_ctz(equal);
            return 1;
        }
        uint32_t empty = (uint32_t)_mm256_movemask_ps(
            _mm256_castsi256_ps(_mm256_cmpeq_epi32(group, _mm256_setzero_si256())));
        if (!empty) return -1;
        *slot = first + (uint32_t)__builtin_ctz(empty);
        return 0;
    }
};
}  // namespace

#include "rebuild/palette_collect_loop.inc"

const CollectKernels* avx2CollectKernels() {
    static const CollectKernels kernels = COLLECT_KERNEL_TABLE;
    bool usable = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    return usable ? &kernels : nullptr;
}

#else
const CollectKernels* avx2CollectKernels() { return nullptr; }
#endif
