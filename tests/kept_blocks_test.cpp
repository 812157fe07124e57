// Blocks kept from released groups: which block a need takes, which blocks are kept when
// the places run out, how the charge follows every change, and how blocks are cut down or
// freed to fit a smaller allowance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "container/kept_blocks.h"

namespace {

const uint64_t kib = 1024;
const uint64_t smallest = 64 * kib;   // the least block kept, here

GrowBuffer blockOf(uint64_t capacity) {
    GrowBuffer buffer = {};
    EXPECT_NE(reserveTail(&buffer, capacity), nullptr);
    // A size other than 0 lets the tests see that keeping a block empties it, as capacities()
    // expects.
    buffer.size = capacity / 2;
    return buffer;
}

// Every capacity must be at least `smallest`, and there must be a slot for each, or keepBlock
// leaves a block in the buffer and the null check fails.
KeptBlocks keptOf(const std::vector<uint64_t>& capacities, uint32_t slots = keptBlockSlots) {
    KeptBlocks kept = keepingBlocks(slots, smallest);
    for (uint64_t capacity : capacities) {
        GrowBuffer buffer = blockOf(capacity);
        keepBlock(&kept, &buffer);
        EXPECT_EQ(buffer.data, nullptr);
    }
    return kept;
}

// Returns the kept capacities in ascending order, so expected lists must be ascending too. Along
// the way it checks that the charge is the sum of capacity plus keptBlockKeeping over the blocks,
// so each call also tests the accounting after the change before it.
std::vector<uint64_t> capacities(const KeptBlocks& kept) {
    std::vector<uint64_t> all;
    uint64_t charge = 0;
    for (uint32_t i = 0; i < kept.count; i++) {
        all.push_back(kept.blocks[i].capacity);
        charge += kept.blocks[i].capacity + keptBlockKeeping;
        EXPECT_EQ(kept.blocks[i].size, 0u);
    }
    EXPECT_EQ(kept.charge, charge);
    std::sort(all.begin(), all.end());
    return all;
}

}  // namespace

