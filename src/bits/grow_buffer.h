// Heap byte array that grows on demand. Its first failure is sticky: every later
// reservation returns null, so a caller checks once at the end of a sequence.
#pragma once
#include <cstdint>

struct GrowBuffer {
    uint8_t* data;       // owned; null until the first allocation
    uint64_t size;       // bytes in use, set only by the owner
    uint64_t capacity;   // bytes allocated
    uint32_t failed;     // sticky
};

// Pointer to n writable bytes right after the first `size` bytes, or null.
// Grows to capacity + capacity/4 + 256 (or exactly what is needed, if more); never changes size.
uint8_t* reserveTail(GrowBuffer* buffer, uint64_t n);

// Cuts the block down to exactly n bytes, at most its capacity, none of them in use; the
// pages it keeps and their bytes stay as they are. Never copies: a block is only ever cut
// down, since where its pages cannot be remapped the allocator grows it by a copy, for a
// while holding the block twice. 0 when n is 0 or more than the capacity, the buffer has
// failed or the allocator refuses: it is then freed.
int trimGrowBuffer(GrowBuffer* buffer, uint64_t n);

// Frees the block and zeroes the buffer.
void freeGrowBuffer(GrowBuffer* buffer);
