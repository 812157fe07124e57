// The monotonic clock, so that a changed wall clock never shows a negative rate.
#include "platform/clock.h"

#include <ctime>

uint64_t monotonicMicroseconds() {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}
