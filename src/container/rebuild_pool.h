// Rebuilding threads that live for the whole frame loop. The CRN blocks of a group are
// queued largest file first, so the longest rebuilds start at once and the short ones fill
// in at the end; the blocks of a later group queued meanwhile fill the cores while the
// earlier group's last files run. Never more than the effective thread count rebuild at
// once; each thread keeps its workspace from file to file and group to group. An idle
// thread takes palette restores that the thread rebuilding a large file hands out; while a
// file larger than its group's share of a thread is about to hand them out, idle threads
// wait for them rather than start smaller files, since that file is the group's longest.
// Idle threads also code parts of a large file's levels that its thread hands out.
#pragma once
#include <cstdint>

#include "container/block_job.h"

struct RebuildPool;

// One group's place in the pool, from submitGroupRebuild until finishGroupRebuild.
// The frame loop owns it; the pool's lock guards its counts.
struct GroupRebuild {
    BlockJob* jobs;
    uint32_t* order;         // indexes of the admitted blocks, largest file first
    uint32_t* helpers;       // for each of them in that order, the restores to wait for
    uint32_t taskCount;
    uint32_t nextTask;       // position in order of the next block to hand out
    uint32_t unfinished;     // blocks neither rebuilt nor skipped yet
    uint32_t firstFailed;    // lowest failed block index, or noFailedJob
    GroupRebuild* next;      // the pool's queue, oldest group first
};

// A pool for up to effectiveThreads rebuilding at once; its threads start as work needs
// them. Null when it cannot be set up.
RebuildPool* createRebuildPool(uint32_t effectiveThreads);
// Ends the threads and frees the pool; no group may be queued.
void destroyRebuildPool(RebuildPool* pool);

// Queues the admitted blocks of jobs; 0 when there is no memory to order them (nothing is
// queued then).
int submitGroupRebuild(RebuildPool* pool, GroupRebuild* group, BlockJob* jobs, uint32_t jobCount);
// Waits until every queued block of the group is rebuilt or skipped, and takes it out of
// the queue. After a failure no block after the failed one is started, and every block
// before it is still rebuilt, so the first failure in block order is the one found. The
// calling thread rebuilds blocks of this group too when threads could not be started.
// 1 if no block failed.
int finishGroupRebuild(RebuildPool* pool, GroupRebuild* group);

// 1 when every queued block of the group has been rebuilt or skipped.
int groupRebuildDone(RebuildPool* pool, GroupRebuild* group);
// Starts no further block of the group, waits for those being rebuilt and takes it out of
// the queue: for a group that fails before it is finished.
void abandonGroupRebuild(RebuildPool* pool, GroupRebuild* group);

// Runs work(argument, part) for every part below parts, on the calling thread and on the
// pool's threads that have nothing to rebuild, and returns once all are done: for freeing
// a group's blocks, which the kernel takes long over when one thread frees them in turn.
void shareOutWork(RebuildPool* pool, void (*work)(void* argument, uint32_t part), void* argument, uint32_t parts);

// From now on at most `threads` (1 up to the effective count) start rebuilding; those
// rebuilding go on. For a frame loop whose input arrives slower than the pool rebuilds it:
// fewer threads at work leave the producer the caches and memory bandwidth it needs.
void limitRebuilding(RebuildPool* pool, uint32_t threads);

// Until the next group is submitted, threads that find no work give back their workspaces
// (a thread without one takes no palette restores, and makes one for its next block): at
// the end of the input, so that this memory is freed while the last files are rebuilt.
void releaseIdleWorkspaces(RebuildPool* pool);

// For tests: the most blocks that were being rebuilt at once since the pool was created.
uint32_t peakRebuildingForTesting(RebuildPool* pool);
// For tests: files of at least splitBlocks blocks offer their levels in parts of about
// partBlocks blocks (by default those of rebuild/level_parts.h).
void setLevelPartsForTesting(RebuildPool* pool, uint64_t splitBlocks, uint32_t partBlocks);
// For tests: the times a thread coded level parts of another thread's file.
uint32_t helpedLevelPartsForTesting(RebuildPool* pool);
// For tests: the palette restores run by another thread than their file's own.
uint32_t helpedRestoresForTesting(RebuildPool* pool);
