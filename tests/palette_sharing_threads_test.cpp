// The palette restores of a large file run on other threads than the file's own: the same
// bytes and the same failure record (cause and stream) as one thread alone, with the
// restores split between threads by a fixed rule and by the rebuilding pool, and never
// more rebuilding at once than allowed.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "container/rebuild_pool.h"
#include "container/worker_pool.h"
#include "crn/crn_header.h"
#include "rebuild/block_decoder.h"
#include "rebuild/block_model.h"
#include "rebuild/palette_sharing.h"
#include "support/decode_runs.h"

namespace {

// Files whose palettes are large enough to be shared, and one that is not.
const std::vector<CrnSample>& samples() {
    static const std::vector<CrnSample> made = [] {
        const CrnSampleShape shapes[] = {{crnFormatDxt5, 128, 128, 1, 1, 1100, 11},
                                         {crnFormatDxt1, 128, 64, 2, 1, 1030, 12},
                                         {crnFormatDxt5, 64, 64, 1, 1, 200, 13}};
        std::vector<CrnSample> out;
        for (const CrnSampleShape& shape : shapes) {
            CrnSample sample;
            EXPECT_TRUE(makeCrnSample(shape, &sample));
            out.push_back(sample);
        }
        return out;
    }();
    return made;
}

// A block's streams with some damage done; the cursors point into `streams`.
struct DamagedBlock {
    ContainerBlock block;
    BlockJob job = {};
    explicit DamagedBlock(const ContainerBlock& from) : block(from) {}
    void point() {
        for (int i = 0; i < streamsPerBlock; i++) {
            job.streams.streams[i] = ByteCursor{block.streams[i].empty() ? zeroArea : block.streams[i].data(),
                                                block.streams[i].size(), 0, 0};
        }
        const ByteCursor* stored = &job.streams.streams[streamStored];
        job.rebuild = validateCrnHeader(&job.layout, stored->data, stored->size);
        EXPECT_TRUE(job.rebuild);
    }
};

struct Damage {
    const char* name;
    void (*apply)(ContainerBlock* block);
    bool beforePalettes = false;   // the rebuild fails before any palette is restored
};

void cutLast(Bytes* stream) { stream->pop_back(); }
void flipMiddle(Bytes* stream) { (*stream)[stream->size() / 2] ^= 0x5A; }
Bytes* lastPalette(ContainerBlock* block) {
    return block->streams[streamFirstPalette + 3].empty() ? &block->streams[streamFirstPalette + 1]
                                                          : &block->streams[streamFirstPalette + 3];
}
// The first palette's count of stored table bits, the first thing its encoding reads.
void zeroFirstTableBits(ContainerBlock* block) {
    Bytes& stored = block->streams[streamStored];
    CrnLayout layout;
    ASSERT_TRUE(validateCrnHeader(&layout, stored.data(), stored.size()));
    stored[layout.headerSize + layout.tablesSize] = 0;
}

// Where two palettes are damaged, only the earlier kind's may show in the failure.
const Damage damages[] = {
    {"none", [](ContainerBlock*) {}},
    {"color endpoints cut", [](ContainerBlock* b) { cutLast(&b->streams[3]); }},
    {"color selectors ranks changed", [](ContainerBlock* b) { flipMiddle(&b->streams[4]); }},
    {"last palette cut", [](ContainerBlock* b) { cutLast(lastPalette(b)); }},
    {"missing count wrong, the last palette cut",
     [](ContainerBlock* b) {
         b->streams[3][0] ^= 1;
         cutLast(lastPalette(b));
     }},
    {"two palettes cut", [](ContainerBlock* b) {
         cutLast(&b->streams[4]);
         cutLast(&b->streams[3]);
     }},
    {"second palette emptied", [](ContainerBlock* b) { b->streams[4].clear(); }},
    {"first table bits zero, the last palette cut",
     [](ContainerBlock* b) {
         zeroFirstTableBits(b);
         cutLast(lastPalette(b));
     }},
    {"stored stream cut", [](ContainerBlock* b) { cutLast(&b->streams[streamStored]); }},
    // Odd in this list, so that the pool's group test damages its large file: threads
    // waiting for restores that never come must still end.
    {"chunk or alpha stream cut", [](ContainerBlock* b) { cutLast(&b->streams[streamChunkBytesOrAlpha]); }, true},
};

struct Rebuilt {
    int ok;
    Bytes output;
    DecodeFailure failure;
};

Rebuilt rebuild(DamagedBlock* block, const PaletteSharing* sharing) {
    block->point();
    DecodeScratch scratch = {};
    Rebuilt out = {0, {}, noDecodeFailure()};
    GrowBuffer output = {};
    out.ok = decodeBlockSharing(&scratch, &block->job.layout, &block->job.streams, &output, sharing, &out.failure);
    out.output.assign(output.data, output.data + output.size);
    freeGrowBuffer(&output);
    releaseDecodeScratch(&scratch);
    return out;
}

// Takes every restore but the front one as soon as they are offered, each on a thread of
// its own with scratch of its own, and joins them when the rebuild settles.
struct ThreadSharing {
    std::mutex lock;
    std::vector<std::thread> threads;
    std::vector<DecodeWorkspace*> workspaces;
    uint32_t offers = 0;
    uint32_t taken = 0;

