// Memory services beyond the C allocator.
#pragma once
#include <cstdint>

// Asks for large pages over the whole pages inside a large block, so that filling it
// takes a fault per 2 MiB rather than per 4 KiB. Only advice: nothing fails.
void adviseLargePages(void* block, uint64_t size);

// Pages of their own, given back to the system when unmapped, whatever the allocator
// keeps: for blocks whose memory must leave the process once they are done with.
// Null on failure.
void* mapPages(uint64_t size);
void unmapPages(void* block, uint64_t size);
