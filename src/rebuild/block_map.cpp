// DXT1 block reference map: walks every block in level coding order and gives each one
// the color endpoints of an earlier block, or the next endpoint literal, as its reuse
// code in the chunk bytes says.
#include "rebuild/block_map.h"

#include <cstring>

static inline void storeLE32(uint8_t* bytes, uint32_t value) {
    bytes[0] = (uint8_t)value;
    bytes[1] = (uint8_t)(value >> 8);
    bytes[2] = (uint8_t)(value >> 16);
    bytes[3] = (uint8_t)(value >> 24);
}

int codeBlockMap(const CrnLayout* layout, ByteCursor* chunkBytes, ByteCursor* literals,
                 uint8_t* endpoints) {
    uint32_t rowValues[maxBlocksAcross];
    uint8_t pendingCodes[maxBlocksAcross] = {};
    uint64_t block = 0;

    for (uint32_t level = 0; level < layout->levelCount; level++) {
        LevelGeometry g = levelGeometry(layout, level);
        if (g.blocksX > maxBlocksAcross || g.blockCount > layout->totalBlocks - block) return 0;
        const uint8_t* chunks = takeBytes(chunkBytes, g.blockCount / 4);
        if (!chunks) return 0;

        memset(rowValues, 0, g.blocksX * sizeof rowValues[0]);
        uint32_t previous = 0;
        uint32_t chunkPending = 0;
        uint64_t chunk = 0;
        for (uint32_t face = 0; face < layout->faceCount; face++) {
            for (uint32_t row = 0; row < g.blocksY; row++) {
                for (uint32_t column = 0; column < g.blocksX; column++) {
                    uint32_t code;
                    if (row & 1) {
                        code = pendingCodes[column];
                    } else if (!(column & 1)) {
                        uint32_t symbol = chunks[chunk++];
                        pendingCodes[column] = (uint8_t)((symbol >> 2) & 3);
                        chunkPending = symbol >> 4;
                        code = symbol & 3;
                    } else {
                        code = chunkPending & 3;
                        pendingCodes[column] = (uint8_t)((chunkPending >> 2) & 3);
                        chunkPending = 0;
                    }

                    uint32_t value;
                    if (code == 0 || (code == 1 && face == 0 && row == 0 && column == 0)) {
                        // A literal that cannot be read leaves 0; the call fails at the end.
                        value = (uint32_t)readUIntLE(literals, 4);
                    } else if (code == 1) {
                        value = previous;
                    } else {
                        if (face == 0 && row == 0) return 0;
                        value = rowValues[column];
                    }

                    storeLE32(endpoints + 4 * block, value);
                    rowValues[column] = value;
                    previous = value;
                    block++;
                }
            }
        }
    }
    return block == layout->totalBlocks && !literals->error;
}

// Per chunk symbol: how many of its four reuse codes are 0 (each reads a literal), and how
// many of its two lower ones are.
struct ChunkLiteralCounts {
    uint8_t all[256];
    uint8_t lower[256];
};

static constexpr ChunkLiteralCounts makeChunkLiteralCounts() {
    ChunkLiteralCounts counts = {};
    for (uint32_t s = 0; s < 256; s++) {
        for (uint32_t field = 0; field < 4; field++) {
            uint32_t zero = ((s >> (2 * field)) & 3) == 0;
            counts.all[s] = (uint8_t)(counts.all[s] + zero);
            if (field == 1 || field == 3) counts.lower[s] = (uint8_t)(counts.lower[s] + zero);
        }
    }
    return counts;
}

static constexpr ChunkLiteralCounts chunkLiterals = makeChunkLiteralCounts();

int countEndpointLiterals(const CrnLayout* layout, ByteCursor* chunkBytes, uint64_t* literals) {
    uint64_t count = 0, block = 0;
    int ok = 1;
    for (uint32_t level = 0; level < layout->levelCount && ok; level++) {
        LevelGeometry g = levelGeometry(layout, level);
        const uint8_t* chunks = nullptr;
        if (g.blocksX > maxBlocksAcross || g.blockCount > layout->totalBlocks - block ||
            !(chunks = takeBytes(chunkBytes, g.blockCount / 4))) {
            ok = 0;
            break;
        }
        // The first block reads a literal for code 1 too. The upper blocks of the first row
        // have no block above: the walk stops at the first that asks for one.
        count += (chunks[0] & 3) == 1;
        uint32_t rowChunks = g.blocksX / 2;
        for (uint32_t m = 0; m < rowChunks; m++) {
            uint32_t left = chunks[m] & 3, right = (chunks[m] >> 4) & 3;
            if (left >= 2) {
                ok = 0;
                break;
            }
            count += left == 0;
            if (right >= 2) {
                ok = 0;
                break;
            }
            count += right == 0;
        }
        if (!ok) break;
        for (uint32_t m = 0; m < rowChunks; m++) count += chunkLiterals.lower[chunks[m]];
        for (uint64_t m = rowChunks; m < g.blockCount / 4; m++) count += chunkLiterals.all[chunks[m]];
        block += g.blockCount;
    }
    *literals = count;
    return ok && block == layout->totalBlocks;
}
