// Memory services beyond the C allocator.
#pragma once
#include <cstdint>

// Asks for large pages over the whole pages inside a large block, so that filling it
// takes a fault per 2 MiB rather than per 4 KiB. Only advice: nothing fails.
void adviseLargePages(void* block, uint64_t size);
