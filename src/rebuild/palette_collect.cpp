// Picks the probe loops of collection for the processor, once (each check is kept in a
// function-local static, which the language initialises exactly once even when threads race
// to it), and collects alpha endpoints through a map of their values.
#include "rebuild/palette_collect.h"

#include <cstring>

#include "common/byte_order.h"

const CollectKernels* collectKernels(int set) {
    static const CollectKernels* const sets[collectKernelSetCount] = {plainCollectKernels(), avx2CollectKernels()};
    if (set == collectKernelsBest) {
        for (set = collectKernelSetCount - 1; !sets[set];) set--;
        return sets[set];
    }
    return set >= 0 && set < collectKernelSetCount ? sets[set] : nullptr;
}

enum : uint32_t { alphaEndpointMapWords = 65536 / 64, alphaEndpointMapCount = 4 };

// The values of word w of a map of used values, set bits of used, as the next entries from
// *count on; 0 when they would pass limit.
static int takeUsedValues(PaletteTable* table, uint32_t* count, uint32_t w, uint64_t used, uint32_t limit) {
    for (; used; used &= used - 1) {
        if (*count >= limit || *count >= maxPaletteEntries) return 0;
        table->values[(*count)++] = 64 * w + (uint32_t)__builtin_ctzll(used);
    }
    return 1;
}

// One bit per value, in four maps that blocks take in turn: a block setting a bit in the
// word the block before it set waits for that store, one in another map does not.
static int collectAlphaEndpointBits(PaletteTable* table, const uint8_t* blocks, uint64_t totalBlocks,
                                    uint32_t limit, uint64_t* scratch) {
    uint64_t* maps[alphaEndpointMapCount];
    for (uint32_t m = 0; m < alphaEndpointMapCount; m++) maps[m] = scratch + m * alphaEndpointMapWords;
    memset(scratch, 0, alphaEndpointMapCount * alphaEndpointMapWords * sizeof *scratch);
    uint64_t b = 0;
    for (; b + alphaEndpointMapCount <= totalBlocks; b += alphaEndpointMapCount) {
        for (uint32_t m = 0; m < alphaEndpointMapCount; m++) {
            uint32_t v = loadLE16(blocks + 8 * (b + m));
            maps[m][v >> 6] |= 1ull << (v & 63);
        }
    }
    for (; b < totalBlocks; b++) {
        uint32_t v = loadLE16(blocks + 8 * b);
        maps[0][v >> 6] |= 1ull << (v & 63);
    }
    uint32_t count = 0;
    for (uint32_t w = 0; w < alphaEndpointMapWords; w++) {
        uint64_t used = maps[0][w] | maps[1][w] | maps[2][w] | maps[3][w];
        if (!takeUsedValues(table, &count, w, used, limit)) return 0;
    }
    table->count = count;
    return 1;
}

// One byte per value, which a block sets with a store alone, where a bit takes a read as
// well; the bytes are then packed eight to a byte of bits, in order, and the bits read off.
// Clearing and packing the 64 KiB costs more than the bits' reads below some 8K blocks.
enum : uint64_t { alphaEndpointByteBlocks = 8192 };

static int collectAlphaEndpointBytes(PaletteTable* table, const uint8_t* blocks, uint64_t totalBlocks,
                                     uint32_t limit, uint64_t* scratch) {
    uint8_t* seen = reinterpret_cast<uint8_t*>(scratch);
    memset(seen, 0, 65536);
    for (uint64_t b = 0; b < totalBlocks; b++) seen[loadLE16(blocks + 8 * b)] = 1;
    uint32_t count = 0;
    for (uint32_t w = 0; w < alphaEndpointMapWords; w++) {
        // Bit i of byte j: byte 8j + i of the 64 was set (each byte is 0 or 1).
        uint64_t used = 0;
        for (uint32_t j = 0; j < 8; j++)
            used |= ((loadLE64(seen + 64 * w + 8 * j) * 0x0102040810204080ull) >> 56) << (8 * j);
        if (!takeUsedValues(table, &count, w, used, limit)) return 0;
    }
    table->count = count;
    return 1;
}

int collectAlphaEndpointsDense(PaletteTable* table, const BlockValues* values, uint64_t totalBlocks,
                               uint32_t limit, uint64_t* scratch) {
    static_assert(denseAlphaEndpointWords * sizeof *scratch >= 65536, "a byte per value");
    static_assert(denseAlphaEndpointWords >= alphaEndpointMapCount * alphaEndpointMapWords, "four maps");
    table->alphaSelectorKeys = 0;
    return totalBlocks >= alphaEndpointByteBlocks
               ? collectAlphaEndpointBytes(table, values->alphaBlocks, totalBlocks, limit, scratch)
               : collectAlphaEndpointBits(table, values->alphaBlocks, totalBlocks, limit, scratch);
}
