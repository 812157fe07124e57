// Keeping, handing out and giving up the blocks of released groups.
#include "container/kept_blocks.h"

namespace {

uint64_t chargeOf(const GrowBuffer* block) { return block->capacity + keptBlockKeeping; }

void addBlock(KeptBlocks* kept, GrowBuffer* buffer) {
    GrowBuffer* slot = &kept->blocks[kept->count++];
    *slot = *buffer;
    slot->size = 0;
    kept->charge += chargeOf(slot);
    *buffer = GrowBuffer{};
}

// Takes the block out of slot i, the last one moving into its place.
GrowBuffer removeBlock(KeptBlocks* kept, uint32_t i) {
    GrowBuffer block = kept->blocks[i];
    kept->charge -= chargeOf(&block);
    kept->blocks[i] = kept->blocks[--kept->count];
    kept->blocks[kept->count] = GrowBuffer{};
    return block;
}

uint32_t largestBlock(const KeptBlocks* kept) {
    uint32_t pick = 0;
    for (uint32_t i = 1; i < kept->count; i++)
        if (kept->blocks[i].capacity > kept->blocks[pick].capacity) pick = i;
    return pick;
}

// The smallest block that holds n bytes, so that the fewest of its pages are given back;
// count when there is none.
uint32_t bestBlockFor(const KeptBlocks* kept, uint64_t n) {
    uint32_t pick = kept->count;
    for (uint32_t i = 0; i < kept->count; i++) {
        uint64_t capacity = kept->blocks[i].capacity;
        if (capacity >= n && (pick == kept->count || capacity < kept->blocks[pick].capacity)) pick = i;
    }
    return pick;
}

}  // namespace

KeptBlocks keepingBlocks(uint32_t slots, uint64_t smallest) {
    KeptBlocks kept = {};
    kept.slots = slots < keptBlockSlots ? slots : keptBlockSlots;
    kept.smallest = smallest;
    return kept;
}

void keepBlock(KeptBlocks* kept, GrowBuffer* buffer) {
    if (kept->slots == 0 || buffer->failed || !buffer->data || buffer->capacity < kept->smallest) return;
    if (kept->count < kept->slots) {
        addBlock(kept, buffer);
        return;
    }
    uint32_t smallest = 0;
    for (uint32_t i = 1; i < kept->count; i++)
        if (kept->blocks[i].capacity < kept->blocks[smallest].capacity) smallest = i;
    if (kept->blocks[smallest].capacity >= buffer->capacity) return;
    GrowBuffer displaced = removeBlock(kept, smallest);
    addBlock(kept, buffer);
    *buffer = displaced;
}

int takeKeptBlock(KeptBlocks* kept, uint64_t n, GrowBuffer* buffer) {
    uint32_t best = bestBlockFor(kept, n);
    if (best == kept->count) return 0;
    GrowBuffer block = removeBlock(kept, best);
    if (!trimGrowBuffer(&block, n)) return 0;
    *buffer = block;
    kept->taken++;
    return 1;
}

void shedKeptBlocks(KeptBlocks* kept, uint64_t allowed) {
    while (kept->charge > allowed) {
        uint64_t excess = kept->charge - allowed;
        GrowBuffer block = removeBlock(kept, largestBlock(kept));
        // Cut down rather than freed, the rest of its pages still serve.
        if (block.capacity >= kept->smallest + excess && trimGrowBuffer(&block, block.capacity - excess))
            addBlock(kept, &block);
        else
            freeGrowBuffer(&block);
    }
}

void freeKeptBlocks(KeptBlocks* kept) {
    while (kept->count > 0) {
        GrowBuffer block = removeBlock(kept, kept->count - 1);
        freeGrowBuffer(&block);
    }
}
