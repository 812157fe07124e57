// Appending the model streams' encodings to a GrowBuffer: the writing side of the
// byte cursor, used by the compressor and the test tools. Failures are sticky in the buffer.
#pragma once
#include <cstdint>
#include "bits/grow_buffer.h"

// Each returns 1 on success, 0 once the buffer has failed.
int appendBytes(GrowBuffer* buffer, const void* bytes, uint64_t n);
int appendUIntLE(GrowBuffer* buffer, uint64_t value, unsigned n);   // n 0..8
int appendVarint(GrowBuffer* buffer, uint32_t value);                // shortest form
