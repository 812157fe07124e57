// Re-emits the bitstream of one DXT1 level with palette entries taken from the distinct
// numbers of the blocks' values, without a second lookup of any value.
//
// Every endpoint value of a DXT1 block is an endpoint literal or a copy of an earlier
// block's, as its reuse code says, so a reused index always designates the block's own
// endpoints: the only block whose endpoints must be compared with the palette is a first
// block of a level that reuses index 0 while it reads a literal.
#include "rebuild/numbered_level_coding.h"

#include <cstring>

#include "bits/huffman.h"
#include "rebuild/level_coding.h"

#define QVTX_INLINE __attribute__((always_inline))

// The most one block writes: a chunk symbol, an endpoint difference, a selector index.
enum : uint32_t { maxNumberedBlockSymbols = 3 };

int codeNumberedLevel(DecodeWorkspace* workspace, const CrnLayout* layout, uint32_t level, BitBuffer* bits,
                      uint64_t firstBlock, const BlockValues* values, uint64_t* nextLiteral, ByteCursor* ordinals,
                      StreamSet* streams) {
    LevelGeometry g = levelGeometry(layout, level);
    if (g.blocksX > maxBlocksAcross) return 0;
    const uint8_t* chunks = takeBytes(&streams->streams[streamChunkBytesOrAlpha], g.blockCount / 4);
    if (!chunks) return 0;

    const HuffmanTable* tables = workspace->huffmanTables;
    const HuffmanTable* chunkTable = &tables[tableChunk];
    const HuffmanTable* deltaTable = &tables[tableColorEndpointDelta];
    const HuffmanTable* selectorTable = &tables[tableColorSelector];
    const PaletteTable* colors = &workspace->paletteTables[paletteColorEndpoints];
    const PaletteTable* selectors = &workspace->paletteTables[paletteColorSelectors];
    uint32_t colorCount = colors->count;
    // Held where no byte the loop stores can be taken to change them, so that they stay in
    // registers rather than being read again after every store of the bits.
    const uint16_t* colorEntries = colors->distinctEntries;
    const uint16_t* selectorEntries = selectors->distinctEntries;
    // entryOfDistinct from those.
    auto entryOf = [&](const PaletteTable* table, const uint16_t* entries, uint32_t number) QVTX_INLINE {
        uint32_t entry = entries[number];
        if (!(entry & distinctRepeated)) return entry;
        return followDuplicateChain(table, entry & distinctEntryMask, ordinals);
    };
    const uint16_t* selectorNumbers = values->selectorNumbers + firstBlock;
    const uint16_t* literalNumbers = values->literalNumbers;
    uint64_t literal = *nextLiteral, literalCount = values->literalCount;

    uint16_t columnIndex[maxBlocksAcross];
    uint8_t pendingCodes[maxBlocksAcross];
    memset(columnIndex, 0, g.blocksX * sizeof columnIndex[0]);
    uint32_t u = 0;
    uint64_t q = 0;   // the block's number within the level

    BitSink sink = beginBitSink(bits);
    // Codes block q in `column` with reuse code `code` into out, its chunk symbol with it
    // (three words at most); 0 on a failed check. An ordinal that cannot be read is found
    // at the end of the row: a failed read sets the cursor's error, and later picks read
    // nothing more.
    auto codeBlock = [&](auto& out, uint32_t column, uint32_t code, bool aboveAllowed) QVTX_INLINE -> int {
        auto put = [&](const HuffmanTable* table, uint32_t symbol) QVTX_INLINE {
            out.put(zeroCodeWordOf(table, symbol));
        };
        if (code == 0) {
            if (literal == literalCount) return 0;
            uint32_t ci = entryOf(colors, colorEntries, literalNumbers[literal++]);
            if (ci >= colorCount) return 0;
            put(deltaTable, indexDifference(ci, u, colorCount));
            u = ci;
            columnIndex[column] = (uint16_t)u;
        } else if (code == 1) {
            if (q == 0) {
                // The first block reads a literal yet keeps index 0: entry 0 must hold it.
                if (literal == literalCount) return 0;
                if (loadLE32(values->endpointLiterals + 4 * literal++) != colors->values[0]) return 0;
            }
            columnIndex[column] = (uint16_t)u;
        } else {
            if (!aboveAllowed) return 0;
            u = columnIndex[column];
        }
        put(selectorTable, entryOf(selectors, selectorEntries, selectorNumbers[q]));
        out.settle();
        q++;
        return 1;
    };

    uint64_t rowBits = (uint64_t)g.blocksX * maxNumberedBlockSymbols * maxHuffmanCodeLength;
    for (uint32_t face = 0; face < layout->faceCount; face++) {
        for (uint32_t row = 0; row < g.blocksY; row++) {
            auto codeRow = [&](auto& out) QVTX_INLINE -> int {
                if (row & 1) {
                    for (uint32_t column = 0; column < g.blocksX; column++)
                        if (!codeBlock(out, column, pendingCodes[column], true)) return 0;
                    return !ordinals->error;
                }
                bool aboveAllowed = row != 0 || face != 0;
                for (uint32_t column = 0; column < g.blocksX; column += 2) {
                    uint32_t symbol = *chunks++;
                    out.put(zeroCodeWordOf(chunkTable, symbol));
                    pendingCodes[column] = (uint8_t)((symbol >> 2) & 3);
                    pendingCodes[column + 1] = (uint8_t)(symbol >> 6);
                    if (!codeBlock(out, column, symbol & 3, aboveAllowed) ||
                        !codeBlock(out, column + 1, (symbol >> 4) & 3, aboveAllowed))
                        return 0;
                }
                return !ordinals->error;
            };
            if (!codeRowInto(&sink, rowBits, codeRow)) return finishLevel(sink, bits, 0);
        }
    }
    *nextLiteral = literal;
    return finishLevel(sink, bits, 1);
}
