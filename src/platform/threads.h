// Thread start and join on pthreads, and the hint for a thread spinning on a flag.
#pragma once
#include <pthread.h>
#include <cstdint>

struct PlatformThread {
    pthread_t handle;
};

// 1 if the thread runs; 0 if it could not be started.
int startThread(PlatformThread* thread, void* (*routine)(void*), void* argument);
void joinThread(PlatformThread* thread);

// Stacks for a set of threads in one mapping, made before any of them starts. A thread
// started on one of them maps nothing: a mapping made while other threads fill fresh
// pages waits for the kernel to finish their faults, which on a fresh large page can take
// milliseconds, while the threads not yet started wait in turn.
struct ThreadStacks {
    uint8_t* block;
    uint64_t stride;
    uint32_t count;
};
// 1 when mapped for `count` threads; 0 leaves *stacks empty.
int mapThreadStacks(ThreadStacks* stacks, uint32_t count);
// Only once every thread started on them has been joined.
void unmapThreadStacks(ThreadStacks* stacks);
// startThread on stack `index` of the set (one thread a stack; index below its count).
int startThreadOnStack(PlatformThread* thread, void* (*routine)(void*), void* argument, const ThreadStacks* stacks,
                       uint32_t index);

// For tests: after `starts` more successful starts, every start fails (-1 turns this off).
void setThreadStartLimitForTesting(int starts);

// Tells the core that this thread waits in a loop on another: it yields the core's shared
// units meanwhile, and leaves the loop without a mispredicted branch.
inline void pauseSpinning() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
