// The settings' ranges and defaults that the decoder, its library and both command lines
// share: memory limit and thread count.
#pragma once
#include <cstdint>

enum : uint64_t { defaultMemoryLimit = 536870912ull, minMemoryLimit = 16777216ull,
                  maxMemoryLimit = 68719476736ull };
enum : uint32_t { maxThreadCount = 256 };

// Without a setting: every processor available to the process, at most maxThreadCount.
inline uint32_t defaultThreadCount(uint32_t processorCount) {
    if (processorCount == 0) return 1;
    return processorCount < maxThreadCount ? processorCount : maxThreadCount;
}
