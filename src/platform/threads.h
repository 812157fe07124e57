// Thread start and join on pthreads.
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
