// The frame loop: reads container streams, copies stored chunks at once, reads each block
// group whole within the memory budget, and writes the group's outputs in block order.
#include "container/frame_loop.h"

#include <cstdlib>
#include <cstring>

#include "bits/grow_buffer.h"
#include "common/byte_order.h"
#include "common/stream_roles.h"
#include "container/block_job.h"
#include "container/container_format.h"
#include "container/crn_admission.h"
#include "container/frame_input.h"
#include "container/memory_budget.h"
#include "container/rebuild_pool.h"

namespace {

// For tests: each group read, rebuilt on threads of its own and written before the next.
int sequentialGroups = 0;

// Read-ahead memory beyond the bytes held: the used part of the piece being taken from,
// one spare piece, and allocator overhead.
const uint64_t readAheadSlack = 3u << 20;

// What the read-ahead may hold of a budget, less what holding it may cost beyond its size.
uint64_t readAheadRoom(uint64_t unused) {
    return unused > readAheadSlack ? unused - readAheadSlack : 0;
}

// One run of the loop: its streams, how far into the input it has read, the frame being
// decoded and the first failure.
struct FrameRun {
    FrameInput input;        // with the input bytes consumed, across concatenated containers
    FILE* output;
    RebuildPool* pool;       // null: each group on threads of its own
    uint64_t frameOffset;    // where the current frame (or signature) begins
    DecodeFrame frame;
    DecodeFailure failure;
};

// Records the first failure, in the current frame; always 0.
int fail(FrameRun* run, DecodeCause cause, uint32_t block = decodeNoBlock,
         uint8_t stream = decodeNoStream) {
    if (run->failure.cause == decodeCauseNone)
        run->failure = DecodeFailure{cause, run->frame, stream, block, run->frameOffset};
    return 0;
}

// A short read is the end of the input or an error of it.
int failRead(FrameRun* run) {
    return fail(run, inputFailed(&run->input) ? decodeCauseReadError : decodeCauseInputEnds);
}

void beginFrame(FrameRun* run, DecodeFrame frame) {
    run->frame = frame;
    run->frameOffset = run->input.position;
}

// Bulk transfers go in requests of at most ioPieceSize bytes; a short one is final.
int readExact(FrameRun* run, uint8_t* bytes, uint64_t n) {
    return readInput(&run->input, bytes, n) == n ? 1 : failRead(run);
}

int writeExact(FrameRun* run, const uint8_t* bytes, uint64_t n, uint32_t block = decodeNoBlock) {
    while (n > 0) {
        size_t piece = n < ioPieceSize ? (size_t)n : (size_t)ioPieceSize;
        if (fwrite(bytes, 1, piece, run->output) != piece)
            return fail(run, decodeCauseWriteError, block);
        bytes += piece;
        n -= piece;
    }
    return 1;
}

int readU32(FrameRun* run, uint32_t* value) {
    uint8_t bytes[4];
    if (!readExact(run, bytes, 4)) return 0;
    *value = loadLE32(bytes);
    return 1;
}

int readSignature(FrameRun* run) {
    beginFrame(run, decodeFrameContainer);
    uint8_t bytes[containerSignatureSize];
    size_t got = (size_t)readInput(&run->input, bytes, containerSignatureSize);
    // A beginning of the signature that breaks off is a container cut short.
    if (memcmp(bytes, containerSignature, got) != 0) return fail(run, decodeCauseNotContainer);
    if (got != containerSignatureSize) return failRead(run);
    return 1;
}

int copyStoredChunk(FrameRun* run, GrowBuffer* chunk) {
    uint32_t length;
    if (!readU32(run, &length)) return 0;
    if (length == 0 || length > maxStoredChunk) return fail(run, decodeCauseChunkLength);
    // Held by the read-ahead, the chunk goes out from there: a stored chunk spans at most
    // two of its pieces, or three with a piece left short.
    HeldSpan spans[4];
    uint32_t spanCount = holdInput(&run->input, length, spans, 4);
    if (spanCount > 0) {
        int ok = 1;
        for (uint32_t i = 0; i < spanCount && ok; i++) ok = writeExact(run, spans[i].bytes, spans[i].size);
        dropHeldInput(&run->input, length);
        return ok;
    }
    // The chunk buffer's size stays 0, so every chunk reuses the same bytes.
    uint8_t* bytes = reserveTail(chunk, length);
    if (!bytes) return fail(run, decodeCauseOutOfMemory);
    return readExact(run, bytes, length) && writeExact(run, bytes, length);
}

bool isRawBlock(const StreamSet* streams) {
    for (int k = 0; k < streamsPerBlock - 1; k++)
        if (streams->streams[k].size != 0) return false;
    return streams->streams[streamStored].size != 0;
}

// A block group from its reading to its release. While one group is rebuilt the next may
// be read and queued behind it, so that its files fill the cores while the first group's
// last files run; the first is still written whole before anything of the second.
struct Group {
    BlockJob* jobs;          // null: no group here
    uint32_t count;
    GrowBuffer streamBytes;
    uint64_t charge;         // its records, streams and CRN blocks, against the group budget
    uint64_t frameOffset;    // where its frame begins, for its failures
    GroupRebuild rebuild;    // its place in the pool while inPool
    int inPool;
    int rebuilt;             // the result of a rebuild done without the pool
};

// Releases the group; one still in the pool is abandoned first.
void releaseGroup(FrameRun* run, Group* group) {
    if (group->inPool) abandonGroupRebuild(run->pool, &group->rebuild);
    if (group->jobs) {
        for (uint32_t j = 0; j < group->count; j++) freeGrowBuffer(&group->jobs[j].output);
        memset(group->jobs, 0, sizeof(BlockJob) * group->count);
        free(group->jobs);
    }
    freeGrowBuffer(&group->streamBytes);
    *group = Group{};
}

// A block's own failure, recorded by admission or the rebuild, as the run's.
int failBlock(FrameRun* run, const BlockJob* job, uint32_t block) {
    return fail(run, job->failure.cause, block, job->failure.stream);
}

// Classifies the blocks in order, stopping at the first that is neither raw nor admitted.
// A CRN block's charge comes out of the room the group has left; charged is their total.
int classifyBlocks(FrameRun* run, Group* group, uint64_t room, uint64_t* crnCharged) {
    uint64_t charged = 0;
    for (uint32_t j = 0; j < group->count; j++) {
        BlockJob* job = &group->jobs[j];
        if (job->streams.streams[streamColorSelectors].size != 0) {
            uint64_t charge;
            if (!admitCrnBlock(job, room - charged, &charge)) return failBlock(run, job, j);
            charged += charge;
            continue;
        }
        if (!isRawBlock(&job->streams)) return fail(run, decodeCauseBlockKind, j);
    }
    *crnCharged = charged;
    return 1;
}

// Starts rebuilding the admitted CRN blocks in the pool; without one, rebuilds them here
// and now. A group of raw blocks only needs no workers.
void startRebuild(FrameRun* run, Group* group, uint32_t effectiveThreads) {
    uint32_t j = 0;
    while (j < group->count && !group->jobs[j].rebuild) j++;
    group->rebuilt = 1;
    if (j == group->count) return;
    if (run->pool && submitGroupRebuild(run->pool, &group->rebuild, group->jobs, group->count))
        group->inPool = 1;
    else
        group->rebuilt = rebuildGroup(group->jobs, group->count, effectiveThreads);
}

// Waits for the rebuild; its first failure in block order becomes the run's.
int finishRebuild(FrameRun* run, Group* group) {
    if (group->inPool) {
        group->inPool = 0;
        group->rebuilt = finishGroupRebuild(run->pool, &group->rebuild);
    }
    if (group->rebuilt) return 1;
    for (uint32_t j = 0; j < group->count; j++)
        if (group->jobs[j].failure.cause != decodeCauseNone) return failBlock(run, &group->jobs[j], j);
    return fail(run, decodeCauseCrnStreams);
}

int writeGroup(FrameRun* run, const Group* group) {
    for (uint32_t j = 0; j < group->count; j++) {
        const BlockJob* job = &group->jobs[j];
        int written = job->rebuild
                          ? writeExact(run, job->output.data, job->output.size, j)
                          : writeExact(run, job->streams.streams[streamStored].data,
                                       job->streams.streams[streamStored].size, j);
        if (!written) return 0;
    }
    return 1;
}

uint64_t chargeOf(const Group* group) { return group && group->jobs ? group->charge : 0; }

// The group rebuilt before the one being read: waited for, written and released, its
// failures reported in its own frame. 1 when there is none.
int settleGroup(FrameRun* run, Group* pending, const MemoryBudget* budget, const Group* reading) {
    if (!pending->jobs) return 1;
    DecodeFrame frame = run->frame;
    uint64_t frameOffset = run->frameOffset;
    run->frame = decodeFrameGroup;
    run->frameOffset = pending->frameOffset;
    int ok = finishRebuild(run, pending) && writeGroup(run, pending);
    releaseGroup(run, pending);
    run->frame = frame;
    run->frameOffset = frameOffset;
    grantInputRoom(&run->input, readAheadRoom(budget->groupBudget - chargeOf(reading)));
    return ok;
}

// A failure found after the pending group was read: that group comes first in the output
// and in the report, so it is settled, and only if it succeeds is the later failure the run's.
int failAfterSettling(FrameRun* run, Group* pending, const MemoryBudget* budget) {
    DecodeFailure later = run->failure;
    run->failure = noDecodeFailure();
    if (settleGroup(run, pending, budget, nullptr)) run->failure = later;
    return 0;
}

// Reads and classifies a group within the budget. The pending group, still being rebuilt,
// is settled first when the memory of both would not fit or this group's bytes are not
// there yet to be read at once.
int readGroup(FrameRun* run, uint32_t n, const MemoryBudget* budget, Group* pending, Group* group) {
    group->frameOffset = run->frameOffset;
    uint64_t recordCharge = (uint64_t)blockRecordCharge * n;
    if (recordCharge >= budget->groupBudget) return fail(run, decodeCauseGroupOverLimit);
    if (chargeOf(pending) + recordCharge >= budget->groupBudget &&
        !settleGroup(run, pending, budget, group))
        return 0;
    uint64_t room = budget->groupBudget - recordCharge;
    uint64_t charged = 0;

    group->jobs = static_cast<BlockJob*>(calloc(n, sizeof(BlockJob)));
    if (!group->jobs) return fail(run, decodeCauseOutOfMemory);
    group->count = n;
    group->charge = recordCharge;

    // Each size is held against the room left when it is read, so a group that cannot
    // fit is refused before any of its stream data is read.
    for (uint32_t j = 0; j < n; j++) {
        for (int k = 0; k < streamsPerBlock; k++) {
            uint32_t size;
            if (!readU32(run, &size)) return 0;
            if (size > room - charged) return fail(run, decodeCauseGroupOverLimit, j, (uint8_t)k);
            group->jobs[j].streams.streams[k].size = size;
            charged += size;
        }
    }
    uint64_t total = charged;
    if (total == 0) return fail(run, decodeCauseEmptyGroup);
    group->charge += total;
    if (pending->jobs && (chargeOf(pending) + group->charge > budget->groupBudget ||
                          !inputHolds(&run->input, total)) &&
        !settleGroup(run, pending, budget, group))
        return 0;
    // Held bytes of this group move into its buffer; beyond them, the read-ahead may keep
    // only what the groups leave of the budget.
    grantInputRoom(&run->input, readAheadRoom(budget->groupBudget - chargeOf(pending) - group->charge));
    uint8_t* bytes = reserveTail(&group->streamBytes, total);
    if (!bytes) return fail(run, decodeCauseOutOfMemory);
    if (!readExact(run, bytes, total)) return 0;

    pointStreamsIntoGroup(group->jobs, n, bytes);

    uint64_t crnCharged;
    if (!classifyBlocks(run, group, room - charged, &crnCharged)) return 0;
    group->charge += crnCharged;
    if (chargeOf(pending) + group->charge > budget->groupBudget &&
        !settleGroup(run, pending, budget, group))
        return 0;
    // What the groups do not take of the budget may hold the next group's bytes while
    // they are rebuilt and written.
    grantInputRoom(&run->input, readAheadRoom(budget->groupBudget - chargeOf(pending) - group->charge));
    return 1;
}

// Every container stream in turn; 1 when the input ends right after an end marker.
int decodeContainers(FrameRun* run, const MemoryBudget* budget, GrowBuffer* chunk, Group groups[2]) {
    Group* pending = &groups[0];   // rebuilt, or being rebuilt, and not yet written
    Group* reading = &groups[1];
    for (;;) {
        if (!readSignature(run)) return 0;
        for (;;) {
            beginFrame(run, decodeFrameCount);
            uint32_t count;
            if (!readU32(run, &count)) return failAfterSettling(run, pending, budget);
            if (count == endMarkerCount) break;
            if (count == storedChunkCount) {
                // What comes before the chunk is written before it.
                if (!settleGroup(run, pending, budget, nullptr)) return 0;
                run->frame = decodeFrameStoredChunk;
                if (!copyStoredChunk(run, chunk)) return 0;
            } else if (count <= maxGroupBlocks) {
                run->frame = decodeFrameGroup;
                if (!readGroup(run, count, budget, pending, reading)) {
                    releaseGroup(run, reading);
                    return failAfterSettling(run, pending, budget);
                }
                startRebuild(run, reading, budget->effectiveThreads);
                if (!settleGroup(run, pending, budget, reading)) return 0;
                Group* read = reading;
                reading = pending;
                pending = read;
                if (sequentialGroups && !settleGroup(run, pending, budget, nullptr)) return 0;
            } else {
                fail(run, decodeCauseFrameCount);
                return failAfterSettling(run, pending, budget);
            }
        }
        if (!settleGroup(run, pending, budget, nullptr)) return 0;
        // Either the input ends here or another container stream follows at once.
        beginFrame(run, decodeFrameContainer);
        InputAfterEnd after = inputAfterEnd(&run->input);
        if (after == inputEndsCleanly) return 1;
        if (after == inputReadError) return fail(run, decodeCauseReadError);
        if (after == inputEndIndicated) return fail(run, decodeCauseInputEnds);
    }
}

}  // namespace

