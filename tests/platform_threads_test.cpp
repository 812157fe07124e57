// Thread start and join, and the start limit that lets tests make a start fail.
#include <gtest/gtest.h>

#include "platform/threads.h"

namespace {
void* increment(void* argument) {
    ++*static_cast<int*>(argument);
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

TEST(PlatformThreads, StartLimitFailsLaterStartsUntilLifted) {
    int counter = 0;
    PlatformThread thread;
    setThreadStartLimitForTesting(2);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(startThread(&thread, increment, &counter), 1);
        joinThread(&thread);
    }
    EXPECT_EQ(startThread(&thread, increment, &counter), 0);
    EXPECT_EQ(startThread(&thread, increment, &counter), 0);
    setThreadStartLimitForTesting(-1);
    ASSERT_EQ(startThread(&thread, increment, &counter), 1);
    joinThread(&thread);
    EXPECT_EQ(counter, 3);

    setThreadStartLimitForTesting(0);
    EXPECT_EQ(startThread(&thread, increment, &counter), 0);
    setThreadStartLimitForTesting(-1);
}
