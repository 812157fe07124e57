// Worker pool: every admitted block rebuilt exactly once, on however many threads could
// be started; a failure stops new work. The rebuilding pool that lives for the whole frame
// loop, largest files first and several groups queued at once, against the plain pool:
// the same bytes, the same first failure, and never more rebuilding at once than allowed,
// also after threads gave back their workspaces; groups abandoned while queued leave the
// queue sound for those after them; work shared out runs each part once, idle or busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "container/rebuild_pool.h"
#include "container/worker_pool.h"
#include "crn/crn_header.h"
#include "platform/threads.h"
#include "support/tiny_crn.h"

namespace {

// Files of three sizes, so that largest-first order differs from block order.
TinyCrn makeCrn(uint32_t format, uint32_t seed) {
    TinyCrnSpec spec;
    spec.format = format;
    spec.width = 16 << (seed % 3);
    spec.height = 16;
    spec.levelCount = 2;
    spec.palettes[0] = {0x11112222, 0x33334444 + seed, 0x55556666};
    spec.palettes[1] = {0, 0xFFFFFFFF, seed};
    spec.palettes[2] = {0x0102, 0x0304};
    spec.palettes[3] = {0, 0x123456789ABCull};
    for (uint64_t b = 0; b < tinyCrnBlockCount(spec); b++)
        spec.blocks.push_back({(uint32_t)((b * seed) % 3), (uint32_t)(b % 3), (uint32_t)(b / 7 % 2),
                               (uint32_t)(b / 3 % 2)});
    TinyCrn crn;
    EXPECT_TRUE(writeTinyCrn(spec, &crn));
    return crn;
}

// A group whose jobs share the streams of a few files; index i uses file i % files.size(),
// and every `rawEvery`-th job is a raw block.
struct Group {
    std::vector<TinyCrn> files;
    std::vector<BlockJob> jobs;

