// Thread start and join on pthreads, and the hint for a thread spinning on a flag.
#pragma once
#include <pthread.h>

struct PlatformThread {
    pthread_t handle;
};

// 1 if the thread runs; 0 if it could not be started.
int startThread(PlatformThread* thread, void* (*routine)(void*), void* argument);
void joinThread(PlatformThread* thread);

// For tests: after `starts` more successful starts, every start fails (-1 turns this off).
void setThreadStartLimitForTesting(int starts);

// Tells the core that this thread waits in a loop on another: it yields the core's shared
// units meanwhile, and leaves the loop without a mispredicted branch.
inline void pauseSpinning() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
