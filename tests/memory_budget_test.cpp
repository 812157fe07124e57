// Threads allowed and bytes per block group for a memory limit and thread setting.
#include <gtest/gtest.h>

#include "container/memory_budget.h"

TEST(MemoryBudget, OneThreadPer8MiBAnd2MiBSetAsideForEach) {
    struct Case {
        uint32_t threadCount;
        uint64_t memoryLimit;
        uint32_t effectiveThreads;
        uint64_t groupBudget;
    };
    const uint64_t MiB = 1048576;
    const Case cases[] = {
        {8, 16 * MiB, 2, 10485760},
        {1, 16 * MiB, 1, 12582912},
        {8, 23 * MiB, 2, 17 * MiB},          // 23 MiB holds two whole 8 MiB units
        {8, 512 * MiB, 8, 517996544},
        {256, 512 * MiB, 64, 512 * MiB - 2 * MiB - 128 * MiB},
        {256, 65536 * MiB, 256, 65536 * MiB - 2 * MiB - 512 * MiB},
        {3, 65536 * MiB, 3, 65536 * MiB - 8 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.threadCount << " threads, " << c.memoryLimit);
        MemoryBudget budget = computeMemoryBudget(c.threadCount, c.memoryLimit);
        EXPECT_EQ(budget.effectiveThreads, c.effectiveThreads);
        EXPECT_EQ(budget.groupBudget, c.groupBudget);
    }
}

// The read-ahead's room shrinks with what the groups take and never wraps around when, for
// a moment, they take more than the budget.
TEST(MemoryBudget, ReadAheadRoomIsWhatTheGroupsLeaveLessTheSlack) {
    const uint64_t MiB = 1048576;
    const MemoryBudget budget = computeMemoryBudget(8, 64 * MiB);   // 46 MiB per group
    ASSERT_EQ(budget.groupBudget, 46 * MiB);
    const struct {
        uint64_t used;
        uint64_t room;
    } cases[] = {
        {0, 46 * MiB - readAheadSlack},
        {40 * MiB, 6 * MiB - readAheadSlack},
        {46 * MiB - readAheadSlack, 0},
        {46 * MiB - readAheadSlack + 1, 0},
        {46 * MiB, 0},
        {46 * MiB + 1, 0},
        {100 * MiB, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(readAheadRoom(&budget, c.used), c.room) << c.used;
}
