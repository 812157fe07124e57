// qvtx -l: one pass over a container, printing every frame and block and stopping at the
// first fault in its framing, CRN headers included.
#include "pack/container_list.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "bits/byte_cursor.h"
#include "common/byte_order.h"
#include "common/option_values.h"
#include "container/container_format.h"
#include "container/crn_admission.h"
#include "container/memory_budget.h"
#include "crn/crn_header.h"
#include "pack/packer.h"

namespace {

// Walks container streams laid end to end: listContainer checks a signature, listFrames reads
// frames up to the end marker, and listGroup takes each block group apart. They share one Lister,
// whose offset moves with every readExact and so gives the positions in the messages. A fault is
// written once by fail, whose 0 travels up through the return values and ends the walk. Nothing is
// decoded: output sizes come from chunk lengths, raw block sizes and CRN headers. The totals
// gathered on the way feed neededMemoryLimitMiB and printListTotals.
enum : uint32_t { headerWindow = 65536 };   // a CRN header size is 16 bits

struct Lister {
    FILE* input;
    FILE* out;             // null: no listing
    uint32_t threads;      // of the decoder the group memory is shown for
    uint64_t offset;       // bytes of the input read so far
    uint8_t* scratch;      // ioPieceSize bytes
    // The caller's buffer of errorSize bytes; only fail writes to it, so it stays untouched while
    // the framing is valid.
    char* error;
    size_t errorSize;
};

// The listing line; nothing when only the totals are wanted.
void say(Lister* l, const char* format, ...) {
    if (!l->out) return;
    va_list args;
    va_start(args, format);
    vfprintf(l->out, format, args);
    va_end(args);
}

// Returns 0 so that a caller can write "return fail(...)" or "ok = fail(...)". A message longer
// than the buffer is cut by vsnprintf.
int fail(Lister* l, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(l->error, l->errorSize, format, args);
    va_end(args);
    return 0;
}

// Reads exactly n bytes (n at most ioPieceSize) into to; 0 on a short read.
int readExact(Lister* l, void* to, uint64_t n) {
    size_t got = fread(to, 1, (size_t)n, l->input);
    // Counted even when the read falls short, so an offset reported afterwards is the place where
    // the input stopped.
    l->offset += got;
    return got == n;
}

// Skips by reading into scratch, piece by piece, so the input need not be seekable and a missing
// byte is noticed. Zero bytes succeed without a read.
int skipBytes(Lister* l, uint64_t n) {
    while (n > 0) {
        uint64_t piece = n < ioPieceSize ? n : (uint64_t)ioPieceSize;
        if (!readExact(l, l->scratch, piece)) return 0;
        n -= piece;
    }
    return 1;
}

int readUInt32(Lister* l, uint32_t* value) {
    uint8_t bytes[4];
    if (!readExact(l, bytes, 4)) return 0;
    *value = loadLE32(bytes);
    return 1;
}

// Meant for use right after a failed read, while the stream's error flag still tells a read error
// from a plain end of input.
const char* readFailure(Lister* l) {
    return ferror(l->input) ? "read error" : "the input ends";
}

// Follows the order in which a group is stored: size table, streams 0 to 7 of all blocks, then
// stream 8 block by block. The table is judged as a whole before any data is read. Counts of
// blocks listed before a fault stay in the totals, but the group itself is counted only at the
// end.
int listGroup(Lister* l, uint32_t n, uint64_t groupOffset, ListTotals* totals) {
    uint64_t tableBytes = (uint64_t)n * streamsPerBlock * 4;
    uint8_t* table = (uint8_t*)malloc((size_t)tableBytes);
    if (!table) return fail(l, "out of memory");
    if (!readExact(l, table, tableBytes)) {
        free(table);
        return fail(l, "group at offset %llu: %s inside its size table",
                    (unsigned long long)groupOffset, readFailure(l));
    }
    // The table runs block by block with nine sizes each: in a group of two blocks, size(1, 8) is
    // entry 17, the four bytes from 68 on, which end the 72-byte table.
    auto size = [&](uint32_t block, int stream) {
        return (uint64_t)loadLE32(table + ((uint64_t)block * streamsPerBlock + stream) * 4);
    };
    uint64_t streamBytes = 0;
    uint64_t beforeStored = 0;   // data bytes of streams 0 to 7
    for (uint32_t b = 0; b < n; b++)
        for (int s = 0; s < streamsPerBlock; s++) {
            streamBytes += size(b, s);
            if (s < streamsPerBlock - 1) beforeStored += size(b, s);
        }
    say(l, "  group at offset %llu: %u blocks, %llu stream bytes\n",
            (unsigned long long)groupOffset, n, (unsigned long long)streamBytes);
    int ok = 1;
    for (uint32_t b = 0; b < n && ok; b++) {
        bool crn = size(b, 2) != 0;
        bool others = false;
        // Stream 2 decides the kind of a block. If it is empty the block must be raw, with bytes
        // in stream 8 and in no other stream; if it has bytes, the other sizes are not restricted
        // here.
        for (int s = 0; s < streamsPerBlock - 1; s++) others |= s != 2 && size(b, s) != 0;
        if (!crn && (size(b, 8) == 0 || others))
            ok = fail(l, "group at offset %llu: block %u is neither a CRN nor a raw block",
                      (unsigned long long)groupOffset, b);
    }
    if (ok && streamBytes == 0) ok = fail(l, "group at offset %llu is empty",
                                          (unsigned long long)groupOffset);
    // The first eight streams of all blocks lie together ahead of every stream 8, so one skip
    // leads to block 0's stream 8.
    if (ok && !skipBytes(l, beforeStored))
        ok = fail(l, "group at offset %llu: %s inside its stream data",
                  (unsigned long long)groupOffset, readFailure(l));
    uint64_t charges = 0;
    // One window serves all blocks in turn. It stays null after an earlier fault, and the free
    // below accepts that.
    uint8_t* header = ok ? (uint8_t*)malloc(headerWindow) : nullptr;
    if (ok && !header) ok = fail(l, "out of memory");
    for (uint32_t b = 0; b < n && ok; b++) {
        uint64_t stored = size(b, 8);
        if (size(b, 2) == 0) {
            say(l, "    block %u: raw, %llu bytes\n", b, (unsigned long long)stored);
            // A raw block decodes to its own bytes, so its stored size counts as output as well.
            totals->rawBlocks++;
            totals->rawBytes += stored;
            if (!skipBytes(l, stored))
                ok = fail(l, "group at offset %llu: %s inside block %u",
                          (unsigned long long)groupOffset, readFailure(l), b);
            continue;
        }
        // The header opens stream 8, and 65536 bytes hold even the longest one. A stream of 100000
        // bytes is read as a window of 65536 and a skip of 34464; a shorter stream is read whole
        // and the skip is 0.
        uint64_t window = stored < headerWindow ? stored : (uint64_t)headerWindow;
        if (!readExact(l, header, window) || !skipBytes(l, stored - window)) {
            ok = fail(l, "group at offset %llu: %s inside block %u",
                      (unsigned long long)groupOffset, readFailure(l), b);
            break;
        }
        CrnLayout layout;
        if (!validateCrnHeader(&layout, header, window)) {
            ok = fail(l, "group at offset %llu: block %u has no valid CRN header",
                      (unsigned long long)groupOffset, b);
            break;
        }
        // proveCrnModel refuses files by the same limit.
        if (layout.fileSize > maxCrnFileSize) {
            ok = fail(l, "group at offset %llu: block %u is a CRN file over 256 MiB",
                      (unsigned long long)groupOffset, b);
            break;
        }
        // Sums all nine streams of the block; its 36 bytes in the size table are not included.
        uint64_t in = 0;
        for (int s = 0; s < streamsPerBlock; s++) in += size(b, s);
        say(l, "    block %u: CRN %s %ux%u, %u level%s, %u face%s, in %llu, out %u\n", b,
                layout.format == crnFormatDxt5 ? "DXT5" : "DXT1", layout.width, layout.height,
                layout.levelCount, layout.levelCount == 1 ? "" : "s", layout.faceCount,
                layout.faceCount == 1 ? "" : "s", (unsigned long long)in, layout.fileSize);
        charges += crnBlockCharge(&layout);
        totals->crnBlocks++;
        totals->crnStreamBytes += in;
        totals->crnFileBytes += layout.fileSize;
    }
    free(header);
    free(table);
    if (!ok) return 0;
    // What the group is charged for: a fixed record per block, all its stream bytes, and what
    // crnBlockCharge adds for each CRN block.
    uint64_t cost = (uint64_t)blockRecordCharge * n + streamBytes + charges;
    // The block records alone must stay below the budget, the whole group within it.
    uint64_t required = cost > (uint64_t)blockRecordCharge * n ? cost : (uint64_t)blockRecordCharge * n + 1;
    // A maximum and not a sum, because the budget applies to one group at a time.
    if (required > totals->requiredBudget) totals->requiredBudget = required;
    // Going over this budget is only shown, not treated as a fault, since a larger limit may still
    // fit the group.
    uint64_t budget = computeMemoryBudget(l->threads, defaultMemoryLimit).groupBudget;
    say(l, "    memory: %llu bytes%s the group budget at the default 512 MiB limit and %u thread%s (%llu)\n",
        (unsigned long long)cost, required > budget ? ", over" : " of", l->threads,
        l->threads == 1 ? "" : "s", (unsigned long long)budget);
    totals->groups++;
    return 1;
}

// Frames of one container stream, after its signature; 1 at its end marker.
int listFrames(Lister* l, ListTotals* totals) {
    for (;;) {
        // Taken before the count is read, so that messages name the start of the frame.
        uint64_t frameOffset = l->offset;
        uint32_t count;
        if (!readUInt32(l, &count))
            return fail(l, "%s at offset %llu before the end marker", readFailure(l),
                        (unsigned long long)l->offset);
        // The first word of a frame is a marker or a block count. Both markers are tested before
        // the range check, which would otherwise have to let their values pass.
        if (count == endMarkerCount) {
            say(l, "  end marker at offset %llu\n", (unsigned long long)frameOffset);
            return 1;
        }
        if (count == storedChunkCount) {
            uint32_t length;
            if (!readUInt32(l, &length))
                return fail(l, "stored chunk at offset %llu: %s in its length",
                            (unsigned long long)frameOffset, readFailure(l));
            // An empty chunk is refused too; writeStoredChunks does not produce one.
            if (length == 0 || length > maxStoredChunk)
                return fail(l, "stored chunk at offset %llu: length %u is not 1 to %u",
                            (unsigned long long)frameOffset, length, (unsigned)maxStoredChunk);
            if (!skipBytes(l, length))
                return fail(l, "stored chunk at offset %llu: %s inside it",
                            (unsigned long long)frameOffset, readFailure(l));
            // Printed only after the skip, so a chunk cut short is reported as an error and not
            // listed.
            say(l, "  stored chunk at offset %llu: %u bytes\n",
                    (unsigned long long)frameOffset, length);
            totals->storedChunks++;
            totals->storedBytes += length;
            continue;
        }
        if (count > maxGroupBlocks)
            return fail(l, "invalid frame count %u at offset %llu", count,
                        (unsigned long long)frameOffset);
        // listGroup has already set the error text.
        if (!listGroup(l, count, frameOffset, totals)) return 0;
    }
}

}  // namespace

