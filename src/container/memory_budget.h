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

// Read-ahead memory beyond the bytes held: the used part of the piece being taken from,
// one spare piece, and allocator overhead.
enum : uint64_t { readAheadSlack = 3u << 20 };

// What the read-ahead may hold while groups take `used` bytes of the group budget, less
// what holding it may cost beyond its size; 0 when they take all of it or more, as they
// may for a moment while an earlier group is settled to make room.
uint64_t readAheadRoom(const MemoryBudget* budget, uint64_t used);
