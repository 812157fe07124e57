// Re-emits the bitstream of one mip level: per chunk its symbol, per block with new
// endpoints the index differences, per block its selector indices, all with the file's
// own Huffman codes. Palette indices come from value lookups in the restored palettes.
#include "rebuild/level_coding.h"

#include <cstring>

#include "bits/huffman.h"
#include "crn/static_tables.h"


// The endpoints of a block as one key: color endpoints, alpha endpoints (DXT5) above them.
static inline uint64_t endpointKey(const uint8_t* alphaBlocks, const uint8_t* colorEndpoints,
                                   uint64_t block) {
    return loadLE32(colorEndpoints + 4 * block) | (uint64_t)loadLE16(alphaBlocks + 8 * block) << 32;
}

static inline uint32_t predictedCode(const uint8_t* alphaBlocks, const uint8_t* colorEndpoints,
                                     uint64_t faceFirst, uint32_t x, uint32_t y, uint32_t blocksX) {
    uint64_t block = faceFirst + (uint64_t)y * blocksX + x;
    uint64_t key = endpointKey(alphaBlocks, colorEndpoints, block);
    if (x > 0 && key == endpointKey(alphaBlocks, colorEndpoints, block - 1)) return 1;
    if (y > 0 && key == endpointKey(alphaBlocks, colorEndpoints, block - blocksX)) return 2;
    return 0;
}

static uint32_t predictChunk(const uint8_t* alphaBlocks, const uint8_t* colorEndpoints,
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

uint32_t predictChunkSymbol(const uint8_t* alphaBlocks, const uint8_t* colorEndpoints,
                            uint64_t faceFirstBlock, uint32_t column, uint32_t row,
                            uint32_t blocksX) {
    return predictChunk(alphaBlocks, colorEndpoints, faceFirstBlock, column, row, blocksX);
}

void predictChunkRow(const uint8_t* alphaBlocks, const uint8_t* colorEndpoints, uint64_t faceFirstBlock,
                     uint32_t row, uint32_t blocksX, uint8_t* predictions) {
    uint64_t top = faceFirstBlock + (uint64_t)row * blocksX;
    uint64_t bottom = top + blocksX;
    // Each chunk's left neighbours are the right column of the chunk before it, and the
    // blocks above its lower row are its upper row: six keys a chunk instead of twelve.
    uint64_t leftTop = 0, leftBottom = 0;
    for (uint32_t column = 0; column < blocksX; column += 2) {
        uint64_t topLeft = endpointKey(alphaBlocks, colorEndpoints, top + column);
        uint64_t topRight = endpointKey(alphaBlocks, colorEndpoints, top + column + 1);
        uint64_t bottomLeft = endpointKey(alphaBlocks, colorEndpoints, bottom + column);
        uint64_t bottomRight = endpointKey(alphaBlocks, colorEndpoints, bottom + column + 1);
        bool aboveLeft = false, aboveRight = false;
        if (row > 0) {
            aboveLeft = topLeft == endpointKey(alphaBlocks, colorEndpoints, top + column - blocksX);
            aboveRight = topRight == endpointKey(alphaBlocks, colorEndpoints, top + column + 1 - blocksX);
        }
        bool hasLeft = column > 0;
        uint32_t codeTopLeft = hasLeft && topLeft == leftTop ? 1 : aboveLeft ? 2 : 0;
        uint32_t codeTopRight = topRight == topLeft ? 1 : aboveRight ? 2 : 0;
        uint32_t codeBottomLeft = hasLeft && bottomLeft == leftBottom ? 1 : bottomLeft == topLeft ? 2 : 0;
        uint32_t codeBottomRight = bottomRight == bottomLeft ? 1 : bottomRight == topRight ? 2 : 0;
        predictions[column / 2] =
            (uint8_t)(codeTopLeft | codeBottomLeft << 2 | codeTopRight << 4 | codeBottomRight << 6);
        leftTop = topRight;
        leftBottom = bottomRight;
    }
}

PredictChunkRowFn* bestPredictChunkRow() {
    // A function-local static: initialised exactly once even when threads race to it.
    static PredictChunkRowFn* const best = avx512PredictChunkRow() ? avx512PredictChunkRow() : predictChunkRow;
    return best;
}

// The values of the blocks rowsAhead rows down are fetched as a row is coded.
// The most one block writes: a chunk symbol, two endpoint differences, two selector indices.
enum : uint32_t { rowsAhead = 2, maxBlockSymbols = 5 };

// With alpha selector keys, the alpha selectors are looked up as the block stores them.
template <bool dxt5, bool alphaKeys>
static inline void loadKeyGroupAt(const BlockValues* values, const PaletteTable* palettes, uint64_t first,
                                  uint32_t count, KeyRing* ring, uint32_t at) {
    int kinds = dxt5 ? 4 : 2;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t block = first + i;
        ring->values[paletteColorEndpoints][at + i] = blockValueOfKind(values, paletteColorEndpoints, block);
        ring->values[paletteColorSelectors][at + i] = blockValueOfKind(values, paletteColorSelectors, block);
        if (dxt5) {
            // Both alpha values from one load of the block's eight alpha bytes.
            uint64_t alpha = loadLE64(values->alphaBlocks + 8 * block);
            ring->values[paletteAlphaEndpoints][at + i] = alpha & 0xFFFF;
            ring->values[paletteAlphaSelectors][at + i] = alphaKeys ? alpha >> 16 : linearAlphaSelectors(alpha >> 16);
        }
        for (int kind = 0; kind < kinds; kind++) {
            const PaletteTable* table = &palettes[kind];
            ring->slots[kind][at + i] = firstPaletteSlot(table, ring->values[kind][at + i]);
        }
    }
}

