// Blocks of released groups (their stream bytes and rebuilt files) kept for later groups:
// their pages are the process's already, where the kernel maps and zeroes a fresh block's
// pages as they are first written, at many times the cost of filling warm ones. While
// kept they are charged against the group budget, and given up whenever a group needs it.
#pragma once
#include <cstdint>

#include "bits/grow_buffer.h"

enum : uint32_t { keptBlockSlots = 32 };

// What a kept block takes beyond its capacity: the allocator's header and the unused end
// of its last page.
enum : uint64_t { keptBlockKeeping = 4096 };

// Smaller blocks come from the allocator's heap (mapLargeBlocksAlone), which reuses their
// pages itself; kept and cut down here, they would only leave its free lists in pieces.
enum : uint64_t { smallestKeptBlock = 1u << 20 };

struct KeptBlocks {
    GrowBuffer blocks[keptBlockSlots];
    uint32_t count;
    uint32_t slots;     // how many may be kept; 0 keeps none
    uint64_t smallest;  // the least capacity kept
    uint64_t charge;    // their capacities and keeping
    uint64_t taken;     // blocks handed out again, for tests
};

KeptBlocks keepingBlocks(uint32_t slots, uint64_t smallest = smallestKeptBlock);

// Takes the buffer's block, if it is worth keeping; when all slots are full, the smallest
// block goes instead. The buffer is left holding what is to be freed, if anything.
void keepBlock(KeptBlocks* kept, GrowBuffer* buffer);

// Hands an empty buffer the smallest kept block that holds n bytes, cut down to exactly n.
// 0 when none holds n (the buffer stays empty), or cutting it down fails (it is freed).
int takeKeptBlock(KeptBlocks* kept, uint64_t n, GrowBuffer* buffer);

// Cuts the largest blocks down, or frees them, until the charge is at most `allowed`.
void shedKeptBlocks(KeptBlocks* kept, uint64_t allowed);

void freeKeptBlocks(KeptBlocks* kept);
