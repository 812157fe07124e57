// Rebuilds the CRN blocks of one group on threads started for the group and on the
// calling thread. Blocks are handed out one at a time by an atomic counter; no locks.
#include "container/worker_pool.h"

#include "platform/threads.h"
#include "rebuild/block_decoder.h"

enum : uint32_t { maxStartedThreads = 255 };

void* workerLoop(void* argument) {
    WorkQueue* queue = static_cast<WorkQueue*>(argument);
    // Kept from block to block: one workspace per worker, as with one per call.
    DecodeScratch scratch = {};
    for (;;) {
        uint32_t i = queue->nextIndex.fetch_add(1);
        if (i >= queue->jobCount) break;
        // A failed group is abandoned: blocks after a failed one are never started. Blocks
        // before it still are, so the first failure in block order is always the one found.
        if (i > queue->firstFailed.load(std::memory_order_relaxed)) break;
        BlockJob* job = &queue->jobs[i];
        if (!job->rebuild) continue;
        if (!decodeBlockWith(&scratch, &job->layout, &job->streams, &job->output, &job->failure)) {
            uint32_t seen = queue->firstFailed.load(std::memory_order_relaxed);
            while (i < seen && !queue->firstFailed.compare_exchange_weak(
                                   seen, i, std::memory_order_relaxed))
                ;
        }
    }
    releaseDecodeScratch(&scratch);
    return nullptr;
}

int runWorkers(BlockJob* jobs, uint32_t jobCount, uint32_t effectiveThreads) {
    WorkQueue queue;
    queue.jobs = jobs;
    queue.jobCount = jobCount;
    queue.nextIndex.store(0);
    queue.firstFailed.store(noFailedJob, std::memory_order_relaxed);

    uint32_t crnBlocks = 0;
    for (uint32_t i = 0; i < jobCount; i++) crnBlocks += jobs[i].rebuild != 0;
    uint32_t workers = crnBlocks < effectiveThreads ? crnBlocks : effectiveThreads;

    // A thread that cannot be started is no error: the ones running do all the work.
    PlatformThread threads[maxStartedThreads];
    uint32_t started = 0;
    while (started + 1 < workers && started < maxStartedThreads) {
        if (!startThread(&threads[started], workerLoop, &queue)) break;
        started++;
    }
    workerLoop(&queue);
    // Joining orders every worker's writes before the results are read here.
    for (uint32_t i = 0; i < started; i++) joinThread(&threads[i]);
    return queue.firstFailed.load(std::memory_order_relaxed) == noFailedJob;
}