void loadKeyedGroup(const BlockValues* values, const PaletteTable* palettes, uint64_t first, uint32_t count,
                    KeyRing* ring, uint32_t at) {
    loadKeyGroupAt<true, true>(values, palettes, first, count, ring, at);
}

LoadKeyGroupFn* bestLoadKeyedGroup() {
    // A function-local static: initialised exactly once even when threads race to it.
    static LoadKeyGroupFn* const best = avx512LoadKeyedGroup() ? avx512LoadKeyedGroup() : loadKeyedGroup;
    return best;
}

// The walk over the blocks is that of crn/crn_walk.h, which the compressor and the
// test-file writer share, written out here: beside each column's indices it keeps their
// endpoints as a key, so that a reused index is checked against the block without reading
// the palette again, and the chunk symbol is encoded where it is taken. The shared walk
// keeps indices only, which is all that readers and writers of CRN files need.
// Kept apart per format and key form, so that their tests fold away.
template <bool dxt5, bool alphaKeys>
static int codeLevelBlocks(DecodeWorkspace* workspace, LevelGeometry g, BitBuffer* levelBits,
                           uint64_t firstBlock, const uint8_t* levelChunks, const BlockValues* blockValues,
                           ByteCursor* ordinals, uint32_t firstRow, uint32_t endRow, LevelRowState* state) {
    // A copy of the pointers that no store of the loop can be taken to change, so that they
    // stay in registers rather than being read again after every store of a byte.
    const BlockValues valuesCopy = *blockValues;
    const BlockValues* values = &valuesCopy;
    BitSink sink = beginBitSink(levelBits);
    ColumnState* columns = state->columns;
    const HuffmanTable* tables = workspace->huffmanTables;
    const PaletteTable* palettes = workspace->paletteTables;
    const PaletteTable* colorEndpoints = &palettes[paletteColorEndpoints];
    const PaletteTable* alphaEndpoints = &palettes[paletteAlphaEndpoints];
    uint32_t colorCount = colorEndpoints->count;
    uint32_t alphaCount = alphaEndpoints->count;

    // The endpoints of the entries at the current indices, and of those recorded per
    // column, as keys like a block's own, so that a reused index is checked without
    // reading the palette again.
    auto entryKey = [&](uint32_t colorIndex, uint32_t alphaIndex) {
        uint64_t key = colorEndpoints->values[colorIndex];
        if (dxt5) key |= alphaEndpoints->values[alphaIndex] << 32;
        return key;
    };
    uint64_t current = entryKey(state->colorIndex, state->alphaIndex);
    uint64_t columnEndpoints[maxBlocksAcross];
    for (uint32_t c = 0; c < g.blocksX; c++) columnEndpoints[c] = entryKey(columns[c].colorIndex, columns[c].alphaIndex);

    uint8_t predictions[maxBlocksAcross / 2];   // DXT5: of the chunks of the current row pair
    PredictChunkRowFn* predictRow = dxt5 ? bestPredictChunkRow() : nullptr;
    uint64_t firstOfRows = (uint64_t)firstRow * g.blocksX;
    uint64_t levelBlocks = (uint64_t)endRow * g.blocksX;   // the end of the rows coded
    // The ring holds the keys of the group of blocks being coded and of the group after it,
    // which the first block of a group loads. Block q is at (q - firstOfRows) % keyRingSize.
    // Slots past the last block stay those of earlier blocks, or 0: fetched, they still name a
    // slot of the palette.
    KeyRing ring = {};
    LoadKeyGroupFn* loadKeyed = dxt5 && alphaKeys ? bestLoadKeyedGroup() : nullptr;
    auto loadGroup = [&](uint64_t q) QVTX_INLINE {
        uint64_t left = levelBlocks - q;
        uint32_t count = left < keyGroupSize ? (uint32_t)left : keyGroupSize;
        uint32_t at = (uint32_t)(q - firstOfRows) & (keyRingSize - 1);
        if (dxt5 && alphaKeys)
            loadKeyed(values, palettes, firstBlock + q, count, &ring, at);
        else
            loadKeyGroupAt<dxt5, alphaKeys>(values, palettes, firstBlock + q, count, &ring, at);
    };
    if (firstOfRows < levelBlocks) loadGroup(firstOfRows);

    uint32_t u = state->colorIndex, a = state->alphaIndex;
    // A row pair holds blocksX / 2 chunks.
    const uint8_t* chunks = levelChunks + (uint64_t)(firstRow / 2) * (g.blocksX / 2);
    uint64_t q = firstOfRows;   // the block's number within the level
    uint64_t faceBlocks = (uint64_t)g.blocksX * g.blocksY;
    bool aboveAllowed = false;   // whether the row has one above it in its face
    const HuffmanTable* chunkTable = &tables[tableChunk];

    // Codes block q, in `column` with reuse code `code`, into out (a list of words, or the
    // sink word by word near the region's end). An ordinal that cannot be read is found at
    // the end of the row: a failed read sets the cursor's error, and later lookups read
    // nothing more.
    auto codeBlock = [&](auto& out, uint32_t column, uint32_t code) QVTX_INLINE -> int {
        auto put = [&](const HuffmanTable* table, uint32_t symbol) QVTX_INLINE {
            out.put(zeroCodeWordOf(table, symbol));
        };
        uint32_t at = (uint32_t)(q - firstOfRows) & (keyRingSize - 1);
        if (!(at & (keyGroupSize - 1)) && q + keyGroupSize < levelBlocks) loadGroup(q + keyGroupSize);
        // The slots of the block a group ahead, long stored, so that reading them waits for
        // nothing.
        uint32_t ahead = (at + keyGroupSize) & (keyRingSize - 1);
        for (int kind = 0; kind < (dxt5 ? 4 : 2); kind++)
            __builtin_prefetch(&palettes[kind].slots[ring.slots[kind][ahead]]);
        auto lookUp = [&](int kind) QVTX_INLINE {
            return findPaletteIndexFrom(&palettes[kind], ring.values[kind][at], ring.slots[kind][at], ordinals);
        };
        ColumnState* state = &columns[column];
        q++;

        uint64_t endpoints = ring.values[paletteColorEndpoints][at];
        if (dxt5) endpoints |= ring.values[paletteAlphaEndpoints][at] << 32;
        if (code == 0) {
            uint32_t ci = lookUp(paletteColorEndpoints);
            if (ci >= colorCount) return 0;
            put(&tables[tableColorEndpointDelta], indexDifference(ci, u, colorCount));
            if (dxt5) {
                uint32_t ai = lookUp(paletteAlphaEndpoints);
                if (ai >= alphaCount) return 0;
                put(&tables[tableAlphaEndpointDelta], indexDifference(ai, a, alphaCount));
                a = ai;
            }
            u = ci;
            current = endpoints;   // the entries found hold the block's values
            state->colorIndex = (uint16_t)u;
            state->alphaIndex = (uint16_t)a;
            columnEndpoints[column] = current;
        } else {
            if (code == 1) {
                state->colorIndex = (uint16_t)u;
                state->alphaIndex = (uint16_t)a;
                columnEndpoints[column] = current;
            } else {
                if (!aboveAllowed) return 0;
                u = state->colorIndex;
                a = state->alphaIndex;
                current = columnEndpoints[column];
            }
            // The CRN reader takes the entries at the current indices; they must
            // hold the block's own endpoints.
            if (current != endpoints) return 0;
        }
        put(&tables[tableColorSelector], lookUp(paletteColorSelectors));
        if (dxt5) put(&tables[tableAlphaSelector], lookUp(paletteAlphaSelectors));
        return 1;
    };
    // Even rows take a chunk symbol per column pair: the reuse codes of its two blocks and
    // of the two below them, which the odd row after takes from the columns.
    uint32_t row = 0;
    uint64_t faceFirst = firstBlock;
    auto codeRow = [&](auto& out) QVTX_INLINE -> int {
        if (row & 1) {
            for (uint32_t column = 0; column < g.blocksX; column++) {
                if (!codeBlock(out, column, columns[column].pendingCode)) return 0;
                out.flushIfFull();
            }
        } else {
            if (dxt5) predictRow(values->alphaBlocks, values->colorEndpoints, faceFirst, row, g.blocksX, predictions);
            for (uint32_t column = 0; column < g.blocksX; column += 2) {
                uint32_t symbol = chunks[column / 2];
                if (dxt5) symbol ^= predictions[column / 2];
                out.put(zeroCodeWordOf(chunkTable, symbol));
                columns[column].pendingCode = (uint8_t)((symbol >> 2) & 3);
                columns[column + 1].pendingCode = (uint8_t)(symbol >> 6);
                if (!codeBlock(out, column, symbol & 3) || !codeBlock(out, column + 1, (symbol >> 4) & 3)) return 0;
                out.flushIfFull();
            }
            chunks += g.blocksX / 2;
        }
        return !ordinals->error;
    };

    uint64_t rowBits = (uint64_t)g.blocksX * maxBlockSymbols * maxHuffmanCodeLength;
    for (uint32_t codingRow = firstRow; codingRow < endRow; codingRow++) {
        uint32_t face = codingRow / g.blocksY;
        row = codingRow - face * g.blocksY;
        faceFirst = firstBlock + face * faceBlocks;
        aboveAllowed = row != 0 || face != 0;
        if (dxt5 && q + rowsAhead * g.blocksX < levelBlocks) {
            // The values of the blocks two rows down, for the prediction of their row pair,
            // which would otherwise wait for them first.
            uint64_t ahead = q + rowsAhead * g.blocksX;
            uint64_t count = levelBlocks - ahead < g.blocksX ? levelBlocks - ahead : g.blocksX;
            ahead += firstBlock;
            for (uint64_t c = 0; c < count; c += 8) {
                __builtin_prefetch(values->alphaBlocks + 8 * (ahead + c));
                if (!(c & 8)) {
                    __builtin_prefetch(values->colorEndpoints + 4 * (ahead + c));
                    __builtin_prefetch(values->colorSelectors + 4 * (ahead + c));
                }
            }
        }
        if (!codeRowThroughList(&sink, rowBits, codeRow)) return finishLevel(sink, levelBits, 0);
    }
    state->colorIndex = u;
    state->alphaIndex = a;
    return finishLevel(sink, levelBits, 1);
}

