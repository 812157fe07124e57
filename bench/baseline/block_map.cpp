// DXT1 block reference map: walks every block in level coding order and gives each one
// the color endpoints of an earlier block, or the next endpoint literal, as its reuse
// code in the chunk bytes says.
#include "block_map.h"

#include <cstring>

namespace baseline {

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

}  // namespace baseline
