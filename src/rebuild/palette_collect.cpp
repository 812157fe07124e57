// Picks the probe loops of collection for the processor, once (each check is kept in a
// function-local static, which the language initialises exactly once even when threads race
// to it), and collects alpha endpoints through a map of their values.
#include "rebuild/palette_collect.h"

#include <cstring>

const CollectKernels* collectKernels(int set) {
    static const CollectKernels* const sets[collectKernelSetCount] = {plainCollectKernels(), avx2CollectKernels()};
    if (set == collectKernelsBest) {
        for (set = collectKernelSetCount - 1; !sets[set];) set--;
        return sets[set];
    }
    return set >= 0 && set < collectKernelSetCount ? sets[set] : nullptr;
}

enum : uint32_t { alphaEndpointMapWords = 65536 / 64, alphaEndpointMapCount = 4 };

// One bit per value, in four maps that blocks take in turn: a block setting a bit in the
// word the block before it set waits for that store, one in another map does not.
int collectAlphaEndpointsDense(PaletteTable* table, const BlockValues* values, uint64_t totalBlocks,
                               uint32_t limit, uint64_t* scratch) {
    static_assert(denseAlphaEndpointWords == alphaEndpointMapCount * alphaEndpointMapWords, "four maps");
    table->alphaSelectorKeys = 0;
    uint64_t* maps[alphaEndpointMapCount];
    for (uint32_t m = 0; m < alphaEndpointMapCount; m++) maps[m] = scratch + m * alphaEndpointMapWords;
    memset(scratch, 0, denseAlphaEndpointWords * sizeof *scratch);
    const uint8_t* blocks = values->alphaBlocks;
    uint64_t b = 0;
    for (; b + alphaEndpointMapCount <= totalBlocks; b += alphaEndpointMapCount) {
        for (uint32_t m = 0; m < alphaEndpointMapCount; m++) {
            uint32_t v = (uint32_t)blocks[8 * (b + m)] | (uint32_t)blocks[8 * (b + m) + 1] << 8;
            maps[m][v >> 6] |= 1ull << (v & 63);
        }
    }
    for (; b < totalBlocks; b++) {
        uint32_t v = (uint32_t)blocks[8 * b] | (uint32_t)blocks[8 * b + 1] << 8;
        maps[0][v >> 6] |= 1ull << (v & 63);
    }
    uint32_t count = 0;
    for (uint32_t w = 0; w < alphaEndpointMapWords; w++) {
        uint64_t used = maps[0][w] | maps[1][w] | maps[2][w] | maps[3][w];
        for (; used; used &= used - 1) {
            if (count >= limit || count >= maxPaletteEntries) return 0;
            table->values[count++] = 64 * w + (uint32_t)__builtin_ctzll(used);
        }
    }
    table->count = count;
    return 1;
}
