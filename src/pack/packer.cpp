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
    bool noMemory;
};

bool stopped(const StreamPacker* p) { return p->noMemory || p->writer->failed; }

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

// Takes decided pieces off the front of the queue: those ready now, or all with `wait`.
void takeDecided(StreamPacker* p, bool wait) {
    while (!stopped(p)) {
        PackItem* front = modelQueueFront(&p->queue, wait);
        if (!front) return;
        consumeItem(p, front);
        popModelQueue(&p->queue);
    }
}

// Whether a piece of `charge` bytes more must wait: the queue holds no more than the
// in-flight bound, or else only this piece; and a file to model waits while every thread
// has two files waiting already, as reading further ahead would only take memory.
bool mustWait(StreamPacker* p, uint64_t charge, bool job) {
    ModelQueue* queue = &p->queue;
    if (stopped(p) || modelQueueEmpty(queue)) return false;
    if (modelQueueFull(queue)) return true;
    uint32_t threads = queue->threadCount ? queue->threadCount : 1;
    ModelQueueLoad load = modelQueueLoad(queue);
    return load.charged + charge > p->plan.inFlight || (job && load.waiting >= 2 * threads);
}

// Takes pieces off the front, waiting for them, until a piece may be queued.
void makeRoom(StreamPacker* p, uint64_t charge, bool job = false) {
    takeDecided(p, false);
    while (mustWait(p, charge, job)) {
        PackItem* front = modelQueueFront(&p->queue, 1);
        consumeItem(p, front);
        popModelQueue(&p->queue);
    }
}

// Queues a piece whose bytes it takes over, or hands it on at once when nothing waits
// in front of it.
void emitItem(StreamPacker* p, PackItemKind kind, uint64_t offset, uint8_t* bytes,
              uint64_t size) {
    makeRoom(p, size);
    if (stopped(p)) {   // the queue may still be full
        free(bytes);
        return;
    }
    PackItem* item = nextModelQueueSlot(&p->queue);
    item->kind = kind;
    item->offset = offset;
    item->bytes = bytes;
    item->size = size;
    item->charge = size;
    if (modelQueueEmpty(&p->queue)) {
        consumeItem(p, item);
        return;
    }
    pushModelQueue(&p->queue);
}

uint8_t* copyOf(StreamPacker* p, const uint8_t* bytes, uint64_t n) {
    uint8_t* copy = (uint8_t*)malloc((size_t)n);
    if (!copy) p->noMemory = true;
    else memcpy(copy, bytes, (size_t)n);
    return copy;
}

// Stored chunks straight from the window when nothing waits in front of them.
void emitStored(StreamPacker* p, uint64_t offset, uint64_t n) {
    const uint8_t* bytes = scanWindowAt(&p->window, offset);
    takeDecided(p, false);
    if (modelQueueEmpty(&p->queue)) {
        beginPiece(p, offset);
        addStoredBytes(&p->groups, bytes, n);
        endPiece(p, offset + n);
        return;
    }
    uint8_t* copy = copyOf(p, bytes, n);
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
        p->stats->crnFound++;
        p->stats->crnTooLarge++;
        p->seenFile = true;
        streamThrough(p, size);
        return true;
    }
    bool modelled = crnBlockLeastCost(layout) <= p->plan.groupBudget &&
                    modelMemoryEstimate(layout) <= p->plan.inFlight;
    uint64_t charge = modelled ? modelMemoryEstimate(layout) : size;
    makeRoom(p, charge, modelled);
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
    makeRoom(p, charge, modelled);   // the gap's pieces may have filled the queue
    if (stopped(p)) {
        free(file);
        return true;
    }
    p->stats->crnFound++;
    p->seenFile = true;
    PackItem* item = nextModelQueueSlot(&p->queue);
    item->kind = packItemCrn;
    item->offset = at;
    item->bytes = file;
    item->size = size;
    item->layout = *layout;
    item->modelled = modelled;
    item->charge = charge;
    if (!modelled && modelQueueEmpty(&p->queue)) consumeItem(p, item);
    else pushModelQueue(&p->queue);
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
        scanInput(p);
        takeDecided(p, true);
        flushGroup(&p->groups);
        writeEndMarker(writer);
        stopModelQueue(&p->queue);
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
