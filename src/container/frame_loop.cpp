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
#include "container/kept_blocks.h"
#include "container/memory_budget.h"
#include "container/rebuild_pool.h"
#include "platform/memory.h"

namespace {

// For tests: each group read, rebuilt on threads of its own and written before the next,
// into blocks of its own.
int sequentialGroups = 0;

// For tests: the least block kept for later groups.
uint64_t smallestKept = smallestKeptBlock;

// For a program that ends with the run: see leaveMemoryToExit.
int leaveToExit = 0;

// One run of the loop: its streams, how far into the input it has read, the frame being
// decoded and the first failure.
struct FrameRun {
    FrameInput input;        // with the input bytes consumed, across concatenated containers
    FILE* output;
    RebuildPool* pool;       // null: each group on threads of its own
    uint64_t frameOffset;    // where the current frame (or signature) begins
    DecodeFrame frame;
    DecodeFailure failure;
    KeptBlocks kept;         // blocks of released groups, for the groups after them
    // Groups written at an end marker, whose release waits until it is known whether the
    // input ends there (their memory is then left to the exit) or goes on.
    int deferRelease;
    struct Group* written;
    uint64_t writtenCharge;  // of those groups: their memory is still held
    // Of the last steps of group bytes read as they arrive, a bit each: the step had not
    // arrived yet. With them, the limit of rebuilding threads told to the pool (0: none
    // yet) and the groups handed to it so far (adaptRebuildLimit).
    uint32_t arrivalWaits;
    uint32_t limited;
    uint32_t submitted;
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

// A block group from its reading to its release. While one group is rebuilt the next ones
// may be read and queued behind it, so that their files fill the cores while the first
// group's last files run; each is still written whole before anything of a later one.
// Allocated on its own, since the pool holds its place by address.
struct Group {
    BlockJob* jobs;          // null: no group here
    uint32_t count;
    GrowBuffer streamBytes;
    MappedRange mapping;     // the stream bytes where they are mapped from the input file
    uint64_t charge;         // its records, streams and CRN blocks, against the group budget
    uint64_t frameOffset;    // where its frame begins, for its failures
    // Where the rebuilt files that no block of their own holds lie, one after the other:
    // a mapping of large pages, or null.
    uint8_t* outputSlab;
    uint64_t outputSlabLength;
    GroupRebuild rebuild;    // its place in the pool while inPool
    int inPool;
    int rebuilt;             // the result of a rebuild done without the pool
    Group* next;             // the group read after it, while both are queued
};

// A group's stream bytes mapped from the input are let go this much at a time.
enum : uint64_t { mappedReleaseStep = 2u << 20 };

// Part j of a group's release: block j's output, or past them a step of its mapped bytes.
void releaseGroupPart(void* argument, uint32_t j) {
    Group* group = static_cast<Group*>(argument);
    if (j < group->count) {
        freeGrowBuffer(&group->jobs[j].output);
        return;
    }
    uint64_t at = (j - group->count) * mappedReleaseStep;
    uint64_t left = group->mapping.length - at;
    discardPages(static_cast<uint8_t*>(group->mapping.start) + at, left < mappedReleaseStep ? left : mappedReleaseStep);
}

// Releases the group: its blocks are kept for later groups as far as there are places
// for them; what is not kept, its other outputs and its mapped bytes are freed by idle
// threads of the pool as well: freed by one thread after the other, a group's memory takes
// the kernel long to take back. One still in the pool is abandoned first.
void releaseGroup(FrameRun* run, Group* group) {
    if (group->inPool) abandonGroupRebuild(run->pool, &group->rebuild);
    // The files in the slab go with it.
    for (uint32_t j = 0; group->outputSlab && j < group->count; j++) {
        GrowBuffer* output = &group->jobs[j].output;
        if (output->data >= group->outputSlab && output->data < group->outputSlab + group->outputSlabLength)
            *output = GrowBuffer{};
    }
    keepBlock(&run->kept, &group->streamBytes);
    for (uint32_t j = 0; j < group->count; j++) keepBlock(&run->kept, &group->jobs[j].output);
    uint32_t steps = (uint32_t)((group->mapping.length + mappedReleaseStep - 1) / mappedReleaseStep);
    uint32_t parts = group->count + steps;
    if (run->pool) shareOutWork(run->pool, releaseGroupPart, group, parts);
    else for (uint32_t j = 0; j < parts; j++) releaseGroupPart(group, j);
    if (group->jobs) {
        memset(group->jobs, 0, sizeof(BlockJob) * group->count);
        free(group->jobs);
    }
    freeGrowBuffer(&group->streamBytes);
    unmapFileRange(&group->mapping);
    unmapLargePages(group->outputSlab, group->outputSlabLength);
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

// The pool's limit of rebuilding threads, told only when it changes.
void setRebuildLimit(FrameRun* run, uint32_t limit) {
    if (limit == run->limited) return;
    run->limited = limit;
    limitRebuilding(run->pool, limit);
}

// Counts a step of a group read from a pipe: whether it had to wait for the input.
void noteArrival(FrameRun* run, int waited) { run->arrivalWaits = run->arrivalWaits << 1 | (uint32_t)waited; }

// Waits for the rebuild; its first failure in block order becomes the run's.
int finishRebuild(FrameRun* run, const MemoryBudget* budget, Group* group) {
    if (group->inPool) {
        // Waiting for the rebuild, not for the input: every thread may rebuild.
        if (!groupRebuildDone(run->pool, &group->rebuild)) setRebuildLimit(run, budget->effectiveThreads);
        group->inPool = 0;
        group->rebuilt = finishGroupRebuild(run->pool, &group->rebuild);
    }
    // Bytes of the group that its input file no longer holds were never there: read, the
    // group would have been cut short.
    if (!mappedInputKept(&run->input, &group->mapping)) return fail(run, decodeCauseInputEnds);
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

// What a group's own keeping takes beyond its charge: its entry, the allocator's headers
// of its blocks and the unused end of a block mapped alone. Counted while the group is read
// and queued, so that however many small groups are in flight, all fit the group budget.
enum : uint64_t { groupKeepingCharge = 4096 };

uint64_t chargeOf(const Group* group) { return group ? group->charge + groupKeepingCharge : 0; }

// The groups read and not yet written, oldest first. As many are kept as their charges
// fit the group budget, so that later groups fill the cores while an earlier group's
// largest file runs on, however small they are.
struct GroupQueue {
    Group* oldest;
    Group* youngest;
    uint32_t count;
    uint64_t charge;   // of all queued groups
};

// For tests: where the most groups in flight and their largest charge are recorded.
GroupQueuePeak* queuePeak = nullptr;

void enqueueGroup(GroupQueue* queue, Group* group) {
    if (queue->youngest) queue->youngest->next = group;
    else queue->oldest = group;
    queue->youngest = group;
    queue->count++;
    queue->charge += chargeOf(group);
}

// Gives up kept blocks until they fit the budget beside the queued groups and the one
// being read, but for `spare` bytes more: what that group's blocks are yet to take of them.
void shedKept(FrameRun* run, const GroupQueue* queue, const MemoryBudget* budget, const Group* reading,
              uint64_t spare = 0) {
    uint64_t used = queue->charge + run->writtenCharge + chargeOf(reading);
    uint64_t unused = used < budget->groupBudget ? budget->groupBudget - used : 0;
    shedKeptBlocks(&run->kept, unused + spare);
}

// Lets the read-ahead hold what the queued groups, the kept blocks and the one being read
// leave of the budget. `holding`: the reading group is about to take the memory it is
// charged.
void grantUnusedRoom(FrameRun* run, const GroupQueue* queue, const MemoryBudget* budget,
                     const Group* reading, bool holding = false) {
    // Groups whose release waits still hold their memory: none of it is lent.
    uint64_t used = queue->charge + run->writtenCharge + run->kept.charge + chargeOf(reading);
    uint64_t room = readAheadRoom(budget, used);
    if (queuePeak) {
        // The waiting groups counted afresh, so that the record checks their charge.
        uint64_t held = queue->charge + run->kept.charge + chargeOf(reading) + room;
        for (const Group* waiting = run->written; waiting; waiting = waiting->next) held += chargeOf(waiting);
        if (held > queuePeak->held) queuePeak->held = held;
    }
    if (queuePeak && holding) {
        uint32_t groups = queue->count + 1;
        uint64_t charge = used - run->writtenCharge - groups * groupKeepingCharge;
        if (groups > queuePeak->groups) queuePeak->groups = groups;
        if (charge > queuePeak->charge) queuePeak->charge = charge;
    }
    grantInputRoom(&run->input, room);
}

// Takes the oldest group out of the queue and releases it.
void dropOldest(FrameRun* run, GroupQueue* queue) {
    Group* group = queue->oldest;
    queue->oldest = group->next;
    if (!queue->oldest) queue->youngest = nullptr;
    queue->count--;
    queue->charge -= chargeOf(group);
    if (run->deferRelease) {
        group->next = run->written;
        run->written = group;
        run->writtenCharge += chargeOf(group);
        return;
    }
    releaseGroup(run, group);
    free(group);
}

// Releases the groups whose release was deferred; from now on groups are released as
// they are written.
void releaseWritten(FrameRun* run) {
    run->deferRelease = 0;
    while (run->written) {
        Group* group = run->written;
        run->written = group->next;
        releaseGroup(run, group);
        free(group);
    }
    run->writtenCharge = 0;
}

// Waits for the oldest group, writes and releases it; its failures are reported in its own
// frame. Its blocks are kept as far as the budget lets them, beside the groups left, the
// one being read and `spare` bytes of them for it; what is left over may be read ahead.
int settleOldest(FrameRun* run, GroupQueue* queue, const MemoryBudget* budget, const Group* reading,
                 uint64_t spare = 0) {
    Group* group = queue->oldest;
    DecodeFrame frame = run->frame;
    uint64_t frameOffset = run->frameOffset;
    run->frame = decodeFrameGroup;
    run->frameOffset = group->frameOffset;
    int ok = finishRebuild(run, budget, group) && writeGroup(run, group);
    dropOldest(run, queue);
    // After a failure nothing later is written: the groups behind it are dropped.
    while (!ok && queue->oldest) dropOldest(run, queue);
    run->frame = frame;
    run->frameOffset = frameOffset;
    shedKept(run, queue, budget, reading, spare);
    grantUnusedRoom(run, queue, budget, reading);
    return ok;
}

int settleAll(FrameRun* run, GroupQueue* queue, const MemoryBudget* budget, const Group* reading = nullptr) {
    while (queue->oldest)
        if (!settleOldest(run, queue, budget, reading)) return 0;
    return 1;
}

bool rebuildDone(FrameRun* run, Group* group) {
    return !group->inPool || groupRebuildDone(run->pool, &group->rebuild);
}

// Writes the groups whose rebuild is done, oldest first, up to one still being rebuilt.
int settleDone(FrameRun* run, GroupQueue* queue, const MemoryBudget* budget) {
    while (queue->oldest && rebuildDone(run, queue->oldest))
        if (!settleOldest(run, queue, budget, nullptr)) return 0;
    return 1;
}

// A failure found after the queued groups were read: they come first in the output and in
// the report, so they are settled, and only if they all succeed is the later failure the
// run's.
int failAfterSettling(FrameRun* run, GroupQueue* queue, const MemoryBudget* budget) {
    DecodeFailure later = run->failure;
    run->failure = noDecodeFailure();
    if (settleAll(run, queue, budget)) run->failure = later;
    return 0;
}

// Before a group's rebuild is submitted. A rebuild still running when the next group is
// there needs twice as many threads. When instead the rebuilds before have ended and the
// input has mostly kept the frame loop waiting, the producer is the slower: a quarter of
// the threads keep up with it, and the others would only take from it the caches and
// memory bandwidth that it needs. Waiting for a rebuild lifts the limit (finishRebuild).
void adaptRebuildLimit(FrameRun* run, GroupQueue* queue, const MemoryBudget* budget) {
    uint32_t all = budget->effectiveThreads, least = (all + 3) / 4;
    uint32_t limit = run->limited ? run->limited : all;
    if (queue->oldest && !rebuildDone(run, queue->oldest)) limit = 2 * limit < all ? 2 * limit : all;
    else if (run->submitted > 0 && __builtin_popcount(run->arrivalWaits & 0xFFFF) >= 12) limit = least;
    setRebuildLimit(run, limit);
    run->submitted++;
}

// Starts rebuilding the admitted CRN blocks in the pool. Without it, the group is rebuilt
// here and now on threads of its own, once the queued groups are settled, so that no more
// than the allowed threads rebuild at once. A group of raw blocks only needs no workers.
// 0 when settling a queued group fails.
int startRebuild(FrameRun* run, Group* group, GroupQueue* queue, const MemoryBudget* budget) {
    uint32_t j = 0;
    while (j < group->count && !group->jobs[j].rebuild) j++;
    group->rebuilt = 1;
    if (j == group->count) return 1;
    if (run->pool) adaptRebuildLimit(run, queue, budget);
    if (run->pool && submitGroupRebuild(run->pool, &group->rebuild, group->jobs, group->count)) {
        group->inPool = 1;
        return 1;
    }
    if (!settleAll(run, queue, budget, group)) return 0;
    group->rebuilt = rebuildGroup(group->jobs, group->count, budget->effectiveThreads);
    return 1;
}

// Stream bytes are read this much at a time as they arrive from a pipe.
enum : uint64_t { arrivalStep = 1u << 20 };

// Reads the group's n stream bytes a step at a time, each once it is there: copying one
// step overlaps the arrival of the next, so the read-ahead is not held at the group's end
// while all of it is copied. While a step has not arrived, the oldest queued group is
// settled once its rebuild is done, since waiting for a slow producer then would hold
// back its output.
int readArriving(FrameRun* run, GroupQueue* queue, const MemoryBudget* budget, const Group* group,
                 uint8_t* bytes, uint64_t n) {
    for (uint64_t done = 0; done < n;) {
        uint64_t step = n - done < arrivalStep ? n - done : arrivalStep;
        noteArrival(run, !inputHolds(&run->input, step));
        while (queue->oldest && !inputHolds(&run->input, step)) {
            if (rebuildDone(run, queue->oldest)) {
                if (!settleOldest(run, queue, budget, group)) return 0;
            } else if (waitInputHolds(&run->input, step, 2) < 0) {
                break;   // they come only by reading them
            }
        }
        if (!readExact(run, bytes + done, step)) return 0;
        done += step;
    }
    return 1;
}

// The bytes of the group's rebuilt files that kept blocks may hold.
uint64_t outputBytes(const KeptBlocks* kept, const Group* group) {
    uint64_t bytes = 0;
    for (uint32_t j = 0; j < group->count; j++) {
        const BlockJob* job = &group->jobs[j];
        if (job->rebuild && job->layout.fileSize >= kept->smallest) bytes += job->layout.fileSize;
    }
    return bytes;
}

// Hands kept blocks to the group's files that they may hold, largest file first, each
// the block that fits it best: the rebuild fills them rather than fresh pages.
void takeKeptOutputs(KeptBlocks* kept, Group* group) {
    while (kept->count > 0) {
        BlockJob* largest = nullptr;
        for (uint32_t j = 0; j < group->count; j++) {
            BlockJob* job = &group->jobs[j];
            if (!job->rebuild || job->output.data || job->layout.fileSize < kept->smallest) continue;
            if (!largest || job->layout.fileSize > largest->layout.fileSize) largest = job;
        }
        if (!largest || !takeKeptBlock(kept, largest->layout.fileSize, &largest->output)) return;
    }
}

// The rebuilt files smaller than a kept block go into one mapping of large pages, where
// there are enough of them and the room the groups and kept blocks leave of the budget
// holds its rounding, which the group is charged: the kernel fills a fresh large page many
// times faster than the small pages of as many bytes, which the allocator would take from
// the system for them. Not so where several threads fill the slab at once (see
// mapFreshPages): it is then made of small pages. Each file starts on a cache line of its
// own, as threads fill them at once.
enum : uint64_t { slabFileAlignment = 64, fewestSlabBytes = 512u << 10 };

uint64_t slabPlace(uint64_t bytes) { return (bytes + slabFileAlignment - 1) & ~(slabFileAlignment - 1); }

bool inOutputSlab(const KeptBlocks* kept, const BlockJob* job) {
    return job->rebuild && !job->output.data && job->layout.fileSize > 0 && job->layout.fileSize < kept->smallest;
}

void takeOutputSlab(FrameRun* run, const GroupQueue* queue, const MemoryBudget* budget, Group* group) {
    uint64_t bytes = 0;
    for (uint32_t j = 0; j < group->count; j++)
        if (inOutputSlab(&run->kept, &group->jobs[j])) bytes += slabPlace(group->jobs[j].layout.fileSize);
    if (bytes < fewestSlabBytes) return;
    uint64_t length = wholeLargePages(bytes);
    uint64_t used = queue->charge + run->kept.charge + chargeOf(group);
    if (used > budget->groupBudget || length - bytes > budget->groupBudget - used) return;
    uint8_t* slab = static_cast<uint8_t*>(mapFreshPages(length, budget->effectiveThreads));
    if (!slab) return;
    group->outputSlab = slab;
    group->outputSlabLength = length;
    group->charge += length - bytes;
    uint64_t at = 0;
    for (uint32_t j = 0; j < group->count; j++) {
        BlockJob* job = &group->jobs[j];
        if (!inOutputSlab(&run->kept, job)) continue;
        job->output = GrowBuffer{slab + at, 0, job->layout.fileSize, 0};
        at += slabPlace(job->layout.fileSize);
    }
}

// Makes room for the group being read: kept blocks are given up first (but for `spare`
// bytes of them, which the group may yet take), then the oldest queued groups settled,
// while the groups would not fit the budget together (`leaving`: nor leave any of it).
int makeRoom(FrameRun* run, GroupQueue* queue, const MemoryBudget* budget, Group* group, uint64_t spare,
             bool leaving = false) {
    for (;;) {
        shedKept(run, queue, budget, group, spare);
        uint64_t used = queue->charge + chargeOf(group);
        if (!queue->oldest || used < budget->groupBudget || (!leaving && used == budget->groupBudget)) return 1;
        if (!settleOldest(run, queue, budget, group, spare)) return 0;
    }
}

// The group's stream bytes: mapped from the input file where they lie in it, so that
// nothing is copied into freshly zeroed pages, else read as they arrive into the group's
// buffer, a kept block where there is one. Null after a failure.
const uint8_t* takeGroupBytes(FrameRun* run, GroupQueue* queue, const MemoryBudget* budget,
                              Group* group, uint64_t total) {
    const uint8_t* mapped = mapInput(&run->input, total, &group->mapping);
    if (!mapped) takeKeptBlock(&run->kept, total, &group->streamBytes);
    // Held bytes of this group move into its buffer; beyond them, the read-ahead may keep
    // only what the groups and kept blocks leave of the budget.
    shedKept(run, queue, budget, group);
    grantUnusedRoom(run, queue, budget, group, true);
    if (mapped) return mapped;
    uint8_t* bytes = reserveTail(&group->streamBytes, total);
    if (!bytes) {
        fail(run, decodeCauseOutOfMemory);
        return nullptr;
    }
    return readArriving(run, queue, budget, group, bytes, total) ? bytes : nullptr;
}

// Reads and classifies a group within the budget. Queued groups are settled first, oldest
// first, while the memory of all would not fit, and while its bytes are awaited once the
// oldest one's rebuild is done.
int readGroup(FrameRun* run, uint32_t n, const MemoryBudget* budget, GroupQueue* queue, Group* group) {
    group->frameOffset = run->frameOffset;
    uint64_t recordCharge = (uint64_t)blockRecordCharge * n;
    if (recordCharge >= budget->groupBudget) return fail(run, decodeCauseGroupOverLimit);
    group->charge = recordCharge;
    if (!makeRoom(run, queue, budget, group, 0, true)) return 0;
    uint64_t room = budget->groupBudget - recordCharge;
    uint64_t charged = 0;

    group->jobs = static_cast<BlockJob*>(calloc(n, sizeof(BlockJob)));
    if (!group->jobs) return fail(run, decodeCauseOutOfMemory);
    group->count = n;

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
    if (!makeRoom(run, queue, budget, group, total)) return 0;
    const uint8_t* bytes = takeGroupBytes(run, queue, budget, group, total);
    if (!bytes) return 0;

    pointStreamsIntoGroup(group->jobs, n, bytes);

    uint64_t crnCharged;
    if (!classifyBlocks(run, group, room - charged, &crnCharged)) return 0;
    group->charge += crnCharged;
    if (!makeRoom(run, queue, budget, group, outputBytes(&run->kept, group))) return 0;
    takeKeptOutputs(&run->kept, group);
    takeOutputSlab(run, queue, budget, group);
    // What the groups and kept blocks do not take of the budget may hold the next group's
    // bytes while they are rebuilt and written.
    shedKept(run, queue, budget, group);
    grantUnusedRoom(run, queue, budget, group, true);
    return 1;
}

// An empty group; when there is no memory for it, once the queued groups are written.
// Null on failure.
Group* newGroup(FrameRun* run, GroupQueue* queue, const MemoryBudget* budget) {
    Group* group = static_cast<Group*>(calloc(1, sizeof(Group)));
    if (group) return group;
    if (!settleAll(run, queue, budget)) return nullptr;
    group = static_cast<Group*>(calloc(1, sizeof(Group)));
    if (!group) fail(run, decodeCauseOutOfMemory);
    return group;
}

// A stored chunk goes through the chunk buffer or the read-ahead, which are not charged:
// with no group in flight, the budget has room for them. The kept blocks leave it that
// room, a chunk and the read-ahead's slack.
void leaveRoomForChunk(FrameRun* run, const GroupQueue* queue, const MemoryBudget* budget) {
    uint64_t room = (uint64_t)maxStoredChunk + readAheadSlack;
    shedKeptBlocks(&run->kept, budget->groupBudget > room ? budget->groupBudget - room : 0);
    grantUnusedRoom(run, queue, budget, nullptr);
}

// Every container stream in turn; 1 when the input ends right after an end marker.
int decodeContainers(FrameRun* run, const MemoryBudget* budget, GrowBuffer* chunk, GroupQueue* queue) {
    for (;;) {
        if (!readSignature(run)) return 0;
        for (;;) {
            beginFrame(run, decodeFrameCount);
            uint32_t count;
            if (!readU32(run, &count)) return failAfterSettling(run, queue, budget);
            if (count == endMarkerCount) {
                // Most inputs end here: the threads' memory goes while the last files run,
                // unless it is left to the exit.
                if (run->pool && !leaveToExit) releaseIdleWorkspaces(run->pool);
                break;
            }
            if (count == storedChunkCount) {
                // What comes before the chunk is written before it.
                if (!settleAll(run, queue, budget)) return 0;
                leaveRoomForChunk(run, queue, budget);
                run->frame = decodeFrameStoredChunk;
                if (!copyStoredChunk(run, chunk)) return 0;
            } else if (count <= maxGroupBlocks) {
                run->frame = decodeFrameGroup;
                Group* group = newGroup(run, queue, budget);
                if (!group) return 0;
                if (!readGroup(run, count, budget, queue, group)) {
                    releaseGroup(run, group);
                    free(group);
                    return failAfterSettling(run, queue, budget);
                }
                if (!startRebuild(run, group, queue, budget)) {
                    releaseGroup(run, group);
                    free(group);
                    return 0;
                }
                enqueueGroup(queue, group);
                int settled = sequentialGroups ? settleAll(run, queue, budget) : settleDone(run, queue, budget);
                if (!settled) return 0;
            } else {
                fail(run, decodeCauseFrameCount);
                return failAfterSettling(run, queue, budget);
            }
        }
        run->deferRelease = leaveToExit;
        if (!settleAll(run, queue, budget)) return 0;
        // Either the input ends here or another container stream follows at once.
        beginFrame(run, decodeFrameContainer);
        InputAfterEnd after = inputAfterEnd(&run->input);
        if (after == inputEndsCleanly) return 1;
        // Another stream needs the memory of those written.
        releaseWritten(run);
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

void recordGroupQueuePeakForTesting(GroupQueuePeak* peak) { queuePeak = peak; }

void keepBlocksOfAtLeastForTesting(uint64_t bytes) { smallestKept = bytes ? bytes : smallestKeptBlock; }

void leaveMemoryToExit(int leave) { leaveToExit = leave; }

int runFrameLoop(FILE* input, FILE* output, uint32_t threadCount, uint64_t memoryLimit,
                 DecodeFailure* failure, const MappableFile* file) {
    const MemoryBudget budget = computeMemoryBudget(threadCount, memoryLimit);
    const uint32_t keptSlots = sequentialGroups ? 0 : (uint32_t)keptBlockSlots;
    FrameRun run = {openFrameInput(input, file), output,
                    sequentialGroups ? nullptr : createRebuildPool(budget.effectiveThreads), 0,
                    decodeFrameNone, noDecodeFailure(), keepingBlocks(keptSlots, smallestKept), 0, nullptr, 0, 0, 0, 0};
    grantInputRoom(&run.input, readAheadRoom(&budget, 0));
    GrowBuffer chunk = {};
    GroupQueue queue = {};
    int ok = decodeContainers(&run, &budget, &chunk, &queue);
    if (failure) *failure = run.failure;
    // Everything is written; the exit takes back at once what freeing here would take
    // piece by piece, with the other threads' caches flushed at every step.
    if (ok && leaveToExit) return ok;
    releaseWritten(&run);
    while (queue.oldest) dropOldest(&run, &queue);
    if (queuePeak) queuePeak->reusedBlocks += run.kept.taken;
    freeKeptBlocks(&run.kept);
    destroyRebuildPool(run.pool);
    freeGrowBuffer(&chunk);
    return ok;
}