int listContainer(FILE* input, FILE* out, uint32_t threads, ListTotals* totals, char* error,
                  size_t errorSize) {
    // Every call starts from zero; to join several inputs, give each its own totals and add them
    // with addListTotals.
    memset(totals, 0, sizeof *totals);
    // A thread count of 0 is taken as 1.
    Lister l = {input, out, threads ? threads : 1, 0, nullptr, error, errorSize};
    l.scratch = (uint8_t*)malloc(ioPieceSize);
    if (!l.scratch) return fail(&l, "out of memory");
    int ok = 1;
    for (;;) {
        uint64_t start = l.offset;
        uint8_t signature[containerSignatureSize];
        // Each stream in the input carries its own signature. A mismatch at offset 0 means the
        // input is no container, while a later one means stray bytes after an end marker; a read
        // error is told apart before either.
        if (!readExact(&l, signature, containerSignatureSize) ||
            memcmp(signature, containerSignature, containerSignatureSize) != 0) {
            ok = ferror(input) ? fail(&l, "read error")
                 : start == 0  ? fail(&l, "not a qvtx container (no signature)")
                               : fail(&l, "bytes after the end marker at offset %llu are not a container",
                                      (unsigned long long)start);
            break;
        }
        say(&l, "container at offset %llu\n", (unsigned long long)start);
        totals->containers++;
        // These three counters together are the bytes decoded so far, so the sum before and after
        // a stream gives its place in the output: 100 before and 150 after means output offset
        // 100, 50 bytes.
        uint64_t outputStart = totals->storedBytes + totals->crnFileBytes + totals->rawBytes;
        if (!listFrames(&l, totals)) {
            ok = 0;
            break;
        }
        // Where the stream lies, for cutting a container into streams that decode apart.
        uint64_t outputEnd = totals->storedBytes + totals->crnFileBytes + totals->rawBytes;
        say(&l, "container %u: offset %llu, %llu bytes; output offset %llu, %llu bytes\n",
                totals->containers, (unsigned long long)start,
                (unsigned long long)(l.offset - start), (unsigned long long)outputStart,
                (unsigned long long)(outputEnd - outputStart));
        // Looks one byte ahead: the end of the input right after an end marker is a valid finish,
        // and any other byte must begin a new signature. It is pushed back for that read and goes
        // past readExact, so l.offset does not count it twice.
        int c = fgetc(input);
        if (c == EOF) {
            if (ferror(input)) ok = fail(&l, "read error");
            break;
        }
        if (ungetc(c, input) == EOF) {
            ok = fail(&l, "read error");
            break;
        }
    }
    free(l.scratch);
    // Set after a fault as well; inputBytes then tells how far the reading came.
    totals->files = 1;
    totals->inputBytes = l.offset;
    return ok;
}