TEST(KeptBlocks, ANeedTakesTheSmallestBlockThatHoldsIt) {
    struct Case {
        const char* name;
        std::vector<uint64_t> kept;
        uint64_t need;
        std::vector<uint64_t> left;
    };
    const Case cases[] = {
        {"a block just large enough", {200 * kib, 1024 * kib, 300 * kib}, 250 * kib, {200 * kib, 1024 * kib}},
        {"exactly the size", {200 * kib, 300 * kib}, 200 * kib, {300 * kib}},
        {"smaller than all", {200 * kib, 1024 * kib}, 10 * kib, {1024 * kib}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptBlocks kept = keptOf(c.kept);
        GrowBuffer buffer = {};
        ASSERT_EQ(takeKeptBlock(&kept, c.need, &buffer), 1);
        // The taker gets the capacity asked for, not the block's: a need of 250 KiB takes the 300
        // KiB block, 200 being too small and 1024 larger than necessary, and ends with a capacity
        // of 250 KiB.
        EXPECT_EQ(buffer.capacity, c.need);
        EXPECT_EQ(buffer.size, 0u);
        ASSERT_NE(buffer.data, nullptr);
        memset(buffer.data, 0xa5, (size_t)c.need);   // all of it is the taker's
        EXPECT_EQ(kept.taken, 1u);
        EXPECT_EQ(capacities(kept), c.left);
        // The taken block belongs to the buffer now, so it is freed apart from the kept ones.
        freeGrowBuffer(&buffer);
        freeKeptBlocks(&kept);
        EXPECT_EQ(kept.count, 0u);
        EXPECT_EQ(kept.charge, 0u);
    }
    // None at all, or none large enough: a block is never grown, which may copy it.
    for (const std::vector<uint64_t>& blocks : {std::vector<uint64_t>{}, {200 * kib, 1024 * kib}}) {
        KeptBlocks kept = keptOf(blocks);
        GrowBuffer buffer = {};
        // This is one KiB more than the largest kept block. A miss must leave the buffer, the
        // blocks and the count of taken ones as they were.
        EXPECT_EQ(takeKeptBlock(&kept, 1025 * kib, &buffer), 0);
        EXPECT_EQ(buffer.data, nullptr);
        EXPECT_EQ(capacities(kept), blocks);
        EXPECT_EQ(kept.taken, 0u);
        freeKeptBlocks(&kept);
    }
}

TEST(KeptBlocks, OnlyBlocksWorthKeepingAreKeptAndTheLargestWhenPlacesRunOut) {
    struct Case {
        const char* name;
        std::vector<uint64_t> kept;
        uint32_t slots;
        uint64_t released;           // 0: a buffer whose growth failed
        std::vector<uint64_t> after;
        uint64_t leftToFree;         // the capacity of the block the buffer holds after
    };
    const Case cases[] = {
        {"a free place", {100 * kib}, 2, 200 * kib, {100 * kib, 200 * kib}, 0},
        {"too small to keep", {100 * kib}, 2, smallest - 1, {100 * kib}, smallest - 1},
        {"the smallest worth keeping", {}, 2, smallest, {smallest}, 0},
        {"full: the smallest kept makes way", {100 * kib, 300 * kib}, 2, 200 * kib, {200 * kib, 300 * kib}, 100 * kib},
        {"full: smaller than all kept", {100 * kib, 300 * kib}, 2, 80 * kib, {100 * kib, 300 * kib}, 80 * kib},
        {"nothing kept at all", {}, 0, 200 * kib, {}, 200 * kib},
        {"a failed buffer", {}, 2, 0, {}, 100 * kib},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptBlocks kept = keptOf(c.kept, c.slots);
        GrowBuffer buffer = blockOf(c.released ? c.released : 100 * kib);
        if (!c.released) {
            // The impossible request fails but leaves the buffer its 100 KiB block. keepBlock must
            // then refuse that block, though its size would qualify.
            EXPECT_EQ(reserveTail(&buffer, UINT64_MAX), nullptr);
        }
        keepBlock(&kept, &buffer);
        EXPECT_EQ(capacities(kept), c.after);
        // When all places are full, keepBlock swaps: 200 KiB released against {100, 300} leaves
        // the 100 KiB block in the buffer, for the caller to free. A null buffer means the block
        // was handed over.
        EXPECT_EQ(buffer.capacity, c.leftToFree);
        EXPECT_EQ(buffer.data != nullptr, c.leftToFree != 0);
        freeGrowBuffer(&buffer);
        freeKeptBlocks(&kept);
    }
}

TEST(KeptBlocks, SheddingCutsTheLargestDownOrFreesIt) {
    struct Case {
        const char* name;
        std::vector<uint64_t> kept;
        uint64_t allowed;   // beyond the charge of `after` with keeping, when that fits
        std::vector<uint64_t> after;
    };
    const uint64_t keeping = keptBlockKeeping;
    // The charge counts `keeping` once per block. From 400 KiB + 2 * keeping, an allowance of 300
    // KiB + 2 * keeping cuts the 300 to 200. With 150 KiB + keeping, a cut would leave at most 50
    // KiB, below `smallest`, so the block is freed and its `keeping` goes too; 100 KiB + keeping
    // then fits.
    const Case cases[] = {
        {"within the allowance", {100 * kib, 300 * kib}, 400 * kib + 2 * keeping, {100 * kib, 300 * kib}},
        {"the largest cut down", {100 * kib, 300 * kib}, 300 * kib + 2 * keeping, {100 * kib, 200 * kib}},
        {"cut down to the smallest worth keeping", {100 * kib, 300 * kib}, 100 * kib + smallest + 2 * keeping,
         {smallest, 100 * kib}},
        {"freed where too little would be left", {100 * kib, 300 * kib}, 150 * kib + keeping, {100 * kib}},
        {"then the next cut down", {100 * kib, 300 * kib}, 90 * kib + keeping, {90 * kib}},
        {"all freed", {100 * kib, 300 * kib}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptBlocks kept = keptOf(c.kept);
        shedKeptBlocks(&kept, c.allowed);
        EXPECT_EQ(capacities(kept), c.after);
        EXPECT_LE(kept.charge, c.allowed);
        freeKeptBlocks(&kept);
    }
}
