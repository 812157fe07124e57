// Scanning, parallel modelling in bounded batches, and grouping within the budget.
#include "pack/packer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/option_values.h"
#include "container/container_format.h"
#include "container/crn_admission.h"
#include "container/memory_budget.h"
#include "pack/crn_model.h"
#include "pack/crn_scan.h"
#include "pack/progress_line.h"
#include "platform/threads.h"
#include "rebuild/block_decoder.h"

namespace {

enum : uint32_t { batchFiles = 64 };
enum : uint64_t {
    batchBytes = 64ull << 20,       // CRN file bytes modelled at once, beyond the first file
    longGap = 64ull << 10,          // bytes between CRN files that end a run as stored chunks
    progressMinimum = 32ull << 20,  // inputs smaller than this show no progress
};

struct BatchItem {
    uint64_t gapStart;
    uint64_t gapSize;
    uint64_t fileStart;
    CrnLayout layout;
    CrnModel model;
    CrnModelResult result;
};

struct BatchQueue {
    BatchItem* items;
    uint32_t count;
    std::atomic<uint32_t> next;
    const uint8_t* input;
};

void* modelWorker(void* argument) {
    BatchQueue* queue = (BatchQueue*)argument;
    DecodeScratch scratch = {};   // kept from file to file, as the decoder's workers do
    for (uint32_t i; (i = queue->next.fetch_add(1)) < queue->count;) {
        BatchItem* item = &queue->items[i];
        item->result = modelCrnFile(queue->input + item->fileStart, item->layout.fileSize,
                                    &item->model, nullptr, &scratch);
    }
    releaseDecodeScratch(&scratch);
    return nullptr;
}

void modelBatch(const uint8_t* input, BatchItem* items, uint32_t count, uint32_t threads) {
    BatchQueue queue;
    queue.items = items;
    queue.count = count;
    queue.next.store(0);
    queue.input = input;
    uint32_t workers = threads < count ? threads : count;
    PlatformThread started[maxThreadCount];
    uint32_t startedCount = 0;
    // A thread that cannot start only costs speed: the others take its share.
    while (startedCount + 1 < workers && startThread(&started[startedCount], modelWorker, &queue))
        startedCount++;
    modelWorker(&queue);
    for (uint32_t i = 0; i < startedCount; i++) joinThread(&started[i]);
}

struct PendingBlock {
    GroupBlock streams;
    CrnModel model;     // owned when crn is set
    int crn;
    uint64_t work;      // estimated rebuild time, in units of about 10 ns
};

// A group is not closed at its size target until its work is this many times that of its
// largest block, so that while the largest is rebuilt the other blocks keep as many cores
// busy; a group that holds one long rebuild with little beside it leaves cores idle.
const uint64_t balanceCores = 4;

// Rebuild time of a CRN file as measured: per block (DXT5 about 1.7 times DXT1) plus the
// quadratic order recovery of each palette.
uint64_t estimatedRebuildWork(const CrnLayout* layout) {
    uint64_t work = layout->totalBlocks * (layout->format == crnFormatDxt5 ? 17 : 10);
    for (const PaletteRegion& palette : layout->palettes)
        work += (uint64_t)palette.count * palette.count / 100;
    return work;
}

struct Packer {
    const uint8_t* input;
    uint64_t size;
    const PackSettings* settings;
    ContainerWriter* writer;
    PackStatistics* stats;
    uint64_t budget;
    PendingBlock* group;   // maxGroupBlocks entries
    uint32_t groupCount;
    uint64_t groupCost;
    uint64_t groupWork;
    uint64_t groupLargestWork;
};

void flushGroup(Packer* p) {
    if (p->groupCount == 0) return;
    GroupBlock* blocks = (GroupBlock*)malloc(sizeof(GroupBlock) * p->groupCount);
    if (blocks) {
        for (uint32_t i = 0; i < p->groupCount; i++) blocks[i] = p->group[i].streams;
        writeBlockGroup(p->writer, blocks, p->groupCount);
        free(blocks);
    } else {
        p->writer->failed = 1;
    }
    for (uint32_t i = 0; i < p->groupCount; i++)
        if (p->group[i].crn) freeCrnModel(&p->group[i].model);
    p->stats->groups++;
    p->groupCount = 0;
    p->groupCost = 0;
    p->groupWork = 0;
    p->groupLargestWork = 0;
}

void writeStored(Packer* p, const uint8_t* bytes, uint64_t n) {
    if (n == 0) return;
    flushGroup(p);
    writeStoredChunks(p->writer, bytes, n);
    p->stats->storedChunks += (uint32_t)((n + maxStoredChunk - 1) / maxStoredChunk);
    p->stats->storedBytes += n;
}

// Whether the group has reached its size target with work enough beside its largest block.
bool groupDone(const Packer* p, uint64_t cost) {
    uint64_t target = p->settings->groupTarget;
    return target != 0 && p->groupCount != 0 && p->groupCost + cost > target &&
           p->groupWork >= balanceCores * p->groupLargestWork;
}

// Adds a block of the given cost, starting a new group when this one is full or done.
void addBlock(Packer* p, const PendingBlock* block, uint64_t cost) {
    if (p->groupCount == maxGroupBlocks || cost > p->budget - p->groupCost ||
        (uint64_t)blockRecordCharge * (p->groupCount + 1) >= p->budget || groupDone(p, cost))
        flushGroup(p);
    p->group[p->groupCount++] = *block;
    p->groupCost += cost;
    p->groupWork += block->work;
    if (block->work > p->groupLargestWork) p->groupLargestWork = block->work;
}

void addRaw(Packer* p, const uint8_t* bytes, uint64_t n) {
    if (n == 0) return;
    uint64_t cost = blockRecordCharge + n;
    if (n > 0xFFFFFFFFu || cost > p->budget) {
        writeStored(p, bytes, n);
        return;
    }
    PendingBlock block;
    memset(&block, 0, sizeof block);
    block.streams = rawGroupBlock(bytes, n);
    addBlock(p, &block, cost);
    p->stats->rawBlocks++;
    p->stats->rawBytes += n;
}

// Takes ownership of the item's model.
void addCrn(Packer* p, BatchItem* item) {
    const uint8_t* file = p->input + item->fileStart;
    uint64_t fileSize = item->layout.fileSize;
    if (item->result == crnModelOk) {
        uint64_t streamBytes = crnModelStreamBytes(&item->model);
        uint64_t cost = blockRecordCharge + streamBytes + crnBlockCharge(&item->model.layout);
        if (cost <= p->budget) {
            PendingBlock block;
            memset(&block, 0, sizeof block);
            block.crn = 1;
            block.model = item->model;
            block.work = estimatedRebuildWork(&item->model.layout);
            for (int s = 0; s < streamsPerBlock; s++) {
                block.streams.data[s] = item->model.streams[s].data;
                block.streams.size[s] = item->model.streams[s].size;
            }
            addBlock(p, &block, cost);
            p->stats->crnModelled++;
            p->stats->crnFileBytes += fileSize;
            p->stats->crnStreamBytes += streamBytes;
            return;
        }
        freeCrnModel(&item->model);
        p->stats->crnTooLarge++;
    } else if (item->result == crnModelUnreadable) {
        p->stats->crnUnreadable++;
    } else {
        p->stats->crnUnproven++;
    }
    addRaw(p, file, fileSize);
}

// Bytes that belong to no CRN file: raw blocks between nearby CRN files keep the run in
// one group; long stretches, and the bytes before the first and after the last file, are stored.
void addGap(Packer* p, uint64_t start, uint64_t n, bool betweenFiles) {
    if (betweenFiles && n < longGap) addRaw(p, p->input + start, n);
    else writeStored(p, p->input + start, n);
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

PackResult packBytes(const uint8_t* input, uint64_t size, const PackSettings* settings,
                     ContainerWriter* writer, PackStatistics* statistics) {
    memset(statistics, 0, sizeof *statistics);
    statistics->inputBytes = size;
    uint64_t writtenBefore = writer->bytesWritten;
    Packer p;
    memset(&p, 0, sizeof p);
    p.input = input;
    p.size = size;
    p.settings = settings;
    p.writer = writer;
    p.stats = statistics;
    p.budget = packGroupBudget(settings->memoryLimit);
    p.group = (PendingBlock*)malloc(sizeof(PendingBlock) * maxGroupBlocks);
    BatchItem* items = (BatchItem*)calloc(batchFiles, sizeof(BatchItem));
    if (!p.group || !items) {
        free(p.group);
        free(items);
        return packNoMemory;
    }
    uint32_t threads = settings->threadCount ? settings->threadCount : 1;
    ProgressLine progress;
    startProgressLine(&progress, settings->progress && size >= progressMinimum ? stderr : nullptr, size);

    writeContainerSignature(writer);
    uint64_t pos = 0;
    bool seenFile = false;
    while (!writer->failed) {
        uint32_t count = 0;
        uint64_t bytes = 0;
        uint64_t scan = pos;
        while (count < batchFiles && (count == 0 || bytes < batchBytes)) {
            BatchItem* item = &items[count];
            uint64_t start;
            if (!findCrnFile(input, size, scan, &start, &item->layout)) break;
            item->gapStart = scan;
            item->gapSize = start - scan;
            item->fileStart = start;
            scan = start + item->layout.fileSize;
            bytes += item->layout.fileSize;
            count++;
        }
        if (count == 0) break;
        modelBatch(input, items, count, threads);
        statistics->crnFound += count;
        for (uint32_t i = 0; i < count; i++) {
            addGap(&p, items[i].gapStart, items[i].gapSize, seenFile);
            addCrn(&p, &items[i]);
            seenFile = true;
        }
        pos = scan;
        showProgressLine(&progress, pos);
    }
    writeStored(&p, input + pos, size - pos);
    flushGroup(&p);
    writeEndMarker(writer);
    endProgressLine(&progress);
    free(p.group);
    free(items);
    statistics->outputBytes = writer->bytesWritten - writtenBefore;
    return writer->failed ? packWriteFailed : packOk;
}