void addListTotals(ListTotals* sum, const ListTotals* one) {
    sum->files += one->files;
    sum->containers += one->containers;
    sum->inputBytes += one->inputBytes;
    sum->storedChunks += one->storedChunks;
    sum->storedBytes += one->storedBytes;
    sum->groups += one->groups;
    sum->crnBlocks += one->crnBlocks;
    sum->crnStreamBytes += one->crnStreamBytes;
    sum->crnFileBytes += one->crnFileBytes;
    sum->rawBlocks += one->rawBlocks;
    sum->rawBytes += one->rawBytes;
    // The largest group of all the inputs decides the budget, so this is the one field that is not
    // added.
    if (one->requiredBudget > sum->requiredBudget) sum->requiredBudget = one->requiredBudget;
}

uint64_t neededMemoryLimitMiB(uint64_t requiredBudget, uint32_t threads) {
    // A limit one MiB above a multiple of 8 MiB allows one thread more, whose reserve takes
    // more than the MiB gives: the budget does not grow with every step, so the answer is
    // where the run of sufficient limits below the largest one begins.
    uint64_t lowest = minMemoryLimit >> 20, highest = maxMemoryLimit >> 20;
    uint64_t needed = 0;
    // Going down from the top stops at the first limit that falls short. If 99 is too small, 90 is
    // enough and everything from 100 up is enough, the answer is 100. If even the highest falls
    // short, needed stays 0.
    for (uint64_t mib = highest; mib >= lowest; mib--) {
        if (computeMemoryBudget(threads, mib << 20).groupBudget < requiredBudget) break;
        needed = mib;
    }
    return needed;
}

