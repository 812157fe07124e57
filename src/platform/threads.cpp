// Thread start and join on pthreads, with a limit tests use to make starts fail.
#include "platform/threads.h"

#include <atomic>

namespace {
const size_t threadStackSize = 2u << 20;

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
    // Stacks of 2 MiB rather than the usual 8: the threads keep their large data in the heap,
    // and the C library keeps up to 40 MiB of stacks of joined threads for new ones but unmaps
    // the rest at each join, a tenth of a millisecond a thread at the end of a run.
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return 0;
    pthread_attr_setstacksize(&attributes, threadStackSize);
    int started = pthread_create(&thread->handle, &attributes, routine, argument) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

void joinThread(PlatformThread* thread) {
    pthread_join(thread->handle, nullptr);
}

void setThreadStartLimitForTesting(int starts) {
    startsLeft.store(starts < 0 ? -1 : starts);
}
