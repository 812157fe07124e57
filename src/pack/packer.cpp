// The streaming scan: a window slides over the input, CRN files are cut out whole and
// queued for modelling, and the bytes between them become raw blocks or stored chunks.
// Every decision is taken from the input's bytes alone, never from timing or from how the
// input arrives, so a file and a pipe, and any thread count, give the same container.
#include "pack/packer.h"

#include <cstdlib>
#include <cstring>

#include "common/limits.h"
#include "container/container_format.h"
#include "container/crn_admission.h"
#include "container/memory_budget.h"
#include "crn/crn_header.h"
#include "pack/crn_scan.h"
#include "pack/group_builder.h"
#include "pack/model_queue.h"
#include "pack/scan_window.h"
#include "rebuild/block_model.h"

namespace {

enum : uint64_t {
    longGap = 64ull << 10,          // bytes between CRN files that end a run as stored chunks
    queueSlots = 4096,              // pieces between the scan and the groups
    mostInFlight = 384ull << 20,    // see planPackMemory
    outputBacklog = 32ull << 20,    // bytes queued while the output is slower than the scan
    fixedMemory = 16ull << 20,      // tables, queue slots, the group's block records, stdio
};

struct StreamPacker {
    const PackSettings* settings;
    PackMemoryPlan plan;
    ScanWindow window;
    ModelQueue queue;
    GroupBuilder groups;
    ContainerWriter* writer;
    PackStatistics* stats;
    uint64_t pos;           // the first input byte not yet given to a piece
    uint64_t scan;          // no CRN file starts between the last file's end and here
    uint64_t gapStart;      // where the bytes since the last CRN file begin
    bool seenFile;
    uint64_t streamStart;   // input offset where the current container stream began
    uint32_t found;         // CRN files found, counted by the scan
    uint32_t streamed;      // of them, too large to take whole
    bool writingThread;     // pieces are written by a thread of their own
    bool noMemory;          // of the scan
};

// The scan's view: out of memory itself, or the writing side has failed.
bool stopped(StreamPacker* p) { return p->noMemory || modelQueueStopped(&p->queue); }

// Before a piece that starts at `offset`: a new container stream once this one has taken
// its share of the input.
void beginPiece(StreamPacker* p, uint64_t offset) {
    uint64_t split = p->settings->splitSize;
    if (split == 0 || offset - p->streamStart < split) return;
    flushGroup(&p->groups);
    writeEndMarker(p->writer);
    writeContainerSignature(p->writer);
    p->streamStart = offset;
    p->stats->containers++;
}

void endPiece(StreamPacker* p, uint64_t end) {
    if (p->settings->progress)
        p->settings->progress(p->settings->progressContext, end, p->writer->bytesWritten);
}

// Hands a decided piece to the groups; takes over its bytes.
void consumeItem(StreamPacker* p, PackItem* item) {
    beginPiece(p, item->offset);
    if (item->kind == packItemStored) {
        addStoredBytes(&p->groups, item->bytes, item->size);
        free(item->bytes);
    } else if (item->kind == packItemRaw) {
        addRawBytes(&p->groups, item->bytes, item->size);
    } else {
        addCrnFile(&p->groups, item->bytes, item->size, item->result, &item->model,
                   !item->modelled);
    }
    item->bytes = nullptr;
    endPiece(p, item->offset + item->size);
}

// Writes the front piece once it is decided; false when there is none any more, or the
// output failed.
bool writeFront(StreamPacker* p) {
    PackItem* front = modelQueueFront(&p->queue, 1);
    if (!front) return false;
    consumeItem(p, front);
    popModelQueue(&p->queue);
    if (!p->writer->failed) return true;
    failModelQueue(&p->queue);
    return false;
}

// The writing thread: pieces off the front in input order, into groups and the output.
void* writePieces(void* argument) {
    StreamPacker* p = (StreamPacker*)argument;
    while (writeFront(p)) {
    }
    return nullptr;
}

// Waits until a piece of `charge` bytes more may be queued: the queue holds no more than the
// in-flight bound, or else only this piece; and, as reading further ahead would only take
// memory, a file to model waits while every thread has two files waiting already, and any
// piece while the output lags behind with outputBacklog bytes queued. Without a writing
// thread the scan writes the pieces in front itself.
bool makeRoom(StreamPacker* p, uint64_t charge, bool job = false) {
    if (p->noMemory) return false;
    uint32_t threads = p->queue.threadCount ? p->queue.threadCount : 1;
    ModelQueueRoom room = {p->plan.inFlight, outputBacklog, job ? 2 * threads : UINT32_MAX};
    if (p->writingThread) return waitForModelQueueRoom(&p->queue, charge, &room);
    while (!modelQueueHasRoom(&p->queue, charge, &room) && writeFront(p)) {
    }
    return !stopped(p);
}

// Queues a piece whose bytes it takes over.
void emitItem(StreamPacker* p, PackItemKind kind, uint64_t offset, uint8_t* bytes,
              uint64_t size) {
    if (!makeRoom(p, size)) {
        free(bytes);
        return;
    }
    PackItem* item = nextModelQueueSlot(&p->queue);
    item->kind = kind;
    item->offset = offset;
    item->bytes = bytes;
    item->size = size;
    item->charge = size;
    pushModelQueue(&p->queue);
}

uint8_t* copyOf(StreamPacker* p, const uint8_t* bytes, uint64_t n) {
    uint8_t* copy = (uint8_t*)malloc((size_t)n);
    if (!copy) p->noMemory = true;
    else memcpy(copy, bytes, (size_t)n);
    return copy;
}

// A stored chunk of the window's bytes.
void emitStored(StreamPacker* p, uint64_t offset, uint64_t n) {
    uint8_t* copy = copyOf(p, scanWindowAt(&p->window, offset), n);
    if (copy) emitItem(p, packItemStored, offset, copy, n);
}

// The bytes of the current gap up to `until` that are decided. A gap between two CRN
// files that stays shorter than longGap is one raw block, keeping the run in one group;
// any other gap is stored, in chunks counted from its start. `ends`: the gap ends at
// `until`, where a CRN file follows when `fileFollows`.
void emitGap(StreamPacker* p, uint64_t until, bool ends, bool fileFollows) {
    bool raw = p->seenFile && until - p->gapStart < longGap && (!ends || fileFollows);
    if (raw && !ends) return;   // not decided yet
    if (raw) {
        if (until > p->pos) {
            uint8_t* copy = copyOf(p, scanWindowAt(&p->window, p->pos), until - p->pos);
            if (copy) emitItem(p, packItemRaw, p->pos, copy, until - p->pos);
        }
        p->pos = until;
        return;
    }
    while (!stopped(p) && until > p->pos && (ends || until - p->pos >= maxStoredChunk)) {
        uint64_t n = until - p->pos < maxStoredChunk ? until - p->pos : (uint64_t)maxStoredChunk;
        emitStored(p, p->pos, n);
        p->pos += n;
    }
}

// A CRN file too large to take whole goes through as stored chunks, counted from its start.
void streamThrough(StreamPacker* p, uint64_t size) {
    uint64_t end = p->pos + size;
    while (!stopped(p) && p->pos < end) {
        uint64_t want = end - p->pos < maxStoredChunk ? end - p->pos : (uint64_t)maxStoredChunk;
        if (!fillScanWindow(&p->window, p->pos, p->pos + want)) {
            p->noMemory = true;
            return;
        }
        uint64_t held = scanWindowEnd(&p->window) - p->pos;
        uint64_t n = held < want ? held : want;
        if (n == 0) break;   // the input ended inside it
        emitStored(p, p->pos, n);
        p->pos += n;
    }
    if (p->pos < end) end = p->pos;
    p->scan = p->gapStart = p->pos = end;
}

// A CRN header at `at`: the file is read whole and queued, or streamed through. Returns
// false when the input ends before the file does, so that it is no file.
bool takeCrnFile(StreamPacker* p, uint64_t at, const CrnLayout* layout) {
    uint64_t size = layout->fileSize;
    if (size > p->plan.largestFile) {
        emitGap(p, at, true, true);
        p->found++;
        p->streamed++;
        p->seenFile = true;
        streamThrough(p, size);
        return true;
    }
    bool modelled = crnBlockLeastCost(layout) <= p->plan.groupBudget &&
                    modelMemoryEstimate(layout) <= p->plan.inFlight;
    uint64_t charge = modelled ? modelMemoryEstimate(layout) : size;
    if (!makeRoom(p, charge, modelled)) return true;
    uint8_t* file = (uint8_t*)malloc((size_t)size);
    if (!file) {
        p->noMemory = true;
        return true;
    }
    if (!takeScanSpan(&p->window, at, size, file)) {
        free(file);
        if (p->window.failed) p->noMemory = true;
        return false;
    }
    emitGap(p, at, true, true);
    if (!makeRoom(p, charge, modelled)) {   // the gap's pieces may have filled the queue
        free(file);
        return true;
    }
    p->found++;
    p->seenFile = true;
    PackItem* item = nextModelQueueSlot(&p->queue);
    item->kind = packItemCrn;
    item->offset = at;
    item->bytes = file;
    item->size = size;
    item->layout = *layout;
    item->modelled = modelled;
    item->charge = charge;
    pushModelQueue(&p->queue);
    p->scan = p->gapStart = p->pos = at + size;
    return true;
}

void scanInput(StreamPacker* p) {
    while (!stopped(p)) {
        ScanWindow* w = &p->window;
        if (!fillScanWindow(w, p->pos, p->scan + crnHeaderLookahead)) {
            p->noMemory = true;
            return;
        }
        uint64_t end = scanWindowEnd(w);
        bool atEnd = scanWindowAtEnd(w);
        // A header may start where its whole lookahead is held, or anywhere with room for
        // the smallest header once the input has ended.
        uint64_t room = atEnd ? (uint64_t)crnMinHeaderSize : (uint64_t)crnHeaderLookahead;
        uint64_t limit = end >= room ? end - room + 1 : 0;
        if (limit < p->scan) limit = p->scan;
        uint64_t at = p->scan;
        CrnLayout layout;
        bool found = false;
        while (!found) {
            at = w->start + nextCrnSignature(w->bytes, at - w->start, limit - w->start);
            if (at == limit) break;
            uint64_t available = end - at < crnHeaderLookahead ? end - at : (uint64_t)crnHeaderLookahead;
            found = crnHeaderAt(scanWindowAt(w, at), available, &layout);
            if (!found) at++;
        }
        p->scan = at;
        if (found) {
            if (!takeCrnFile(p, at, &layout)) p->scan = at + 1;
            continue;
        }
        if (atEnd) {
            emitGap(p, end, true, false);
            return;
        }
        emitGap(p, p->scan, false, false);
    }
}

PackResult packInput(PackInput* input, const PackSettings* settings, ContainerWriter* writer,
                     PackStatistics* statistics) {
    memset(statistics, 0, sizeof *statistics);
    uint64_t writtenBefore = writer->bytesWritten;
    StreamPacker* p = (StreamPacker*)calloc(1, sizeof(StreamPacker));
    if (!p) return packNoMemory;
    p->settings = settings;
    p->plan = planPackMemory(settings);
    p->writer = writer;
    p->stats = statistics;
    bool opened = openScanWindow(&p->window, input, p->plan.scanWindow);
    opened = openGroupBuilder(&p->groups, writer, statistics, p->plan.groupBudget,
                              settings->groupTarget) && opened;
    opened = opened && startModelQueue(&p->queue, settings->threadCount, queueSlots);
    if (opened) {
        writeContainerSignature(writer);
        statistics->containers = 1;
        // The output goes on while the scan waits for input, so each piece leaves as soon
        // as it is decided; with no thread for it, the scan writes when the queue is full.
        PlatformThread writing;
        p->writingThread = startThread(&writing, writePieces, p);
        scanInput(p);
        finishModelQueue(&p->queue);
        if (p->writingThread) joinThread(&writing);
        else writePieces(p);
        flushGroup(&p->groups);
        writeEndMarker(writer);
        stopModelQueue(&p->queue);
        statistics->crnFound += p->found;
        statistics->crnTooLarge += p->streamed;
    }
    closeGroupBuilder(&p->groups);
    closeScanWindow(&p->window);
    PackResult result = !opened || p->noMemory ? packNoMemory
                        : writer->failed        ? packWriteFailed
                        : input->failed         ? packReadFailed
                                                : packOk;
    free(p);
    statistics->inputBytes = input->offset;
    statistics->outputBytes = writer->bytesWritten - writtenBefore;
    return result;
}

}  // namespace

