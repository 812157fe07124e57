// Blocks into groups within the budget, with work enough beside a group's slowest block.
#include "pack/group_builder.h"

#include <cstdlib>
#include <cstring>

#include "container/container_format.h"
#include "container/crn_admission.h"
#include "container/memory_budget.h"
#include "pack/packer.h"

namespace {

// A group that holds one long rebuild with little beside it leaves cores idle, unless
// later groups are rebuilt meanwhile. The decoder rebuilds as many groups at once as its
// budget holds: when that is fewer than this many groups of the size target, a group is
// not closed at its size target until its work is this many times that of its largest
// block, so that while the largest is rebuilt the other blocks keep as many cores busy.
const uint64_t balanceCores = 4;

// Rebuild time of a CRN file as measured: per block (DXT5 about 1.7 times DXT1) plus the
// quadratic order recovery of each palette.
uint64_t estimatedRebuildWork(const CrnLayout* layout) {
    uint64_t work = layout->totalBlocks * (layout->format == crnFormatDxt5 ? 17 : 10);
    for (const PaletteRegion& palette : layout->palettes)
        work += (uint64_t)palette.count * palette.count / 100;
    return work;
}

void freePendingBlock(PendingBlock* block) {
    if (block->crn) freeCrnModel(&block->model);
    free(block->bytes);
}

// Whether the group has reached its size target with work enough beside its largest block,
// in it or in the groups after it that the decoder's budget holds beside it.
bool groupDone(const GroupBuilder* g, uint64_t cost) {
    if (g->target == 0 || g->count == 0 || g->cost + cost <= g->target) return false;
    return g->budget / g->target >= balanceCores || g->work >= balanceCores * g->largestWork;
}

// Adds a block of the given cost, starting a new group when this one is full or done.
void addBlock(GroupBuilder* g, const PendingBlock* block, uint64_t cost) {
    if (g->count == maxGroupBlocks || cost > g->budget - g->cost ||
        (uint64_t)blockRecordCharge * (g->count + 1) >= g->budget || groupDone(g, cost))
        flushGroup(g);
    g->blocks[g->count++] = *block;
    g->cost += cost;
    g->work += block->work;
    if (block->work > g->largestWork) g->largestWork = block->work;
}

}  // namespace

int openGroupBuilder(GroupBuilder* builder, ContainerWriter* writer, PackStatistics* stats,
                     uint64_t budget, uint64_t target) {
    memset(builder, 0, sizeof *builder);
    builder->writer = writer;
    builder->stats = stats;
    builder->budget = budget;
    builder->target = target;
    builder->blocks = (PendingBlock*)malloc(sizeof(PendingBlock) * maxGroupBlocks);
    return builder->blocks != nullptr;
}

void closeGroupBuilder(GroupBuilder* builder) {
    for (uint32_t i = 0; i < builder->count; i++) freePendingBlock(&builder->blocks[i]);
    free(builder->blocks);
    memset(builder, 0, sizeof *builder);
}

void flushGroup(GroupBuilder* g) {
    if (g->count == 0) return;
    GroupBlock* blocks = (GroupBlock*)malloc(sizeof(GroupBlock) * g->count);
    if (blocks) {
        for (uint32_t i = 0; i < g->count; i++) blocks[i] = g->blocks[i].streams;
        writeBlockGroup(g->writer, blocks, g->count);
        free(blocks);
    } else {
        g->writer->failed = 1;
    }
    for (uint32_t i = 0; i < g->count; i++) freePendingBlock(&g->blocks[i]);
    g->stats->groups++;
    g->count = 0;
    g->cost = 0;
    g->work = 0;
    g->largestWork = 0;
}

void addStoredBytes(GroupBuilder* g, const uint8_t* bytes, uint64_t n) {
    if (n == 0) return;
    flushGroup(g);
    writeStoredChunks(g->writer, bytes, n);
    g->stats->storedChunks += (uint32_t)((n + maxStoredChunk - 1) / maxStoredChunk);
    g->stats->storedBytes += n;
}

void addRawBytes(GroupBuilder* g, uint8_t* bytes, uint64_t n) {
    uint64_t cost = blockRecordCharge + n;
    if (n == 0 || n > 0xFFFFFFFFu || cost > g->budget) {
        addStoredBytes(g, bytes, n);
        free(bytes);
        return;
    }
    PendingBlock block;
    memset(&block, 0, sizeof block);
    block.streams = rawGroupBlock(bytes, n);
    block.bytes = bytes;
    addBlock(g, &block, cost);
    g->stats->rawBlocks++;
    g->stats->rawBytes += n;
}

void addCrnFile(GroupBuilder* g, uint8_t* file, uint64_t size, CrnModelResult result,
                CrnModel* model, int tooLarge) {
    if (!tooLarge && result == crnModelOk) {
        uint64_t streamBytes = crnModelStreamBytes(model);
        uint64_t cost = blockRecordCharge + streamBytes + crnBlockCharge(&model->layout);
        if (cost <= g->budget) {
            PendingBlock block;
            memset(&block, 0, sizeof block);
            block.crn = 1;
            block.model = *model;
            block.work = estimatedRebuildWork(&model->layout);
            for (int s = 0; s < streamsPerBlock; s++) {
                block.streams.data[s] = model->streams[s].data;
                block.streams.size[s] = model->streams[s].size;
            }
            addBlock(g, &block, cost);
            g->stats->crnModelled++;
            g->stats->crnFileBytes += size;
            g->stats->crnStreamBytes += streamBytes;
            free(file);
            return;
        }
        freeCrnModel(model);
        tooLarge = 1;
    }
    if (tooLarge) g->stats->crnTooLarge++;
    else if (result == crnModelUnreadable) g->stats->crnUnreadable++;
    else g->stats->crnUnproven++;
    addRawBytes(g, file, size);
}

uint64_t crnBlockLeastCost(const CrnLayout* layout) {
    uint64_t blocks = layout->totalBlocks;
    uint64_t valueStreams = 4 * blocks + blocks / 4;   // selectors and chunk bytes
    if (layout->format == crnFormatDxt5) valueStreams += 12 * blocks;
    return blockRecordCharge + crnBlockCharge(layout) + valueStreams + layout->headerSize +
           layout->tablesSize;
}