    Group(uint32_t count, uint32_t rawEvery) {
        for (uint32_t seed = 1; seed <= 3; seed++) {
            files.push_back(makeCrn(crnFormatDxt1, seed));
            files.push_back(makeCrn(crnFormatDxt5, seed));
        }
        jobs.assign(count, BlockJob{});
        for (uint32_t i = 0; i < count; i++) {
            BlockJob* job = &jobs[i];
            job->streams = tinyCrnStreams(files[i % files.size()]);
            if (rawEvery != 0 && i % rawEvery == 0) continue;
            const ByteCursor* stored = &job->streams.streams[8];
            EXPECT_TRUE(validateCrnHeader(&job->layout, stored->data, stored->size));
            job->rebuild = 1;
        }
    }
    ~Group() {
        for (BlockJob& job : jobs) freeGrowBuffer(&job.output);
    }
    const std::vector<uint8_t>& expected(uint32_t i) const { return files[i % files.size()].file; }
    bool rebuiltExactly(uint32_t i) const {
        const GrowBuffer& out = jobs[i].output;
        return out.size == expected(i).size() && std::equal(out.data, out.data + out.size, expected(i).begin());
    }
    int run(uint32_t threads) { return runWorkers(jobs.data(), (uint32_t)jobs.size(), threads); }
};

TEST(WorkerPool, RawBlocksOnlyNeedNoWork) {
    Group group(7, 1);
    EXPECT_EQ(group.run(8), 1);
    for (const BlockJob& job : group.jobs) EXPECT_EQ(job.output.data, nullptr);
}

TEST(WorkerPool, RebuildsEveryCrnBlockOnAnyNumberOfThreads) {
    for (uint32_t threads : {1u, 2u, 3u, 8u, 64u, 256u}) {
        Group group(300, 5);
        ASSERT_EQ(group.run(threads), 1) << threads;
        for (uint32_t i = 0; i < group.jobs.size(); i++) {
            if (group.jobs[i].rebuild) {
                EXPECT_TRUE(group.rebuiltExactly(i)) << threads << " block " << i;
            } else {
                EXPECT_EQ(group.jobs[i].output.data, nullptr);
            }
        }
    }
}

TEST(WorkerPool, FailedBlockStopsNewWork) {
    Group group(10, 0);
    group.jobs[0].streams.streams[2].size -= 1;   // cannot be rebuilt
    EXPECT_EQ(group.run(1), 0);
    EXPECT_EQ(group.jobs[0].output.size, 0u);
    for (uint32_t i = 1; i < group.jobs.size(); i++) EXPECT_EQ(group.jobs[i].output.data, nullptr) << i;

    Group many(200, 0);
    many.jobs[100].streams.streams[8].size -= 1;
    EXPECT_EQ(many.run(8), 0);
    EXPECT_EQ(many.jobs[100].output.size, 0u);
}

TEST(WorkerPool, ThreadsThatCannotStartAreNoError) {
    for (int startsAllowed : {0, 1, 2}) {
        setThreadStartLimitForTesting(startsAllowed);
        Group group(40, 7);
        int ok = group.run(8);
        setThreadStartLimitForTesting(-1);
        ASSERT_EQ(ok, 1) << startsAllowed;
        for (uint32_t i = 0; i < group.jobs.size(); i++) {
            if (!group.jobs[i].rebuild) continue;
            EXPECT_TRUE(group.rebuiltExactly(i)) << startsAllowed << " block " << i;
        }
    }
}

// Damages the blocks at these indexes so that they cannot be rebuilt.
void damage(Group* group, std::initializer_list<uint32_t> indexes) {
    for (uint32_t i : indexes) group->jobs[i].streams.streams[2].size -= 1;
}

uint32_t firstFailedBlock(const Group& group) {
    for (uint32_t i = 0; i < group.jobs.size(); i++)
        if (group.jobs[i].failure.cause != decodeCauseNone) return i;
    return noFailedJob;
}

TEST(RebuildPool, QueuedGroupsComeOutAsFromThePlainPool) {
    struct Shape {
        uint32_t count, rawEvery;
        std::initializer_list<uint32_t> damaged;
    };
    // A group, a group of raw blocks only, a group whose late blocks fail (a large file
    // handed out early, a small one after it in block order), one whose first block fails.
    const Shape shapes[] = {{50, 4, {}}, {7, 1, {}}, {120, 0, {97, 31, 64}}, {30, 0, {0}}, {64, 9, {}}};
    for (uint32_t threads : {1u, 2u, 3u, 8u, 64u}) {
        for (int startsAllowed : {-1, 0, 1}) {
            // Two groups queued at a time, or all at once; finished oldest first, as the
            // frame loop does.
            for (size_t depth : {size_t(1), std::size(shapes)}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, starts allowed " + std::to_string(startsAllowed) +
                             ", " + std::to_string(depth + 1) + " queued");
                std::vector<std::unique_ptr<Group>> plain, pooled;
                for (const Shape& shape : shapes) {
                    plain.push_back(std::make_unique<Group>(shape.count, shape.rawEvery));
                    pooled.push_back(std::make_unique<Group>(shape.count, shape.rawEvery));
                    damage(plain.back().get(), shape.damaged);
                    damage(pooled.back().get(), shape.damaged);
                }
                setThreadStartLimitForTesting(startsAllowed);
                RebuildPool* pool = createRebuildPool(threads);
                ASSERT_NE(pool, nullptr);
                std::vector<GroupRebuild> rebuilds(pooled.size());
                std::vector<int> results(pooled.size());
                for (size_t g = 0; g < pooled.size() + depth; g++) {
                    if (g < pooled.size()) {
                        ASSERT_TRUE(submitGroupRebuild(pool, &rebuilds[g], pooled[g]->jobs.data(),
                                                       (uint32_t)pooled[g]->jobs.size()));
                    }
                    // As at the end of an input: idle threads give back their workspaces,
                    // and those left without one rebuild the next group.
                    if (g == 1) releaseIdleWorkspaces(pool);
                    if (g >= depth) results[g - depth] = finishGroupRebuild(pool, &rebuilds[g - depth]);
                }
                EXPECT_LE(peakRebuildingForTesting(pool), threads);
                destroyRebuildPool(pool);
                setThreadStartLimitForTesting(-1);

                for (size_t g = 0; g < pooled.size(); g++) {
                    SCOPED_TRACE("group " + std::to_string(g));
                    EXPECT_EQ(results[g], plain[g]->run(threads));
                    const uint32_t first = firstFailedBlock(*plain[g]);
                    EXPECT_EQ(firstFailedBlock(*pooled[g]), first);
                    for (uint32_t i = 0; i < pooled[g]->jobs.size() && i < first; i++) {
                        if (pooled[g]->jobs[i].rebuild) {
                            EXPECT_TRUE(pooled[g]->rebuiltExactly(i)) << "block " << i;
                        } else {
                            EXPECT_EQ(pooled[g]->jobs[i].output.data, nullptr) << "block " << i;
                        }
                    }
                }
            }
        }
    }
}

