// Rebuilding threads for the whole frame loop, fed from a queue of groups under one lock.
// A block takes milliseconds to rebuild, so handing each out under a lock costs nothing
// that shows, and the lock orders each worker's writes before the frame loop reads them.
#include "container/rebuild_pool.h"

#include <pthread.h>
#include <cstdlib>
#include <cstring>

#include "container/worker_pool.h"
#include "platform/memory.h"
#include "platform/threads.h"
#include "rebuild/block_decoder.h"
#include "rebuild/block_model.h"
#include "rebuild/level_parts.h"
#include "rebuild/palette_sharing.h"

enum : uint32_t { maxPoolThreads = 256 };

struct RebuildPool {
    pthread_mutex_t lock;
    pthread_cond_t workArrived;
    pthread_cond_t blockDone;
    pthread_cond_t restoreDone;   // a palette restore taken from another file's offer ended
    uint32_t allowed;        // effective thread count: rebuilding at once, at most
    uint32_t limit;          // rebuilding at once now, at most (limitRebuilding)
    uint32_t started;
    uint32_t rebuilding;
    uint32_t peakRebuilding;
    uint32_t helpedRestores;      // palette restores run for another thread's file
    // Restores that files being rebuilt will offer, which idle threads wait for rather than
    // starting a file of their own, and the threads waiting so.
    uint32_t awaitedRestores;
    uint32_t awaitingThreads;
    uint32_t offersToCome;        // files being rebuilt that will offer restores, not yet offered
    uint32_t levelsToCome;        // files being rebuilt that may offer level parts, not yet done
    int startFailed;         // a start failed: the threads running (and the caller) do the work
    int stopping;
    GroupRebuild* head;
    GroupRebuild* tail;
    // Every group before this one has handed out all its blocks; with many small groups
    // queued, a thread looking for work need not walk past them all.
    GroupRebuild* firstWithTasks;
    uint64_t waitingTasks;   // blocks queued and not yet handed out, over all groups
    PaletteRestoreOffer* offers;  // palette restores of the files being rebuilt, oldest first
    LevelPartsRun* levelRuns;     // level parts of the files being rebuilt, oldest first
    uint32_t helpedParts;         // times a thread coded level parts of another's file
    uint64_t levelSplitBlocks;    // files of this many blocks offer their levels in parts
    uint32_t levelPartBlocks;     // of about this many blocks
    DecodeScratch callerScratch;   // for the frame loop's thread, when it rebuilds
    // The threads' workspaces, mapped in one piece before the first thread starts and
    // unmapped once they have all ended: each thread unmapping its own would make the
    // kernel stop the others every time, one unmapping after the other.
    uint8_t* workspaces;
    uint64_t workspaceStride;
    uint32_t workspacesGiven;
    ThreadStacks stacks;     // the threads' stacks, mapped before the first thread starts
    int releasing;           // idle threads give back their workspaces: the input is ending
    // Work shared out by shareOutWork, one at a time: its parts not yet taken and not yet done.
    void (*sharedWork)(void* argument, uint32_t part);
    void* sharedArgument;
    uint32_t sharedParts, nextPart, unfinishedParts;
    PlatformThread threads[maxPoolThreads];
};

