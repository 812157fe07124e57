// Rebuilding threads for the whole frame loop, fed from a queue of groups under one lock.
// A block takes milliseconds to rebuild, so handing each out under a lock costs nothing
// that shows, and the lock orders each worker's writes before the frame loop reads them.
#include "container/rebuild_pool.h"

#include <pthread.h>
#include <cstdlib>

#include "container/worker_pool.h"
#include "platform/threads.h"
#include "rebuild/block_decoder.h"

enum : uint32_t { maxPoolThreads = 256 };

struct RebuildPool {
    pthread_mutex_t lock;
    pthread_cond_t workArrived;
    pthread_cond_t blockDone;
    uint32_t allowed;        // effective thread count: rebuilding at once, at most
    uint32_t started;
    uint32_t rebuilding;
    uint32_t peakRebuilding;
    int startFailed;         // a start failed: the threads running (and the caller) do the work
    int stopping;
    GroupRebuild* head;
    GroupRebuild* tail;
    DecodeScratch callerScratch;   // for the frame loop's thread, when it rebuilds
    PlatformThread threads[maxPoolThreads];
};

namespace {

struct Task {
    GroupRebuild* group;
    uint32_t index;
};

// Hands out the next block of group (or of the oldest group with blocks left, when group
// is null); skips, as finished, blocks after a failed one. The lock is held.
bool takeTask(RebuildPool* pool, GroupRebuild* only, Task* task) {
    for (GroupRebuild* group = only ? only : pool->head; group; group = only ? nullptr : group->next) {
        while (group->nextTask < group->taskCount) {
            uint32_t index = group->order[group->nextTask++];
            if (index > group->firstFailed) {
                if (--group->unfinished == 0) pthread_cond_broadcast(&pool->blockDone);
                continue;
            }
            *task = Task{group, index};
            return true;
        }
    }
    return false;
}

// Rebuilds one block with the lock released, then records it; the lock is held around.
void runTask(RebuildPool* pool, const Task& task, DecodeScratch* scratch) {
    if (++pool->rebuilding > pool->peakRebuilding) pool->peakRebuilding = pool->rebuilding;
    pthread_mutex_unlock(&pool->lock);
    BlockJob* job = &task.group->jobs[task.index];
    int ok = decodeBlockWith(scratch, &job->layout, &job->streams, &job->output, &job->failure);
    pthread_mutex_lock(&pool->lock);
    pool->rebuilding--;
    GroupRebuild* group = task.group;
    if (!ok && task.index < group->firstFailed) group->firstFailed = task.index;
    if (--group->unfinished == 0) pthread_cond_broadcast(&pool->blockDone);
}

void* poolThread(void* argument) {
    RebuildPool* pool = static_cast<RebuildPool*>(argument);
    DecodeScratch scratch = {};
    GroupRebuild* lastGroup = nullptr;
    pthread_mutex_lock(&pool->lock);
    while (!pool->stopping) {
        Task task;
        if (!takeTask(pool, nullptr, &task)) {
            // Idle, the endpoint array would outlive the group that paid for it.
            if (scratch.endpoints) {
                pthread_mutex_unlock(&pool->lock);
                releaseEndpointArray(&scratch);
                pthread_mutex_lock(&pool->lock);
                lastGroup = nullptr;
                continue;
            }
            pthread_cond_wait(&pool->workArrived, &pool->lock);
            continue;
        }
        if (task.group != lastGroup && scratch.endpoints) {
            pthread_mutex_unlock(&pool->lock);
            releaseEndpointArray(&scratch);
            pthread_mutex_lock(&pool->lock);
        }
        lastGroup = task.group;
        runTask(pool, task, &scratch);
    }
    pthread_mutex_unlock(&pool->lock);
    releaseDecodeScratch(&scratch);
    return nullptr;
}

// Larger files take longer: they go first. Equal sizes keep block order.
void orderLargestFirst(const BlockJob* jobs, uint32_t* order, uint32_t count) {
    // Insertion sort from the back of a list kept sorted; groups hold a few thousand
    // blocks at most and are mostly a few dozen.
    for (uint32_t i = 1; i < count; i++) {
        uint32_t index = order[i];
        uint32_t size = jobs[index].layout.fileSize;
        uint32_t at = i;
        while (at > 0 && jobs[order[at - 1]].layout.fileSize < size) {
            order[at] = order[at - 1];
            at--;
        }
        order[at] = index;
    }
}

}  // namespace

RebuildPool* createRebuildPool(uint32_t effectiveThreads) {
    RebuildPool* pool = static_cast<RebuildPool*>(calloc(1, sizeof(RebuildPool)));
    if (!pool) return nullptr;
    pool->allowed = effectiveThreads == 0 ? 1 : effectiveThreads > maxPoolThreads ? maxPoolThreads : effectiveThreads;
    pthread_mutex_init(&pool->lock, nullptr);
    pthread_cond_init(&pool->workArrived, nullptr);
    pthread_cond_init(&pool->blockDone, nullptr);
    return pool;
}

