// One rebuilding thread per 8 MiB of memory limit; each thread and the process keep
// 2 MiB aside, and what remains is what one block group may take.
#include "container/memory_budget.h"

enum : uint64_t { bytesPerThread = 8388608, fixedReserve = 2097152, threadReserve = 2097152 };

MemoryBudget computeMemoryBudget(uint32_t threadCount, uint64_t memoryLimit) {
    uint64_t allowed = memoryLimit / bytesPerThread;
    if (allowed > 256) allowed = 256;
    if (allowed == 0) allowed = 1;
    uint64_t threads = threadCount < allowed ? threadCount : allowed;
    if (threads == 0) threads = 1;
    uint64_t reserve = fixedReserve + threads * threadReserve;

    MemoryBudget budget;
    budget.effectiveThreads = (uint32_t)threads;
    // Limits below the command line's minimum leave nothing for a group.
    budget.groupBudget = memoryLimit > reserve ? memoryLimit - reserve : 0;
    return budget;
}

uint64_t readAheadRoom(const MemoryBudget* budget, uint64_t used) {
    uint64_t unused = used < budget->groupBudget ? budget->groupBudget - used : 0;
    return unused > readAheadSlack ? unused - readAheadSlack : 0;
}