uint64_t packGroupBudget(uint64_t memoryLimit) {
    if (memoryLimit > defaultMemoryLimit) memoryLimit = defaultMemoryLimit;
    uint64_t budget = UINT64_MAX;
    for (uint32_t threads = 1; threads <= maxThreadCount; threads++) {
        uint64_t b = computeMemoryBudget(threads, memoryLimit).groupBudget;
        if (b < budget) budget = b;
    }
    return budget;
}

PackMemoryPlan planPackMemory(const PackSettings* settings) {
    PackMemoryPlan plan;
    plan.groupBudget = packGroupBudget(settings->memoryLimit);
    // A larger file costs a group more than its budget: it could only be stored anyway.
    plan.largestFile = plan.groupBudget - blockRecordCharge;
    if (plan.largestFile > maxCrnFileSize) plan.largestFile = maxCrnFileSize;
    // Twice a group's budget keeps enough files in flight for every thread while the
    // front one is modelled; a file whose modelling needs more goes out raw.
    plan.inFlight = 2 * plan.groupBudget + (16ull << 20);
    if (plan.inFlight > mostInFlight) plan.inFlight = mostInFlight;
    plan.scanWindow = 2 * (uint64_t)maxStoredChunk + crnHeaderLookahead;
    // The workspace each thread keeps for ranking and proving, the reader's tables beside it,
    // and what stays in the thread's heap of the blocks too small to be mapped alone.
    plan.perThread = 2 * sizeof(DecodeWorkspace) + (1u << 20);
    uint32_t threads = settings->threadCount ? settings->threadCount : 1;
    plan.total = plan.groupBudget + plan.inFlight + plan.scanWindow + ioPieceSize +
                 threads * plan.perThread + fixedMemory;
    return plan;
}

PackResult packStream(FILE* input, const PackSettings* settings, ContainerWriter* writer,
                      PackStatistics* statistics) {
    PackInput source = packInputFromFile(input);
    return packInput(&source, settings, writer, statistics);
}

PackResult packBytes(const uint8_t* input, uint64_t size, const PackSettings* settings,
                     ContainerWriter* writer, PackStatistics* statistics) {
    PackInput source = packInputFromBytes(input, size);
    return packInput(&source, settings, writer, statistics);
}
