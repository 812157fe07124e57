// The reference level coder: block after block in coding order, each value looked up in
// its palette where it is coded, each endpoint reuse checked against the palette entry,
// each symbol written through encodeSymbol. Slow and plain; the fast coder must match it
// bit for bit, ordinal for ordinal, failure for failure.
#include "rebuild/level_coding.h"

#include <cstring>

#include "bits/huffman.h"

// The level's blocks are walked face by face, row by row, with u and a holding the endpoint
// indices of the block coded last and columns those last used in each column. Neither is reset
// between rows or faces. A 0 may come back after symbols have already been written to bits and
// ordinals consumed.
int codeLevelDataPlain(DecodeWorkspace* workspace, const CrnLayout* layout, uint32_t level,
                       BitBuffer* bits, uint64_t firstBlock, const BlockValues* values,
                       ByteCursor* ordinals, StreamSet* streams) {
    LevelGeometry g = levelGeometry(layout, level);
    if (g.blocksX > maxBlocksAcross) return 0;
    bool dxt5 = layout->format == crnFormatDxt5;
    ByteCursor* chunkCursor = dxt5 ? ordinals : &streams->streams[streamChunkBytesOrAlpha];
    // One byte per chunk of 2x2 blocks. For DXT5 they are taken from ordinals in one piece, so the
    // palette lookups below read on from behind them.
    const uint8_t* chunks = takeBytes(chunkCursor, g.blockCount / 4);
    if (!chunks) return 0;

    const HuffmanTable* tables = workspace->huffmanTables;
    const PaletteTable* palettes = workspace->paletteTables;
    ColumnState columns[maxBlocksAcross];
    memset(columns, 0, sizeof columns);
    uint32_t u = 0, a = 0, pending = 0;
    uint64_t chunk = 0;
    for (uint32_t face = 0; face < layout->faceCount; face++) {
        uint64_t faceFirst = firstBlock + (uint64_t)face * g.blocksX * g.blocksY;
        for (uint32_t row = 0; row < g.blocksY; row++) {
            for (uint32_t column = 0; column < g.blocksX; column++) {
                uint64_t block = faceFirst + (uint64_t)row * g.blocksX + column;
                ColumnState* state = &columns[column];
                uint32_t code;
                if (row & 1) {
                    code = state->pendingCode;
                } else if (!(column & 1)) {
                    uint32_t symbol = chunks[chunk++];
                    // A DXT5 byte holds the difference from the predicted symbol, so a byte of 0
                    // means the prediction stands.
                    if (dxt5)
                        symbol ^= predictChunkSymbol(values->alphaBlocks, values->colorEndpoints, faceFirst, column,
                                                     row, g.blocksX);
                    encodeSymbol(bits, &tables[tableChunk], symbol);
                    // The symbol holds four 2-bit codes: top left, bottom left, top right, bottom
                    // right from the low bits up. For 0x92 this block gets 2, the one below it 0,
                    // and pending becomes 9, from which the next column takes 1 for itself and 2
                    // for the block below it.
                    state->pendingCode = (uint8_t)((symbol >> 2) & 3);
                    pending = symbol >> 4;
                    code = symbol & 3;
                } else {
                    code = pending & 3;
                    state->pendingCode = (uint8_t)((pending >> 2) & 3);
                    pending >>= 4;
                }

                const PaletteTable* colors = &palettes[paletteColorEndpoints];
                const PaletteTable* alphas = &palettes[paletteAlphaEndpoints];
                uint64_t color = blockValueOfKind(values, paletteColorEndpoints, block);
                uint64_t alpha = dxt5 ? blockValueOfKind(values, paletteAlphaEndpoints, block) : 0;
                if (code == 0) {
                    uint32_t ci = findPaletteIndex(colors, color, ordinals);
                    // This also keeps an empty palette from reaching the modulo below.
                    if (ci >= colors->count) return 0;
                    // Adding the count before the index keeps the unsigned difference from
                    // wrapping: with 10 entries, u = 7 and ci = 2 give 5.
                    encodeSymbol(bits, &tables[tableColorEndpointDelta], (colors->count - u + ci) % colors->count);
                    if (dxt5) {
                        uint32_t ai = findPaletteIndex(alphas, alpha, ordinals);
                        if (ai >= alphas->count) return 0;
                        encodeSymbol(bits, &tables[tableAlphaEndpointDelta], (alphas->count - a + ai) % alphas->count);
                        a = ai;
                    }
                    u = ci;
                    state->colorIndex = (uint16_t)u;
                    state->alphaIndex = (uint16_t)a;
                } else {
                    // Code 1 repeats the block before in coding order, which in column 0 is the
                    // last block of the row above.
                    if (code == 1) {
                        state->colorIndex = (uint16_t)u;
                        state->alphaIndex = (uint16_t)a;
                    } else {
                        // Only the first row of the level has nothing above it. In row 0 of a
                        // later face, code 2 takes the indices left by the last row of the face
                        // before.
                        if (row == 0 && face == 0) return 0;
                        u = state->colorIndex;
                        a = state->alphaIndex;
                    }
                    // A reuse code writes no index, so the entry it stands for must hold exactly
                    // this block's endpoints.
                    if (colors->values[u] != color) return 0;
                    if (dxt5 && alphas->values[a] != alpha) return 0;
                }

                encodeSymbol(bits, &tables[tableColorSelector],
                             findPaletteIndex(&palettes[paletteColorSelectors],
                                              blockValueOfKind(values, paletteColorSelectors, block), ordinals));
                if (dxt5)
                    encodeSymbol(bits, &tables[tableAlphaSelector],
                                 findPaletteIndex(&palettes[paletteAlphaSelectors],
                                                  blockValueOfKind(values, paletteAlphaSelectors, block), ordinals));
                if (bits->error || ordinals->error) return 0;
            }
        }
    }
    return 1;
}