namespace {

struct Task {
    GroupRebuild* group;
    uint32_t index;
    uint32_t helpers;   // restores of the file that idle threads should wait for
};

// One rebuild's side of palette sharing: whether its file is still to offer restores, and
// how many of them idle threads wait for.
struct SharingContext {
    RebuildPool* pool;
    bool toOffer;
    bool levelsToCome;   // the file may offer level parts and is not done yet
    uint32_t awaited;
};

// The file's restores are offered, or will never be; the lock is held. Idle threads wake to
// take them, or to find that none are to come.
void endAwaiting(RebuildPool* pool, SharingContext* context) {
    if (!context->toOffer) return;
    context->toOffer = false;
    pool->offersToCome--;
    pool->awaitedRestores -= context->awaited;
    context->awaited = 0;
    pthread_cond_broadcast(&pool->workArrived);
}

// The file's level parts are offered, or will never be; the lock is held. Whether it
// was still counted as to come.
bool countLevelsCome(RebuildPool* pool, SharingContext* context) {
    if (!context->levelsToCome) return false;
    context->levelsToCome = false;
    pool->levelsToCome--;
    return true;
}

// The same, waking idle threads: some may give their workspaces back now.
void endLevelsToCome(RebuildPool* pool, SharingContext* context) {
    if (countLevelsCome(pool, context)) pthread_cond_broadcast(&pool->workArrived);
}

// Hands out the next block of the group; skips, as finished, blocks after a failed one.
// The lock is held.
bool takeGroupTask(RebuildPool* pool, GroupRebuild* group, Task* task) {
    while (group->nextTask < group->taskCount) {
        uint32_t helpers = group->helpers[group->nextTask];
        uint32_t index = group->order[group->nextTask++];
        pool->waitingTasks--;
        if (index > group->firstFailed) {
            if (--group->unfinished == 0) pthread_cond_broadcast(&pool->blockDone);
            continue;
        }
        *task = Task{group, index, helpers};
        return true;
    }
    return false;
}

// Hands out the next block of the oldest group with blocks left. The lock is held.
bool takeTask(RebuildPool* pool, Task* task) {
    for (; pool->firstWithTasks; pool->firstWithTasks = pool->firstWithTasks->next)
        if (takeGroupTask(pool, pool->firstWithTasks, task)) return true;
    return false;
}

// The pool's side of a large file's palette restores: the rebuilding thread offers them,
// idle threads take them from the back (taking counts as rebuilding, so the limit holds).
void offerRestores(void* context, PaletteRestoreOffer* offer) {
    SharingContext* sharing = static_cast<SharingContext*>(context);
    RebuildPool* pool = sharing->pool;
    pthread_mutex_lock(&pool->lock);
    PaletteRestoreOffer** link = &pool->offers;
    while (*link) link = &(*link)->next;
    *link = offer;
    endAwaiting(pool, sharing);
    pthread_mutex_unlock(&pool->lock);
}

int takeFrontRestore(void* context, PaletteRestoreOffer* offer) {
    RebuildPool* pool = static_cast<SharingContext*>(context)->pool;
    pthread_mutex_lock(&pool->lock);
    int index = offer->front < offer->back ? (int)offer->front++ : -1;
    pthread_mutex_unlock(&pool->lock);
    return index;
}

void settleRestores(void* context, PaletteRestoreOffer* offer) {
    RebuildPool* pool = static_cast<SharingContext*>(context)->pool;
    pthread_mutex_lock(&pool->lock);
    while (offer->helping > 0) pthread_cond_wait(&pool->restoreDone, &pool->lock);
    PaletteRestoreOffer** link = &pool->offers;
    while (*link != offer) link = &(*link)->next;
    *link = offer->next;
    pthread_mutex_unlock(&pool->lock);
}

// Takes the last untaken restore of the oldest offer that has one besides its front one.
// The lock is held. The front one is left to the file's thread, on its way from writing the
// skeleton: taken from it, that thread would wait idle for the others' restores, while
// the thread that took it could have started a file.
PaletteRestoreTask* takeRestore(RebuildPool* pool, PaletteRestoreOffer** from) {
    for (PaletteRestoreOffer* offer = pool->offers; offer; offer = offer->next) {
        if (offer->back > offer->front + 1) {
            offer->helping++;
            *from = offer;
            return &offer->tasks[--offer->back];
        }
    }
    return nullptr;
}

// The pool's side of a large file's level parts: idle threads code parts of the oldest
// file that has parts left, in their own workspace's order scratch.
void offerLevelParts(void* context, LevelPartsRun* run) {
    SharingContext* sharing = static_cast<SharingContext*>(context);
    RebuildPool* pool = sharing->pool;
    pthread_mutex_lock(&pool->lock);
    countLevelsCome(pool, sharing);
    LevelPartsRun** link = &pool->levelRuns;
    while (*link) link = &(*link)->next;
    *link = run;
    pthread_mutex_unlock(&pool->lock);
    // Outside the lock: the threads woken take it at once rather than wait for it.
    pthread_cond_broadcast(&pool->workArrived);
}

void settleLevelParts(void* context, LevelPartsRun* run) {
    RebuildPool* pool = static_cast<SharingContext*>(context)->pool;
    pthread_mutex_lock(&pool->lock);
    while (run->helping > 0) pthread_cond_wait(&pool->restoreDone, &pool->lock);
    LevelPartsRun** link = &pool->levelRuns;
    while (*link != run) link = &(*link)->next;
    *link = run->next;
    if (!pool->levelRuns) pthread_cond_broadcast(&pool->workArrived);   // idle threads may give back
    pthread_mutex_unlock(&pool->lock);
}

// The oldest run with parts not taken yet. The lock is held.
LevelPartsRun* takeLevelRun(RebuildPool* pool) {
    for (LevelPartsRun* run = pool->levelRuns; run; run = run->next) {
        if (run->nextPart.load(std::memory_order_relaxed) < run->partCount) {
            run->helping++;
            return run;
        }
    }
    return nullptr;
}

void countRebuilding(RebuildPool* pool) {
    if (++pool->rebuilding > pool->peakRebuilding) pool->peakRebuilding = pool->rebuilding;
}

// A thread stops rebuilding; one held back by the limit may start. The lock is held.
void endRebuilding(RebuildPool* pool) {
    if (pool->rebuilding-- == pool->limit) pthread_cond_signal(&pool->workArrived);
}

// Runs a restore taken from another file with the lock released; the lock is held around.
void runRestore(RebuildPool* pool, PaletteRestoreOffer* offer, PaletteRestoreTask* task, DecodeWorkspace* workspace) {
    countRebuilding(pool);
    pthread_mutex_unlock(&pool->lock);
    // As a file's rebuild clears it, whatever a failed restore of another file left.
    memset(&workspace->orderScratch, 0, sizeof workspace->orderScratch);
    runPaletteRestore(task, workspace->remaining, &workspace->orderScratch);
    pthread_mutex_lock(&pool->lock);
    endRebuilding(pool);
    pool->helpedRestores++;
    if (--offer->helping == 0) pthread_cond_broadcast(&pool->restoreDone);
}

// Codes parts of another file's levels with the lock released; the lock is held around.
void runLevelParts(RebuildPool* pool, LevelPartsRun* run, DecodeWorkspace* workspace) {
    countRebuilding(pool);
    pthread_mutex_unlock(&pool->lock);
    codeLevelParts(run, reinterpret_cast<uint8_t*>(&workspace->orderScratch), sizeof workspace->orderScratch);
    pthread_mutex_lock(&pool->lock);
    endRebuilding(pool);
    pool->helpedParts++;
    if (--run->helping == 0) pthread_cond_broadcast(&pool->restoreDone);
}

// Rebuilds one block with the lock released, then records it; the lock is held around,
// and the block is counted as rebuilding from when it was taken.
void runTask(RebuildPool* pool, const Task& task, DecodeScratch* scratch) {
    BlockJob* job = &task.group->jobs[task.index];
    // With one thread allowed, nobody could take a restore.
    const bool shares = pool->allowed > 1;
    SharingContext context = {pool, shares && sharedPaletteRestores(&job->layout) != 0,
                              shares && job->layout.format == crnFormatDxt5 &&
                                  job->layout.totalBlocks >= pool->levelSplitBlocks,
                              task.helpers};
    const uint64_t splitBlocks = pool->levelSplitBlocks;
    const uint32_t partBlocks = pool->levelPartBlocks;
    pool->offersToCome += context.toOffer;
    pool->levelsToCome += context.levelsToCome;
    pool->awaitedRestores += context.awaited;
    pthread_mutex_unlock(&pool->lock);
    const PaletteSharing sharing = {&context,         offerRestores,   takeFrontRestore, settleRestores,
                                    offerLevelParts,  settleLevelParts, splitBlocks,      partBlocks};
    int ok = decodeBlockSharing(scratch, &job->layout, &job->streams, &job->output, shares ? &sharing : nullptr,
                                &job->failure);
    pthread_mutex_lock(&pool->lock);
    endRebuilding(pool);
    endAwaiting(pool, &context);   // a file that failed before its palettes offers none
    endLevelsToCome(pool, &context);
    GroupRebuild* group = task.group;
    if (!ok && task.index < group->firstFailed) group->firstFailed = task.index;
    if (--group->unfinished == 0) pthread_cond_broadcast(&pool->blockDone);
}

// Runs the next part of the shared work, if one is left; the lock is held around.
bool runSharedPart(RebuildPool* pool) {
    if (pool->nextPart >= pool->sharedParts) return false;
    uint32_t part = pool->nextPart++;
    pthread_mutex_unlock(&pool->lock);
    pool->sharedWork(pool->sharedArgument, part);
    pthread_mutex_lock(&pool->lock);
    if (--pool->unfinishedParts == 0) pthread_cond_broadcast(&pool->blockDone);
    return true;
}

// A workspace of the pool's for a thread starting, else one of its own (null when none can
// be made).
DecodeWorkspace* takeWorkspace(RebuildPool* pool) {
    pthread_mutex_lock(&pool->lock);
    uint8_t* workspace = nullptr;
    if (pool->workspaces && pool->workspacesGiven < pool->allowed)
        workspace = pool->workspaces + pool->workspaceStride * pool->workspacesGiven++;
    pthread_mutex_unlock(&pool->lock);
    if (workspace) return reinterpret_cast<DecodeWorkspace*>(workspace);
    return static_cast<DecodeWorkspace*>(calloc(1, sizeof(DecodeWorkspace)));
}

bool ownedByPool(const RebuildPool* pool, const DecodeWorkspace* workspace) {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(workspace);
    return pool->workspaces && at >= pool->workspaces && at < pool->workspaces + pool->workspaceStride * pool->allowed;
}

// Gives a thread's workspace back to the system; the lock is held around.
void giveBackWorkspace(RebuildPool* pool, DecodeScratch* scratch) {
    DecodeWorkspace* workspace = scratch->workspace;
    scratch->workspace = nullptr;
    pthread_mutex_unlock(&pool->lock);
    if (ownedByPool(pool, workspace)) discardPages(workspace, pool->workspaceStride);
    else free(workspace);
    pthread_mutex_lock(&pool->lock);
}

void* poolThread(void* argument) {
    RebuildPool* pool = static_cast<RebuildPool*>(argument);
    DecodeScratch scratch = {};
    // Made at once so that the thread can take a restore before any block; when it cannot
    // be made, the thread takes none, and its first block tries again.
    scratch.workspace = takeWorkspace(pool);
    if (scratch.workspace) touchZeroPages(scratch.workspace, sizeof(DecodeWorkspace));
    GroupRebuild* lastGroup = nullptr;
    pthread_mutex_lock(&pool->lock);
    while (!pool->stopping) {
        // Past the limit a thread only helps to free memory, then waits for a rebuild to end.
        if (pool->rebuilding >= pool->limit) {
            if (!runSharedPart(pool)) pthread_cond_wait(&pool->workArrived, &pool->lock);
            continue;
        }
        // A restore first: it holds up a large file, the longest of its group.
        PaletteRestoreOffer* offer;
        PaletteRestoreTask* restore = scratch.workspace ? takeRestore(pool, &offer) : nullptr;
        if (restore) {
            runRestore(pool, offer, restore, scratch.workspace);
            continue;
        }
        // A file that is about to offer restores comes before one not started yet.
        if (scratch.workspace && pool->awaitedRestores > pool->awaitingThreads) {
            pool->awaitingThreads++;
            pthread_cond_wait(&pool->workArrived, &pool->lock);
            pool->awaitingThreads--;
            continue;
        }
        Task task;
        if (!takeTask(pool, &task)) {
            // Level parts once no file waits to start: a file started late would end late.
            LevelPartsRun* run = scratch.workspace ? takeLevelRun(pool) : nullptr;
            if (run) {
                runLevelParts(pool, run, scratch.workspace);
                continue;
            }
            if (runSharedPart(pool)) continue;
            // Idle, the endpoint array would outlive the group that paid for it.
            if (scratch.endpoints) {
                pthread_mutex_unlock(&pool->lock);
                releaseEndpointArray(&scratch);
                pthread_mutex_lock(&pool->lock);
                lastGroup = nullptr;
                continue;
            }
            // Freed while the last files run, rather than all at once after them, once none
            // of them has restores or level parts to offer.
            if (pool->releasing && pool->offersToCome == 0 && pool->levelsToCome == 0 && !pool->levelRuns &&
                scratch.workspace) {
                giveBackWorkspace(pool, &scratch);
                continue;
            }
            pthread_cond_wait(&pool->workArrived, &pool->lock);
            continue;
        }
        // Counted at once, as the lock may be let go before it runs.
        countRebuilding(pool);
        if (task.group != lastGroup && scratch.endpoints) {
            pthread_mutex_unlock(&pool->lock);
            releaseEndpointArray(&scratch);
            pthread_mutex_lock(&pool->lock);
        }
        lastGroup = task.group;
        runTask(pool, task, &scratch);
    }
    pthread_mutex_unlock(&pool->lock);
    if (ownedByPool(pool, scratch.workspace)) scratch.workspace = nullptr;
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
    pool->limit = pool->allowed;
    pool->levelSplitBlocks = splitFileBlocks;
    pool->levelPartBlocks = levelPartBlocks;
    pthread_mutex_init(&pool->lock, nullptr);
    pthread_cond_init(&pool->workArrived, nullptr);
    pthread_cond_init(&pool->blockDone, nullptr);
    pthread_cond_init(&pool->restoreDone, nullptr);
    return pool;
}

void destroyRebuildPool(RebuildPool* pool) {
    if (!pool) return;
    pthread_mutex_lock(&pool->lock);
    pool->stopping = 1;
    pthread_cond_broadcast(&pool->workArrived);
    pthread_mutex_unlock(&pool->lock);
    for (uint32_t i = 0; i < pool->started; i++) joinThread(&pool->threads[i]);
    unmapLargePages(pool->workspaces, pool->workspaceStride * pool->allowed);
    unmapThreadStacks(&pool->stacks);
    releaseDecodeScratch(&pool->callerScratch);
    pthread_mutex_destroy(&pool->lock);
    pthread_cond_destroy(&pool->workArrived);
    pthread_cond_destroy(&pool->blockDone);
    pthread_cond_destroy(&pool->restoreDone);
    free(pool);
}

int submitGroupRebuild(RebuildPool* pool, GroupRebuild* group, BlockJob* jobs, uint32_t jobCount) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < jobCount; i++) count += jobs[i].rebuild != 0;
    *group = GroupRebuild{jobs, nullptr, nullptr, count, 0, count, noFailedJob, nullptr};
    group->order = static_cast<uint32_t*>(malloc(2 * sizeof(uint32_t) * (count ? count : 1)));
    if (!group->order) return 0;
    group->helpers = group->order + count;
    count = 0;
    uint64_t totalSize = 0;
    for (uint32_t i = 0; i < jobCount; i++) {
        if (!jobs[i].rebuild) continue;
        group->order[count++] = i;
        totalSize += jobs[i].layout.fileSize;
    }
    orderLargestFirst(jobs, group->order, count);
    // A file larger than the group's share of a thread would hold the group up running
    // alone: idle threads wait for its restores rather than start smaller files. When the
    // files are many and alike, each is rebuilt by one thread, which wastes nothing.
    for (uint32_t i = 0; i < count; i++) {
        const CrnLayout* layout = &jobs[group->order[i]].layout;
        uint32_t shared = pool->allowed > 1 ? sharedPaletteRestores(layout) : 0;
        bool large = (uint64_t)layout->fileSize * pool->allowed > totalSize;
        group->helpers[i] = shared > 1 && large ? shared - 1 : 0;
    }

    pthread_mutex_lock(&pool->lock);
    pool->releasing = 0;
    if (pool->tail) pool->tail->next = group;
    else pool->head = group;
    pool->tail = group;
    if (!pool->firstWithTasks) pool->firstWithTasks = group;
    pool->waitingTasks += count;
    // As many threads as there are blocks waiting, and palette restores and level parts a
    // large file can hand out, up to the allowed count.
    uint64_t waiting = pool->waitingTasks;
    for (uint32_t i = 0; i < count; i++) {
        const CrnLayout* layout = &jobs[group->order[i]].layout;
        uint32_t shared = sharedPaletteRestores(layout);
        if (shared > 1) waiting += shared - 1;
        if (layout->format == crnFormatDxt5 && layout->totalBlocks >= pool->levelSplitBlocks)
            waiting += layout->totalBlocks / (pool->levelPartBlocks ? pool->levelPartBlocks : 1);
    }
    uint32_t wanted = waiting < pool->allowed ? (uint32_t)waiting : pool->allowed;
    uint32_t started = pool->started;
    int startFailed = pool->startFailed;
    pthread_cond_broadcast(&pool->workArrived);
    pthread_mutex_unlock(&pool->lock);
    // Started with the lock free, each thread takes its first block at once. Only this
    // thread starts threads, so the count is its own to keep meanwhile.
    int failedNow = 0;
    if (!pool->workspaces && started < wanted) {
        // Only this thread maps them, before any thread reads the pointer under the lock.
        uint64_t stride = (sizeof(DecodeWorkspace) + 4095) & ~(uint64_t)4095;
        uint8_t* workspaces = static_cast<uint8_t*>(mapFreshPages(stride * pool->allowed, pool->allowed));
        pthread_mutex_lock(&pool->lock);
        pool->workspaces = workspaces;
        pool->workspaceStride = stride;
        pthread_mutex_unlock(&pool->lock);
    }
    // Only this thread reads them. Without them, each thread maps its own stack.
    if (started == 0 && started < wanted && !pool->stacks.block) mapThreadStacks(&pool->stacks, pool->allowed);
    while (!startFailed && !failedNow && started < wanted) {
        int ok = pool->stacks.block ? startThreadOnStack(&pool->threads[started], poolThread, pool, &pool->stacks, started)
                                    : startThread(&pool->threads[started], poolThread, pool);
        if (ok) started++;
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
    if (pool->firstWithTasks == group) pool->firstWithTasks = group->next;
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
        if (pool->startFailed && pool->started < pool->allowed && takeGroupTask(pool, group, &task)) {
            countRebuilding(pool);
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
    pool->waitingTasks -= group->taskCount - group->nextTask;
    group->nextTask = group->taskCount;
    unqueueFinished(pool, group);
}

void shareOutWork(RebuildPool* pool, void (*work)(void* argument, uint32_t part), void* argument, uint32_t parts) {
    pthread_mutex_lock(&pool->lock);
    pool->sharedWork = work;
    pool->sharedArgument = argument;
    pool->sharedParts = parts;
    pool->nextPart = 0;
    pool->unfinishedParts = parts;
    // The caller takes a part too; only as many threads as there are parts besides are woken.
    for (uint32_t woken = 1; woken < parts && woken <= pool->started - pool->rebuilding; woken++)
        pthread_cond_signal(&pool->workArrived);
    while (runSharedPart(pool)) {
    }
    while (pool->unfinishedParts > 0) pthread_cond_wait(&pool->blockDone, &pool->lock);
    pool->sharedParts = 0;
    pool->nextPart = 0;
    pthread_mutex_unlock(&pool->lock);
}

void limitRebuilding(RebuildPool* pool, uint32_t threads) {
    pthread_mutex_lock(&pool->lock);
    uint32_t limit = threads == 0 ? 1 : threads < pool->allowed ? threads : pool->allowed;
    if (limit > pool->limit) pthread_cond_broadcast(&pool->workArrived);
    pool->limit = limit;
    pthread_mutex_unlock(&pool->lock);
}

void releaseIdleWorkspaces(RebuildPool* pool) {
    pthread_mutex_lock(&pool->lock);
    pool->releasing = 1;
    pthread_cond_broadcast(&pool->workArrived);
    pthread_mutex_unlock(&pool->lock);
}

uint32_t helpedRestoresForTesting(RebuildPool* pool) {
    pthread_mutex_lock(&pool->lock);
    uint32_t helped = pool->helpedRestores;
    pthread_mutex_unlock(&pool->lock);
    return helped;
}

void setLevelPartsForTesting(RebuildPool* pool, uint64_t splitBlocks, uint32_t partBlocks) {
    pthread_mutex_lock(&pool->lock);
    pool->levelSplitBlocks = splitBlocks;
    pool->levelPartBlocks = partBlocks;
    pthread_mutex_unlock(&pool->lock);
}

uint32_t helpedLevelPartsForTesting(RebuildPool* pool) {
    pthread_mutex_lock(&pool->lock);
    uint32_t helped = pool->helpedParts;
    pthread_mutex_unlock(&pool->lock);
    return helped;
}

uint32_t peakRebuildingForTesting(RebuildPool* pool) {
    pthread_mutex_lock(&pool->lock);
    uint32_t peak = pool->peakRebuilding;
    pthread_mutex_unlock(&pool->lock);
    return peak;
}