void startLevelRowState(LevelRowState* state, uint32_t blocksX) {
    state->colorIndex = 0;
    state->alphaIndex = 0;
    memset(state->columns, 0, blocksX * sizeof state->columns[0]);
}

int codeLevelRows(DecodeWorkspace* workspace, const CrnLayout* layout, uint32_t level, BitBuffer* bits,
                  uint64_t firstBlock, const uint8_t* chunks, const BlockValues* values, ByteCursor* ordinals,
                  uint32_t firstRow, uint32_t endRow, LevelRowState* state) {
    LevelGeometry g = levelGeometry(layout, level);
    if (layout->format != crnFormatDxt5)
        return codeLevelBlocks<false, false>(workspace, g, bits, firstBlock, chunks, values, ordinals, firstRow,
                                             endRow, state);
    if (workspace->paletteTables[paletteAlphaSelectors].alphaSelectorKeys)
        return codeLevelBlocks<true, true>(workspace, g, bits, firstBlock, chunks, values, ordinals, firstRow,
                                           endRow, state);
    return codeLevelBlocks<true, false>(workspace, g, bits, firstBlock, chunks, values, ordinals, firstRow, endRow,
                                        state);
}

int codeLevelData(DecodeWorkspace* workspace, const CrnLayout* layout, uint32_t level,
                  BitBuffer* bits, uint64_t firstBlock, const BlockValues* values,
                  ByteCursor* ordinals, StreamSet* streams) {
    LevelGeometry g = levelGeometry(layout, level);
    if (g.blocksX > maxBlocksAcross) return 0;
    ByteCursor* chunkCursor =
        layout->format == crnFormatDxt5 ? ordinals : &streams->streams[streamChunkBytesOrAlpha];
    const uint8_t* chunks = takeBytes(chunkCursor, g.blockCount / 4);
    if (!chunks) return 0;
    LevelRowState state;
    startLevelRowState(&state, g.blocksX);
    return codeLevelRows(workspace, layout, level, bits, firstBlock, chunks, values, ordinals, 0,
                         levelCodingRows(layout, level), &state);
}
