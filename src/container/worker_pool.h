// Rebuilds the CRN blocks of one group on threads started for the group; the calling
// thread works too. Blocks are handed out one at a time by an atomic counter.
#pragma once
#include <atomic>
#include <cstdint>
#include "container/block_job.h"

struct WorkQueue {
    BlockJob* jobs;
    uint32_t jobCount;
    std::atomic<uint32_t> nextIndex;
    std::atomic<uint32_t> firstFailed;   // lowest failed index or noFailedJob; relaxed
};

enum : uint32_t { noFailedJob = 0xFFFFFFFFu };

// 1 if no block failed; else 0, with the failure recorded in every failed block's job and
// every block before the first failed one rebuilt.
int runWorkers(BlockJob* jobs, uint32_t jobCount, uint32_t effectiveThreads);
void* workerLoop(void* queue);