void pointStreamsIntoGroup(BlockJob* jobs, uint32_t n, const uint8_t* bytes) {
    uint64_t offset = 0;
    for (int k = 0; k < streamsPerBlock; k++) {
        for (uint32_t j = 0; j < n; j++) {
            ByteCursor* cursor = &jobs[j].streams.streams[k];
            cursor->data = bytes + offset;
            offset += cursor->size;
        }
    }
}

void useSequentialGroupsForTesting(int sequential) { sequentialGroups = sequential; }

int runFrameLoop(FILE* input, FILE* output, uint32_t threadCount, uint64_t memoryLimit,
                 DecodeFailure* failure) {
    const MemoryBudget budget = computeMemoryBudget(threadCount, memoryLimit);
    FrameRun run = {openFrameInput(input), output,
                    sequentialGroups ? nullptr : createRebuildPool(budget.effectiveThreads), 0,
                    decodeFrameNone, noDecodeFailure()};
    grantInputRoom(&run.input, readAheadRoom(budget.groupBudget));
    GrowBuffer chunk = {};
    Group groups[2] = {};
    int ok = decodeContainers(&run, &budget, &chunk, groups);
    for (Group& group : groups) releaseGroup(&run, &group);
    destroyRebuildPool(run.pool);
    freeGrowBuffer(&chunk);
    if (failure) *failure = run.failure;
    return ok;
}
