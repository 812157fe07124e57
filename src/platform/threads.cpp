// Thread start and join on pthreads, with a limit tests use to make starts fail.
#include "platform/threads.h"

#include <atomic>

namespace {
// Starts still allowed; negative means no limit.
std::atomic<int> startsLeft{-1};

bool takeStart() {
    int left = startsLeft.load();
    while (left >= 0) {
        if (left == 0) return false;
        if (startsLeft.compare_exchange_weak(left, left - 1)) return true;
    }
    return true;
}
}  // namespace

int startThread(PlatformThread* thread, void* (*routine)(void*), void* argument) {
    if (!takeStart()) return 0;
    return pthread_create(&thread->handle, nullptr, routine, argument) == 0;
}

void joinThread(PlatformThread* thread) {
    pthread_join(thread->handle, nullptr);
}

void setThreadStartLimitForTesting(int starts) {
    startsLeft.store(starts < 0 ? -1 : starts);
}
