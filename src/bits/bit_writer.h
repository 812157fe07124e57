// Growable most-significant-bit-first bit writer for the writing side (compressor,
// test-file writer). Failures are sticky in the underlying GrowBuffer.
#pragma once
#include <cstdint>
#include "bits/grow_buffer.h"

struct BitWriter {
    GrowBuffer bytes;   // bytes.size is always ceil(bitCount / 8); unused bits are zero
    uint64_t bitCount;
};

// Appends the n (0..32) lowest bits of value, most significant first.
void putBits(BitWriter* writer, uint32_t value, unsigned n);
// Appends zero bits up to the next byte boundary.
void alignToByte(BitWriter* writer);
inline int bitWriterFailed(const BitWriter* writer) { return writer->bytes.failed != 0; }
