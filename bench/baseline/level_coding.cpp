// Re-emits the bitstream of one mip level: per chunk its symbol, per block with new
// endpoints the index differences, per block its selector indices, all with the file's
// own Huffman codes. Palette indices come from value lookups in the restored palettes.
#include "level_coding.h"

#include <cstring>

#include "huffman.h"
#include "crn/static_tables.h"
#include "palette_coding.h"

namespace baseline {

// Built byte by byte, so the result does not depend on the machine's byte order or on the
// alignment of the pointer.
static inline uint32_t loadLE32(const uint8_t* bytes) {
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
           (uint32_t)bytes[3] << 24;
}

// Six bytes fill bits 0 to 47 and leave the top 16 zero. This fits the selector part of an 8-byte
// alpha block, which follows its two endpoint bytes.
static inline uint64_t loadLE48(const uint8_t* bytes) {
    uint64_t value = 0;
    for (unsigned i = 0; i < 6; i++) value |= (uint64_t)bytes[i] << (8 * i);
    return value;
}

// Equal color endpoints and equal alpha endpoints.
static inline int sameEndpoints(const uint8_t* alphaBlocks, const uint8_t* colorEndpoints,
                                uint64_t a, uint64_t b) {
    return memcmp(colorEndpoints + 4 * a, colorEndpoints + 4 * b, 4) == 0 &&
           memcmp(alphaBlocks + 8 * a, alphaBlocks + 8 * b, 2) == 0;
}

// Gives the reuse code that the block at (x, y) of a face could carry: 1 when its endpoints equal
// those of the left neighbour, 2 when they equal the one above, 0 otherwise. Left is tested first,
// so a block equal to both gets 1. The tests on x and y keep the comparison inside the face.
static inline uint32_t predictedCode(const uint8_t* alphaBlocks, const uint8_t* colorEndpoints,
                                     uint64_t faceFirst, uint32_t x, uint32_t y, uint32_t blocksX) {
    uint64_t block = faceFirst + (uint64_t)y * blocksX + x;
    if (x > 0 && sameEndpoints(alphaBlocks, colorEndpoints, block, block - 1)) return 1;
    if (y > 0 && sameEndpoints(alphaBlocks, colorEndpoints, block, block - blocksX)) return 2;
    return 0;
}

// Packs the predicted codes of a 2x2 chunk, two bits each, in the order top left, bottom left, top
// right, bottom right. Codes 1, 2, 0, 1 give 1 + 8 + 0 + 64 = 73. Column + 1 and row + 1 must lie
// inside the face, and the endpoints of all four blocks must already be restored, as the lower row
// is read too.
uint32_t predictChunkSymbol(const uint8_t* alphaBlocks, const uint8_t* colorEndpoints,
                            uint64_t faceFirstBlock, uint32_t column, uint32_t row,
                            uint32_t blocksX) {
    uint32_t topLeft = predictedCode(alphaBlocks, colorEndpoints, faceFirstBlock, column, row, blocksX);
    uint32_t bottomLeft =
        predictedCode(alphaBlocks, colorEndpoints, faceFirstBlock, column, row + 1, blocksX);
    uint32_t topRight =
        predictedCode(alphaBlocks, colorEndpoints, faceFirstBlock, column + 1, row, blocksX);
    uint32_t bottomRight =
        predictedCode(alphaBlocks, colorEndpoints, faceFirstBlock, column + 1, row + 1, blocksX);
    return topLeft | bottomLeft << 2 | topRight << 4 | bottomRight << 6;
}

// Returns 1 once every block of the level is written, 0 at the first mismatch or error, when bits
// may already hold part of the level. The values of the whole level must be in place beforehand,
// because the DXT5 chunk prediction looks one row ahead of the block being coded.
int codeLevelData(DecodeWorkspace* workspace, const CrnLayout* layout, uint32_t level,
                  BitBuffer* bits, uint64_t firstBlock, const BlockValues* values,
                  ByteCursor* ordinals, StreamSet* streams) {
    LevelGeometry g = levelGeometry(layout, level);
    if (g.blocksX > maxBlocksAcross) return 0;
    int dxt5 = layout->format == crnFormatDxt5;
    ByteCursor* chunkCursor = dxt5 ? ordinals : &streams->streams[streamChunkBytesOrAlpha];
    // One byte covers a chunk of 2x2 blocks, over all faces of the level. For DXT5 these bytes are
    // taken from the ordinals cursor before any duplicate ordinal is read from it, so this call
    // has to stay ahead of the block loop.
    const uint8_t* chunks = takeBytes(chunkCursor, g.blockCount / 4);
    if (!chunks) return 0;

    ColumnState columns[maxBlocksAcross];
    memset(columns, 0, g.blocksX * sizeof columns[0]);
    const HuffmanTable* tables = workspace->huffmanTables;
    const PaletteTable* colorEndpoints = &workspace->paletteTables[paletteColorEndpoints];
    const PaletteTable* colorSelectors = &workspace->paletteTables[paletteColorSelectors];
    const PaletteTable* alphaEndpoints = &workspace->paletteTables[paletteAlphaEndpoints];
    const PaletteTable* alphaSelectors = &workspace->paletteTables[paletteAlphaSelectors];
    uint32_t colorCount = colorEndpoints->count;
    uint32_t alphaCount = alphaEndpoints->count;

    // The current color and alpha indices start at 0 for each level and carry on across rows and
    // faces, since each coded difference is relative to the last index used.
    uint32_t u = 0, a = 0;
    uint32_t chunkPending = 0;
    uint64_t chunk = 0;
    uint64_t faceBlocks = (uint64_t)g.blocksX * g.blocksY;
    for (uint32_t face = 0; face < layout->faceCount; face++) {
        uint64_t faceFirst = firstBlock + face * faceBlocks;
        for (uint32_t row = 0; row < g.blocksY; row++) {
            for (uint32_t column = 0; column < g.blocksX; column++) {
                uint64_t block = faceFirst + (uint64_t)row * g.blocksX + column;
                ColumnState* state = &columns[column];

                uint32_t code;
                // Blocks of an odd row have no symbol of their own: their code was set aside in
                // the column state while the row above was coded.
                if (row & 1) {
                    code = state->pendingCode;
                } else if (!(column & 1)) {
                    uint32_t symbol = chunks[chunk++];
                    // The DXT5 byte holds the symbol XORed with its prediction, so 0 means the
                    // prediction was exact: a byte of 0 with prediction 73 gives symbol 73. The
                    // XOR must come before encoding, as the file's bitstream carries the plain
                    // symbol.
                    if (dxt5)
                        symbol ^= predictChunkSymbol(values->alphaBlocks, values->colorEndpoints,
                                                     faceFirst, column, row, g.blocksX);
                    encodeSymbol(bits, &tables[tableChunk], symbol);
                    // Bits 2 and 3 belong to the block below this one. The upper four bits wait in
                    // chunkPending for the right-hand column, which is visited next.
                    state->pendingCode = (uint8_t)((symbol >> 2) & 3);
                    chunkPending = symbol >> 4;
                    code = symbol & 3;
                } else {
                    code = chunkPending & 3;
                    state->pendingCode = (uint8_t)((chunkPending >> 2) & 3);
                    chunkPending >>= 4;
                }

                uint32_t colorValue = loadLE32(values->colorEndpoints + 4 * block);
                uint32_t alphaValue = 0;
                if (dxt5)
                    alphaValue = (uint32_t)values->alphaBlocks[8 * block] |
                                 (uint32_t)values->alphaBlocks[8 * block + 1] << 8;
                if (code == 0) {
                    uint32_t ci = findPaletteIndex(colorEndpoints, colorValue, ordinals);
                    // A value missing from the palette comes back as the count. The test also
                    // stops an empty palette here, before the remainder below would divide by
                    // zero.
                    if (ci >= colorCount) return 0;
                    // The difference wraps around the palette and adding the count first keeps it
                    // from going negative. With 100 entries, current index 90 and new index 5 it
                    // is (100 - 90 + 5) % 100 = 15, and 90 + 15 leads back to 5.
                    encodeSymbol(bits, &tables[tableColorEndpointDelta], (colorCount - u + ci) % colorCount);
                    if (dxt5) {
                        uint32_t ai = findPaletteIndex(alphaEndpoints, alphaValue, ordinals);
                        if (ai >= alphaCount) return 0;
                        encodeSymbol(bits, &tables[tableAlphaEndpointDelta],
                                     (alphaCount - a + ai) % alphaCount);
                        a = ai;
                    }
                    u = ci;
                    // Kept per column so that a block in the next row can reuse these indices with
                    // code 2.
                    state->colorIndex = (uint16_t)u;
                    state->alphaIndex = (uint16_t)a;
                } else {
                    // Code 1 keeps the current indices, which in the first column are those of the
                    // previous row's last block. They are still stored for the column, because the
                    // block below may refer to them.
                    if (code == 1) {
                        state->colorIndex = (uint16_t)u;
                        state->alphaIndex = (uint16_t)a;
                    } else {
                        // Codes 2 and 3 both take the indices last stored for this column. The
                        // very first row has none, while row 0 of a later face takes them from the
                        // last row of the face before.
                        if (row == 0 && face == 0) return 0;
                        u = state->colorIndex;
                        a = state->alphaIndex;
                    }
                    // The CRN reader takes the entry at the current index; it must be the
                    // block's own endpoints.
                    if (colorEndpoints->values[u] != colorValue) return 0;
                    if (dxt5 && alphaEndpoints->values[a] != alphaValue) return 0;
                }

                uint32_t selectors = selectorsToLinear(loadLE32(values->colorSelectors + 4 * block));
                encodeSymbol(bits, &tables[tableColorSelector],
                             findPaletteIndex(colorSelectors, selectors, ordinals));
                if (dxt5) {
                    // The lookups of a block share one ordinals cursor, in the order color
                    // endpoints, alpha endpoints, color selectors, alpha selectors. Changing that
                    // order would hand a duplicate's ordinal to the wrong palette.
                    uint64_t alphaSelectorsValue =
                        alphaSelectorsToLinear(loadLE48(values->alphaBlocks + 8 * block + 2));
                    encodeSymbol(bits, &tables[tableAlphaSelector],
                                 findPaletteIndex(alphaSelectors, alphaSelectorsValue, ordinals));
                }
                // One test per block is enough for all symbols written and ordinals read above, as
                // the bit buffer's error stays set once raised.
                if (bits->error || ordinals->error) return 0;
            }
        }
    }
    return 1;
}

}  // namespace baseline