TEST(RebuildPool, GroupsAbandonedInTheQueueLeaveItSound) {
    // As after a failure: the groups queued behind are abandoned oldest first, some with
    // blocks still to hand out; later groups then take their places, at the same addresses.
    for (uint32_t threads : {1u, 3u}) {
        for (int startsAllowed : {-1, 0}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, starts allowed " + std::to_string(startsAllowed));
            setThreadStartLimitForTesting(startsAllowed);
            RebuildPool* pool = createRebuildPool(threads);
            ASSERT_NE(pool, nullptr);
            std::vector<GroupRebuild> rebuilds(4);
            for (int round = 0; round < 3; round++) {
                std::vector<std::unique_ptr<Group>> groups;
                for (GroupRebuild& rebuild : rebuilds) {
                    // Behind the first, more blocks than the threads take before it is done.
                    const uint32_t count = groups.empty() ? 30 : 2000;
                    groups.push_back(std::make_unique<Group>(count, 5));
                    ASSERT_TRUE(submitGroupRebuild(pool, &rebuild, groups.back()->jobs.data(), count));
                }
                EXPECT_EQ(finishGroupRebuild(pool, &rebuilds[0]), 1);
                for (uint32_t i = 0; i < 30; i++) {
                    if (groups[0]->jobs[i].rebuild) {
                        EXPECT_TRUE(groups[0]->rebuiltExactly(i)) << "block " << i;
                    }
                }
                for (size_t g = 1; g < rebuilds.size(); g++) abandonGroupRebuild(pool, &rebuilds[g]);
            }
            destroyRebuildPool(pool);
            setThreadStartLimitForTesting(-1);
        }
    }
}

// Counts each part's runs.
struct Parts {
    std::vector<std::atomic<int>> runs;
    explicit Parts(uint32_t count) : runs(count) {}
    static void run(void* argument, uint32_t part) { static_cast<Parts*>(argument)->runs[part]++; }
};

TEST(RebuildPool, SharedOutWorkRunsEachPartOnceBeforeItReturns) {
    // With the pool idle, and while a group is being rebuilt (its threads busy): every part
    // runs exactly once, all before the call returns, and the group still comes out whole.
    for (uint32_t threads : {1u, 3u, 8u}) {
        for (bool busy : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + " threads" + (busy ? ", busy" : ""));
            RebuildPool* pool = createRebuildPool(threads);
            ASSERT_NE(pool, nullptr);
            Group warm(20, 0), group(200, 3);
            GroupRebuild warmRebuild, rebuild;
            // Starts the threads, so that idle ones are there to share the work.
            ASSERT_TRUE(submitGroupRebuild(pool, &warmRebuild, warm.jobs.data(), 20));
            ASSERT_EQ(finishGroupRebuild(pool, &warmRebuild), 1);
            if (busy) {
                ASSERT_TRUE(submitGroupRebuild(pool, &rebuild, group.jobs.data(), 200));
            }
            for (uint32_t count : {0u, 1u, 7u, 1000u}) {
                Parts parts(count);
                shareOutWork(pool, Parts::run, &parts, count);
                for (uint32_t i = 0; i < count; i++) {
                    ASSERT_EQ(parts.runs[i].load(), 1) << count << " part " << i;
                }
            }
            if (busy) {
                ASSERT_EQ(finishGroupRebuild(pool, &rebuild), 1);
                for (uint32_t i = 0; i < group.jobs.size(); i++) {
                    if (group.jobs[i].rebuild) {
                        EXPECT_TRUE(group.rebuiltExactly(i)) << "block " << i;
                    }
                }
            }
            destroyRebuildPool(pool);
        }
    }
}

TEST(RebuildPool, NoMoreRebuildAtOnceThanAllowed) {
    // Many groups of many blocks, queued three deep: every thread stays busy throughout.
    // Held to fewer threads from the start, then to one, and let go halfway, the pool
    // rebuilds them all, never past the limit while it holds.
    for (uint32_t limit : {0u, 1u, 2u})
    for (uint32_t threads : {1u, 2u, 5u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, limit " + std::to_string(limit));
        RebuildPool* pool = createRebuildPool(threads);
        ASSERT_NE(pool, nullptr);
        if (limit) limitRebuilding(pool, limit);
        std::vector<std::unique_ptr<Group>> groups;
        std::vector<GroupRebuild> rebuilds(12);
        for (size_t g = 0; g < rebuilds.size() + 2; g++) {
            if (limit && g == rebuilds.size() / 2) {
                EXPECT_LE(peakRebuildingForTesting(pool), std::min(limit, threads));
                limitRebuilding(pool, UINT32_MAX);
            }
            if (g < rebuilds.size()) {
                groups.push_back(std::make_unique<Group>(40, 0));
                ASSERT_TRUE(submitGroupRebuild(pool, &rebuilds[g], groups[g]->jobs.data(), 40));
            }
            if (g >= 2) {
                EXPECT_EQ(finishGroupRebuild(pool, &rebuilds[g - 2]), 1);
                for (uint32_t i = 0; i < 40; i++) EXPECT_TRUE(groups[g - 2]->rebuiltExactly(i)) << "block " << i;
            }
        }
        EXPECT_LE(peakRebuildingForTesting(pool), threads);
        EXPECT_GE(peakRebuildingForTesting(pool), 1u);
        destroyRebuildPool(pool);
    }
}

}  // namespace
