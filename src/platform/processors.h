// How many processors the process may use: the default thread count of the decoder and
// of both command lines.
#pragma once
#include <cstdint>

// Number of processors available to this process, at least 1.
uint32_t processorCount();