namespace {
const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }
}  // namespace

void printListTotals(FILE* out, const char* label, const ListTotals* t, uint32_t threads) {
    uint64_t output = t->storedBytes + t->crnFileBytes + t->rawBytes;
    fprintf(out, "%s: %u container%s, %u stored chunk%s (%llu bytes), %u group%s, "
                 "%u CRN block%s (in %llu, out %llu), %u raw block%s (%llu bytes); %llu bytes decode to %llu",
            label, t->containers, plural(t->containers), t->storedChunks, plural(t->storedChunks),
            (unsigned long long)t->storedBytes, t->groups, plural(t->groups), t->crnBlocks,
            plural(t->crnBlocks), (unsigned long long)t->crnStreamBytes,
            (unsigned long long)t->crnFileBytes, t->rawBlocks, plural(t->rawBlocks),
            (unsigned long long)t->rawBytes, (unsigned long long)t->inputBytes,
            (unsigned long long)output);
    // Input over output, so 350 bytes that decode to 1000 print 0.350. Left out when there is no
    // output to divide by.
    if (output) fprintf(out, ", ratio %.3f", (double)t->inputBytes / (double)output);
    uint64_t needed = neededMemoryLimitMiB(t->requiredBudget, threads);
    // Zero is the answer for a budget that no limit reaches, not a limit of 0 MiB.
    if (needed) fprintf(out, ", needs -m %lluM at %u thread%s\n", (unsigned long long)needed, threads, plural(threads));
    else fprintf(out, ", too large for any -m at %u thread%s\n", threads, plural(threads));
}
