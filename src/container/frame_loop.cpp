// The frame loop: reads container streams, copies stored chunks at once, reads each block
// group whole within the memory budget, and writes the group's outputs in block order.
#include "container/frame_loop.h"

#include <cstdlib>
#include <cstring>

#include "bits/grow_buffer.h"
#include "container/block_job.h"
#include "container/container_format.h"
#include "container/crn_admission.h"
#include "container/memory_budget.h"
#include "container/read_ahead.h"

namespace {

// Read-ahead memory beyond the bytes held: a partly filled piece and allocator overhead.
const uint64_t readAheadSlack = 2u << 20;

// Bulk transfers go in requests of at most ioPieceSize bytes; a short one is final.
int readExact(FILE* input, uint8_t* bytes, uint64_t n) {
    while (n > 0) {
        size_t piece = n < ioPieceSize ? (size_t)n : (size_t)ioPieceSize;
        if (fread(bytes, 1, piece, input) != piece) return 0;
        bytes += piece;
        n -= piece;
    }
    return 1;
}

int writeExact(FILE* output, const uint8_t* bytes, uint64_t n) {
    while (n > 0) {
        size_t piece = n < ioPieceSize ? (size_t)n : (size_t)ioPieceSize;
        if (fwrite(bytes, 1, piece, output) != piece) return 0;
        bytes += piece;
        n -= piece;
    }
    return 1;
}

int readU32(FILE* input, uint32_t* value) {
    uint8_t bytes[4];
    if (fread(bytes, 1, 4, input) != 4) return 0;
    *value = (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
             (uint32_t)bytes[3] << 24;
    return 1;
}

int readSignature(FILE* input) {
    uint8_t bytes[containerSignatureSize];
    if (fread(bytes, 1, containerSignatureSize, input) != containerSignatureSize) return 0;
    return memcmp(bytes, containerSignature, containerSignatureSize) == 0;
}

int copyStoredChunk(FILE* input, FILE* output, GrowBuffer* chunk) {
    uint32_t length;
    if (!readU32(input, &length)) return 0;
    if (length == 0 || length > maxStoredChunk) return 0;
    // The chunk buffer's size stays 0, so every chunk reuses the same bytes.
    uint8_t* bytes = reserveTail(chunk, length);
    if (!bytes) return 0;
    return readExact(input, bytes, length) && writeExact(output, bytes, length);
}

bool isRawBlock(const StreamSet* streams) {
    for (int k = 0; k < streamsPerBlock - 1; k++)
        if (streams->streams[k].size != 0) return false;
    return streams->streams[8].size != 0;
}

struct Group {
    BlockJob* jobs;
    uint32_t count;
    GrowBuffer streamBytes;
};

void releaseGroup(Group* group) {
    if (group->jobs) {
        for (uint32_t j = 0; j < group->count; j++) freeGrowBuffer(&group->jobs[j].output);
        memset(group->jobs, 0, sizeof(BlockJob) * group->count);
        free(group->jobs);
    }
    freeGrowBuffer(&group->streamBytes);
    *group = Group{};
}

// Classifies the blocks in order, stopping at the first that is neither raw nor admitted.
// A CRN block's charge comes out of the room the group has left; charged is their total.
int classifyBlocks(Group* group, uint64_t room, uint64_t* crnCharged) {
    uint64_t charged = 0;
    for (uint32_t j = 0; j < group->count; j++) {
        BlockJob* job = &group->jobs[j];
        if (job->streams.streams[2].size != 0) {
            uint64_t charge;
            if (!admitCrnBlock(job, room - charged, &charge)) return 0;
            charged += charge;
            continue;
        }
        if (!isRawBlock(&job->streams)) return 0;
    }
    *crnCharged = charged;
    return 1;
}

// Rebuilds the admitted CRN blocks; a group of raw blocks only needs no workers.
int rebuildAdmitted(Group* group, uint32_t effectiveThreads) {
    for (uint32_t j = 0; j < group->count; j++)
        if (group->jobs[j].rebuild) return rebuildGroup(group->jobs, group->count, effectiveThreads);
    return 1;
}

// Reads, classifies, rebuilds and writes one block group; the caller releases it.
int decodeGroup(FILE* input, FILE* output, uint32_t n, const MemoryBudget* budget,
                Group* group) {
    uint64_t recordCharge = (uint64_t)blockRecordCharge * n;
    if (recordCharge >= budget->groupBudget) return 0;
    uint64_t room = budget->groupBudget - recordCharge;
    uint64_t charged = 0;

    group->jobs = static_cast<BlockJob*>(calloc(n, sizeof(BlockJob)));
    if (!group->jobs) return 0;
    group->count = n;

    // Each size is held against the room left when it is read, so a group that cannot
    // fit is refused before any of its stream data is read.
    for (uint32_t j = 0; j < n; j++) {
        for (int k = 0; k < streamsPerBlock; k++) {
            uint32_t size;
            if (!readU32(input, &size)) return 0;
            if (size > room - charged) return 0;
            group->jobs[j].streams.streams[k].size = size;
            charged += size;
        }
    }
    uint64_t total = charged;
    if (total == 0) return 0;
    uint8_t* bytes = reserveTail(&group->streamBytes, total);
    if (!bytes) return 0;
    if (!readExact(input, bytes, total)) return 0;

    pointStreamsIntoGroup(group->jobs, n, bytes);

    uint64_t crnCharged;
    if (!classifyBlocks(group, room - charged, &crnCharged)) return 0;
    // What the group does not take of its budget may hold the next group's bytes while
    // this one is rebuilt and written, less what holding them may cost beyond their size.
    uint64_t unused = room - charged - crnCharged;
    grantReadAhead(input, unused > readAheadSlack ? unused - readAheadSlack : 0);
    if (!rebuildAdmitted(group, budget->effectiveThreads)) return 0;

    for (uint32_t j = 0; j < n; j++) {
        const BlockJob* job = &group->jobs[j];
        int written = job->rebuild
                          ? writeExact(output, job->output.data, job->output.size)
                          : writeExact(output, job->streams.streams[8].data,
                                       job->streams.streams[8].size);
        if (!written) return 0;
    }
    return 1;
}

// Every container stream in turn; 1 when the input ends right after an end marker.
int decodeContainers(FILE* input, FILE* output, const MemoryBudget* budget, GrowBuffer* chunk) {
    for (;;) {
        if (!readSignature(input)) return 0;
        for (;;) {
            uint32_t count;
            if (!readU32(input, &count)) return 0;
            if (count == endMarkerCount) break;
            int ok;
            if (count == storedChunkCount) {
                ok = copyStoredChunk(input, output, chunk);
            } else if (count <= maxGroupBlocks) {
                Group group = {};
                ok = decodeGroup(input, output, count, budget, &group);
                releaseGroup(&group);
                grantReadAhead(input, 0);
            } else {
                ok = 0;
            }
            if (!ok) return 0;
        }
        // Either the input ends here or another container stream follows at once.
        int c = fgetc(input);
        if (c == EOF) return !ferror(input);
        if (ungetc(c, input) == EOF || feof(input) || ferror(input)) return 0;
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

int runFrameLoop(FILE* input, FILE* output, uint32_t threadCount, uint64_t memoryLimit) {
    const MemoryBudget budget = computeMemoryBudget(threadCount, memoryLimit);
    GrowBuffer chunk = {};
    int ok = decodeContainers(input, output, &budget, &chunk);
    freeGrowBuffer(&chunk);
    return ok;
}
