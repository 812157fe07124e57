// Thread start and join, threads on stacks mapped for a set, and the start limit that lets
// tests make a start fail.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/threads.h"

namespace {
// Runs real threads through start, join and stack mapping. A thread reports through the pointer it
// is given, and the tests look at the result only after the join. The start limit outlasts the
// call that sets it, so a test that lowers it puts it back to -1 before it ends.
void* increment(void* argument) {
    ++*static_cast<int*>(argument);
    return nullptr;
}

// Where the thread's stack is, after using a megabyte of it.
void* noteStack(void* argument) {
    volatile uint8_t deep[1 << 20];
    // Every byte becomes 1, so deep[12345] - 1 adds nothing to the stored frame address.
    memset(const_cast<uint8_t*>(deep), 1, sizeof deep);
    *static_cast<uintptr_t*>(argument) = (uintptr_t)__builtin_frame_address(0) + deep[12345] - 1;
    return nullptr;
}
}  // namespace

TEST(PlatformThreads, JoinMakesTheThreadsWritesVisible) {
    int counters[4] = {};
    PlatformThread threads[4];
    for (int i = 0; i < 4; i++) ASSERT_EQ(startThread(&threads[i], increment, &counters[i]), 1);
    for (int i = 0; i < 4; i++) joinThread(&threads[i]);
    for (int i = 0; i < 4; i++) EXPECT_EQ(counters[i], 1);
}

TEST(PlatformThreads, EachThreadOfASetRunsOnItsOwnStack) {
    ThreadStacks stacks;
    ASSERT_EQ(mapThreadStacks(&stacks, 3), 1);
    uintptr_t seen[3] = {};
    PlatformThread threads[3];
    for (uint32_t i = 0; i < 3; i++) ASSERT_EQ(startThreadOnStack(&threads[i], noteStack, &seen[i], &stacks, i), 1);
    PlatformThread extra;
    // Three stacks have indexes 0 to 2, so index 3 must be refused, and extra is never joined.
    EXPECT_EQ(startThreadOnStack(&extra, noteStack, &seen[0], &stacks, 3), 0);
    for (uint32_t i = 0; i < 3; i++) joinThread(&threads[i]);
    for (uint32_t i = 0; i < 3; i++) {
        // Stack i covers one stride from here. These ranges do not overlap, so passing both bounds
        // proves the stacks distinct.
        uintptr_t start = (uintptr_t)stacks.block + stacks.stride * i;
        EXPECT_GT(seen[i], start) << i;
        EXPECT_LT(seen[i], start + stacks.stride) << i;
    }
    unmapThreadStacks(&stacks);
    EXPECT_EQ(stacks.block, nullptr);

    // The start limit holds for them too.
    ASSERT_EQ(mapThreadStacks(&stacks, 1), 1);
    setThreadStartLimitForTesting(0);
    // Index 0 is valid here, which leaves the limit as the reason for the refusal.
    EXPECT_EQ(startThreadOnStack(&extra, noteStack, &seen[0], &stacks, 0), 0);
    setThreadStartLimitForTesting(-1);
    unmapThreadStacks(&stacks);
}

TEST(PlatformThreads, StartLimitFailsLaterStartsUntilLifted) {
    int counter = 0;
    PlatformThread thread;
    setThreadStartLimitForTesting(2);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(startThread(&thread, increment, &counter), 1);
        joinThread(&thread);
    }
    // Joining gives no start back: both allowed starts are spent although their threads have
    // ended.
    EXPECT_EQ(startThread(&thread, increment, &counter), 0);
    EXPECT_EQ(startThread(&thread, increment, &counter), 0);
    setThreadStartLimitForTesting(-1);
    ASSERT_EQ(startThread(&thread, increment, &counter), 1);
    joinThread(&thread);
    // Two starts under the limit and one after lifting it; a refused start must not run increment.
    EXPECT_EQ(counter, 3);

    setThreadStartLimitForTesting(0);
    EXPECT_EQ(startThread(&thread, increment, &counter), 0);
    setThreadStartLimitForTesting(-1);
}