void destroyRebuildPool(RebuildPool* pool) {
    if (!pool) return;
    pthread_mutex_lock(&pool->lock);
    pool->stopping = 1;
    pthread_cond_broadcast(&pool->workArrived);
    pthread_mutex_unlock(&pool->lock);
    for (uint32_t i = 0; i < pool->started; i++) joinThread(&pool->threads[i]);
    releaseDecodeScratch(&pool->callerScratch);
    pthread_mutex_destroy(&pool->lock);
    pthread_cond_destroy(&pool->workArrived);
    pthread_cond_destroy(&pool->blockDone);
    free(pool);
}

int submitGroupRebuild(RebuildPool* pool, GroupRebuild* group, BlockJob* jobs, uint32_t jobCount) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < jobCount; i++) count += jobs[i].rebuild != 0;
    *group = GroupRebuild{jobs, nullptr, count, 0, count, noFailedJob, nullptr};
    group->order = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * (count ? count : 1)));
    if (!group->order) return 0;
    count = 0;
    for (uint32_t i = 0; i < jobCount; i++)
        if (jobs[i].rebuild) group->order[count++] = i;
    orderLargestFirst(jobs, group->order, count);

    pthread_mutex_lock(&pool->lock);
    if (pool->tail) pool->tail->next = group;
    else pool->head = group;
    pool->tail = group;
    // As many threads as there are blocks waiting, up to the allowed count.
    uint32_t waiting = 0;
    for (GroupRebuild* queued = pool->head; queued; queued = queued->next)
        waiting += queued->taskCount - queued->nextTask;
    uint32_t wanted = waiting < pool->allowed ? waiting : pool->allowed;
    uint32_t started = pool->started;
    int startFailed = pool->startFailed;
    pthread_cond_broadcast(&pool->workArrived);
    pthread_mutex_unlock(&pool->lock);
    // Started with the lock free, each thread takes its first block at once. Only this
    // thread starts threads, so the count is its own to keep meanwhile.
    int failedNow = 0;
    while (!startFailed && !failedNow && started < wanted) {
        if (startThread(&pool->threads[started], poolThread, pool)) started++;
        else failedNow = 1;
    }
    pthread_mutex_lock(&pool->lock);
    pool->started = started;
    if (failedNow) pool->startFailed = 1;
    pthread_mutex_unlock(&pool->lock);
    return 1;
}

namespace {

// Waits for the blocks of the group still being rebuilt, then takes it out of the queue;
// the lock is held on entry and released on return.
void unqueueFinished(RebuildPool* pool, GroupRebuild* group) {
    while (group->unfinished > 0) pthread_cond_wait(&pool->blockDone, &pool->lock);
    GroupRebuild** link = &pool->head;
    GroupRebuild* previous = nullptr;
    while (*link != group) {
        previous = *link;
        link = &(*link)->next;
    }
    *link = group->next;
    if (pool->tail == group) pool->tail = previous;
    pthread_mutex_unlock(&pool->lock);
    // The caller rebuilds only when threads are missing: its scratch is not kept.
    releaseDecodeScratch(&pool->callerScratch);
    free(group->order);
    group->order = nullptr;
}

}  // namespace

int finishGroupRebuild(RebuildPool* pool, GroupRebuild* group) {
    pthread_mutex_lock(&pool->lock);
    while (group->unfinished > 0) {
        Task task;
        // When threads could not be started, the caller is one more.
        if (pool->startFailed && pool->started < pool->allowed && takeTask(pool, group, &task)) {
            runTask(pool, task, &pool->callerScratch);
            continue;
        }
        // Skipping blocks may have finished the group just now.
        if (group->unfinished > 0) pthread_cond_wait(&pool->blockDone, &pool->lock);
    }
    unqueueFinished(pool, group);
    return group->firstFailed == noFailedJob;
}

int groupRebuildDone(RebuildPool* pool, GroupRebuild* group) {
    pthread_mutex_lock(&pool->lock);
    int done = group->unfinished == 0;
    pthread_mutex_unlock(&pool->lock);
    return done;
}

void abandonGroupRebuild(RebuildPool* pool, GroupRebuild* group) {
    pthread_mutex_lock(&pool->lock);
    group->unfinished -= group->taskCount - group->nextTask;
    group->nextTask = group->taskCount;
    unqueueFinished(pool, group);
}

uint32_t peakRebuildingForTesting(RebuildPool* pool) {
    pthread_mutex_lock(&pool->lock);
    uint32_t peak = pool->peakRebuilding;
    pthread_mutex_unlock(&pool->lock);
    return peak;
}
