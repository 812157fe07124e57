// Thread start and join on pthreads, stacks mapped for a set of threads at once, and a
// limit tests use to make starts fail.
#include "platform/threads.h"

#include <sys/mman.h>

#include <atomic>

#include "platform/memory.h"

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

// A guard page below each stack of a set, as the C library gives its own stacks.
const uint64_t stackGuardSize = 4096;

int startWith(PlatformThread* thread, void* (*routine)(void*), void* argument, void* stack) {
    if (!takeStart()) return 0;
    // Stacks of 2 MiB rather than the usual 8: the threads keep their large data in the heap,
    // and the C library keeps up to 40 MiB of stacks of joined threads for new ones but unmaps
    // the rest at each join, a tenth of a millisecond a thread at the end of a run.
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return 0;
    int set = stack ? pthread_attr_setstack(&attributes, stack, threadStackSize)
                    : pthread_attr_setstacksize(&attributes, threadStackSize);
    int started = set == 0 && pthread_create(&thread->handle, &attributes, routine, argument) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}
}  // namespace

int startThread(PlatformThread* thread, void* (*routine)(void*), void* argument) {
    return startWith(thread, routine, argument, nullptr);
}

int mapThreadStacks(ThreadStacks* stacks, uint32_t count) {
    *stacks = ThreadStacks{nullptr, 0, 0};
    if (count == 0) return 0;
    uint64_t stride = stackGuardSize + threadStackSize;
    uint8_t* block = static_cast<uint8_t*>(mapPages(stride * count));
    if (!block) return 0;
    for (uint32_t i = 0; i < count; i++) mprotect(block + stride * i, stackGuardSize, PROT_NONE);
    *stacks = ThreadStacks{block, stride, count};
    return 1;
}

void unmapThreadStacks(ThreadStacks* stacks) {
    unmapPages(stacks->block, stacks->stride * stacks->count);
    *stacks = ThreadStacks{nullptr, 0, 0};
}

int startThreadOnStack(PlatformThread* thread, void* (*routine)(void*), void* argument, const ThreadStacks* stacks,
                       uint32_t index) {
    if (index >= stacks->count) return 0;
    return startWith(thread, routine, argument, stacks->block + stacks->stride * index + stackGuardSize);
}

void joinThread(PlatformThread* thread) {
    pthread_join(thread->handle, nullptr);
}

void setThreadStartLimitForTesting(int starts) {
    startsLeft.store(starts < 0 ? -1 : starts);
}
