// The values of the options -t (threads) and -m (memory limit), parsed alike by unqvtx
// and qvtx.
#pragma once
#include <cstdint>
#include "common/limits.h"

// One value of -t (N, N% or Np of the processors) or -m (N, NM or NG); 1 if valid.
int parseThreadValue(const char* value, uint32_t processorCount, uint32_t* threadCount);
int parseMemoryValue(const char* value, uint64_t* memoryLimit);
