// A clock for rates and estimates shown to people, on POSIX.
#pragma once
#include <cstdint>

// Microseconds since an arbitrary fixed point; never goes back.
uint64_t monotonicMicroseconds();
