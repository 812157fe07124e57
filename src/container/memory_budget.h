// How many threads may rebuild at once and how many bytes one block group may take,
// for a memory limit and thread setting. The compressor uses the same rule to size groups.
#pragma once
#include <cstdint>

enum : uint32_t { blockRecordCharge = 904 };

struct MemoryBudget {
    uint32_t effectiveThreads;
    uint64_t groupBudget;
};

MemoryBudget computeMemoryBudget(uint32_t threadCount, uint64_t memoryLimit);