    static void offer(void* context, PaletteRestoreOffer* offer) {
        ThreadSharing* self = static_cast<ThreadSharing*>(context);
        std::lock_guard<std::mutex> held(self->lock);
        self->offers++;
        while (offer->back > offer->front + 1) {
            PaletteRestoreTask* task = &offer->tasks[--offer->back];
            DecodeWorkspace* workspace = static_cast<DecodeWorkspace*>(calloc(1, sizeof(DecodeWorkspace)));
            ASSERT_NE(workspace, nullptr);
            self->workspaces.push_back(workspace);
            self->taken++;
            self->threads.emplace_back([task, workspace] {
                runPaletteRestore(task, workspace->remaining, &workspace->orderScratch);
            });
        }
    }
    static int takeFront(void* context, PaletteRestoreOffer* offer) {
        ThreadSharing* self = static_cast<ThreadSharing*>(context);
        std::lock_guard<std::mutex> held(self->lock);
        return offer->front < offer->back ? (int)offer->front++ : -1;
    }
    static void settle(void* context, PaletteRestoreOffer*) {
        ThreadSharing* self = static_cast<ThreadSharing*>(context);
        for (std::thread& thread : self->threads) thread.join();
        self->threads.clear();
        for (DecodeWorkspace* workspace : self->workspaces) free(workspace);
        self->workspaces.clear();
    }
};

TEST(PaletteSharing, RestoresOnOtherThreadsRebuildAsOneThreadDoes) {
    for (size_t f = 0; f < samples().size(); f++) {
        for (const Damage& damage : damages) {
            SCOPED_TRACE("file " + std::to_string(f) + ", " + damage.name);
            DamagedBlock alone(samples()[f].block), shared(samples()[f].block);
            damage.apply(&alone.block);
            damage.apply(&shared.block);
            ThreadSharing threads;
            const PaletteSharing sharing = {&threads, ThreadSharing::offer, ThreadSharing::takeFront,
                                            ThreadSharing::settle, nullptr, nullptr, 0, 0};
            const Rebuilt expected = rebuild(&alone, nullptr);
            const Rebuilt got = rebuild(&shared, &sharing);
            if (damage.apply == damages[0].apply) {
                EXPECT_EQ(expected.ok, 1);
                EXPECT_EQ(expected.output, samples()[f].file);
            }
            EXPECT_EQ(got.ok, expected.ok);
            EXPECT_EQ(got.output, expected.output);
            EXPECT_EQ(got.failure.cause, expected.failure.cause);
            EXPECT_EQ(got.failure.stream, expected.failure.stream);
            // Only the files with large palettes are split.
            const bool large = sharedPaletteRestores(&shared.job.layout) != 0;
            EXPECT_EQ(large, f < 2);
            const bool offered = large && !damage.beforePalettes;
            EXPECT_EQ(threads.offers, offered ? 1u : 0u);
            EXPECT_EQ(threads.taken, offered ? (uint32_t)crnPaletteCount(&shared.job.layout) - 1 : 0u);
        }
    }
}

// A group of the sample files, a damage in one of them, through the pool and the plain
// pool of one thread per file.
struct SampleGroup {
    std::vector<DamagedBlock> blocks;
    std::vector<BlockJob> jobs;
    SampleGroup(const std::vector<uint32_t>& files, uint32_t damagedAt, const Damage& damage) {
        for (uint32_t f : files) blocks.emplace_back(samples()[f].block);
        if (damagedAt < blocks.size()) damage.apply(&blocks[damagedAt].block);
        for (DamagedBlock& block : blocks) {
            block.point();
            jobs.push_back(block.job);
        }
    }
    ~SampleGroup() {
        for (BlockJob& job : jobs) freeGrowBuffer(&job.output);
    }
};

TEST(PaletteSharing, ThePoolLendsIdleThreadsWithinItsLimit) {
    const std::vector<uint32_t> files = {0, 2, 1};
    // Also with the pool held to one thread rebuilding, as for a slow producer: a file's
    // own thread then runs every restore, with none lent.
    for (uint32_t limit : {0u, 1u})
    for (uint32_t threads : {2u, 8u}) {
        RebuildPool* pool = createRebuildPool(threads);
        ASSERT_NE(pool, nullptr);
        if (limit) limitRebuilding(pool, limit);
        for (const Damage& damage : damages) {
            // The damaged file first (the blocks after it are skipped) or last.
            const uint32_t damagedAt = (&damage - damages) % 2 ? 0u : 2u;
            SCOPED_TRACE(std::to_string(threads) + " threads, limit " + std::to_string(limit) + ", " + damage.name +
                         " in block " + std::to_string(damagedAt));
            SampleGroup plain(files, damagedAt, damage), pooled(files, damagedAt, damage);
            const int expected = runWorkers(plain.jobs.data(), (uint32_t)plain.jobs.size(), 1);
            GroupRebuild rebuild;
            ASSERT_TRUE(submitGroupRebuild(pool, &rebuild, pooled.jobs.data(), (uint32_t)pooled.jobs.size()));
            // As at the end of an input, every other time: threads give back their
            // workspaces while the files run, and the next group finds them without.
            if ((&damage - damages) % 4 < 2) releaseIdleWorkspaces(pool);
            EXPECT_EQ(finishGroupRebuild(pool, &rebuild), expected);
            for (size_t i = 0; i < files.size(); i++) {
                const BlockJob& a = plain.jobs[i];
                const BlockJob& b = pooled.jobs[i];
                EXPECT_EQ(b.failure.cause, a.failure.cause) << "block " << i;
                EXPECT_EQ(b.failure.stream, a.failure.stream) << "block " << i;
                if (a.failure.cause != decodeCauseNone) break;   // nothing later is compared
                ASSERT_EQ(b.output.size, a.output.size) << "block " << i;
                EXPECT_TRUE(std::equal(a.output.data, a.output.data + a.output.size, b.output.data)) << i;
                if (damage.apply == damages[0].apply) {
                    EXPECT_TRUE(std::equal(samples()[files[i]].file.begin(), samples()[files[i]].file.end(),
                                           b.output.data)) << i;
                }
            }
        }
        EXPECT_LE(peakRebuildingForTesting(pool), limit ? limit : threads);
        if (limit) {
            EXPECT_EQ(helpedRestoresForTesting(pool), 0u);
        }
        destroyRebuildPool(pool);
    }
}

TEST(PaletteSharing, IdleThreadsTakeRestoresOfALargeFile) {
    // One large file alone in its group: the pool starts threads for its restores, and
    // they take some, but never the file's own last one: idle threads woken by the offer
    // would otherwise take all while its thread writes the skeleton, which for a file of
    // this size takes longer than waking them. Which thread takes what is up to timing,
    // so a few rounds may pass before one helps.
    static const CrnSample wide = [] {
        CrnSample sample;
        EXPECT_TRUE(makeCrnSample({crnFormatDxt5, 1024, 1024, 1, 1, 1100, 14}, &sample));
        return sample;
    }();
    uint32_t helpedOnce = 0;
    for (int round = 0; round < 10; round++) {
        DamagedBlock block(wide.block);
        block.point();
        std::vector<BlockJob> jobs = {block.job};
        const uint32_t restores = (uint32_t)crnPaletteCount(&jobs[0].layout);
        RebuildPool* pool = createRebuildPool(8);
        ASSERT_NE(pool, nullptr);
        GroupRebuild rebuild;
        ASSERT_TRUE(submitGroupRebuild(pool, &rebuild, jobs.data(), 1));
        ASSERT_EQ(finishGroupRebuild(pool, &rebuild), 1);
        const uint32_t helped = helpedRestoresForTesting(pool);
        EXPECT_LE(helped, restores - 1) << "round " << round;
        if (helped > 0) helpedOnce = helped;
        EXPECT_LE(peakRebuildingForTesting(pool), 8u);
        destroyRebuildPool(pool);
        const bool same = jobs[0].output.size == wide.file.size() &&
                          std::equal(wide.file.begin(), wide.file.end(), jobs[0].output.data);
        freeGrowBuffer(&jobs[0].output);
        ASSERT_TRUE(same);
    }
    EXPECT_GT(helpedOnce, 0u);
}

}  // namespace
