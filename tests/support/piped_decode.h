// Decoding through a pipe that a thread fills in uneven pieces, as a producer upstream
// would, for the tests of the read-ahead and of the frame loop behind it.
#pragma once
#include <cstdint>

#include "support/container_builder.h"
#include "support/decode_runs.h"

// Writes the bytes into fd in pieces of random sizes up to maxPiece, now and then yielding
// (or, with pauseMicroseconds, sleeping that long), and closes fd.
void writeInRandomPieces(int fd, const Bytes& bytes, uint32_t seed, size_t maxPiece,
                         uint32_t pauseMicroseconds = 0);

// runFrameLoop over a read-ahead stream of a pipe filled by writeInRandomPieces.
MemoryDecode decodeThroughPipe(const Bytes& input, uint32_t threads, uint64_t memoryLimit, uint32_t seed,
                               size_t maxPiece = 300000, uint32_t pauseMicroseconds = 0);
