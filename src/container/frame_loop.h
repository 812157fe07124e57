// Reads container streams from input and writes the exact original bytes to output.
#pragma once
#include <cstdint>
#include <cstdio>
#include "rebuild/decode_failure.h"

struct MappableFile;
// 1 when every container stream decoded and the input ended right after an end marker.
// Else 0, and *failure (when given) says why and where the run stopped. file, when given,
// is the regular file that input reads: each group's stream bytes are then mapped from it
// rather than read, and the caller answers for the file shrinking meanwhile (SIGBUS).
int runFrameLoop(FILE* input, FILE* output, uint32_t threadCount, uint64_t memoryLimit,
                 DecodeFailure* failure = nullptr, const MappableFile* file = nullptr);

// For a program that ends as soon as the run returns: after a run that succeeds, the
// memory of its last groups, the blocks it kept and the threads of its pool are left to the
// process's exit, which takes them back at once, where freeing them piece by piece would
// hold up the end of the run. Such a program must end without calling another run.
void leaveMemoryToExit(int leave);

// For tests: 1 makes every group read, rebuilt on threads started for it alone and written
// before the next is read, the plain way the faster scheduling is checked against.
void useSequentialGroupsForTesting(int sequential);

// For tests: the most groups read and not yet written at once, the largest charge they
// and the blocks kept from released groups held together against the group budget, and
// how many kept blocks later groups took.
struct GroupQueuePeak {
    uint32_t groups;
    uint64_t charge;
    uint64_t reusedBlocks;
    // The most that the groups in memory (queued, or written with their release waiting),
    // the kept blocks and the room lent to the read-ahead came to together.
    uint64_t held;
};
// For tests: the frame loops run from now on raise *peak (null: no longer recorded).
void recordGroupQueuePeakForTesting(GroupQueuePeak* peak);

// For tests: the frame loops run from now on keep the blocks of released groups from this
// size up, so that small files show the keeping as large ones would (0: the usual size).
void keepBlocksOfAtLeastForTesting(uint64_t bytes);

struct BlockJob;
// Points the cursors of n blocks, whose sizes are set, into the group's stream bytes:
// stream 0 of every block (block 0 first), then stream 1, up to stream 8.
void pointStreamsIntoGroup(BlockJob* jobs, uint32_t n, const uint8_t* bytes);
