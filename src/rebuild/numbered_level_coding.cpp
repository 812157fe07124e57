// Re-emits the bitstream of one DXT1 level with palette entries taken from the distinct
// numbers of the blocks' values, without a second lookup of any value.
//
// Every endpoint value of a DXT1 block is an endpoint literal or a copy of an earlier
// block's, as its reuse code says, so a reused index always designates the block's own
// endpoints: the only block whose endpoints must be compared with the palette is a first
// block of a level that reuses index 0 while it reads a literal.
#include "rebuild/numbered_level_coding.h"

#include <cstring>
#include <new>

#include "bits/huffman.h"
#include "rebuild/level_coding.h"

// The most one block writes: a chunk symbol, an endpoint difference, a selector index.
enum : uint32_t { maxNumberedBlockSymbols = 3 };

// The code word of each selector number's entry, for the level at hand; for a number whose
// entry is held twice, the entry above a low half of selectorWordRepeated, which no code word
// has (its length is 1 to 16, or 0 for no code). It takes one step per number, so that it is
// made only for levels of at least a quarter as many blocks, whose rows then map a selector
// with one lookup rather than two. It lives in the room of the palette restores' remaining
// entries, which nothing uses once the palettes are restored.
enum : uint32_t { selectorWordRepeated = distinctRepeated };
struct SelectorWords {
    uint32_t byNumber[maxPaletteEntries];
};
static_assert(sizeof(SelectorWords) <= sizeof(DecodeWorkspace::remaining), "the words fit the remaining entries");

static const uint32_t* makeSelectorWords(DecodeWorkspace* workspace, const PaletteTable* selectors,
                                         const HuffmanTable* table) {
    SelectorWords* words = new (workspace->remaining) SelectorWords;
    const uint16_t* entries = selectors->distinctEntries;
    // Numbers at and past the collection's count are never asked for, and what they hold is
    // not known: their entries are kept within the table.
    for (uint32_t n = 0; n < selectors->count; n++) {
        uint32_t entry = entries[n] & distinctEntryMask;
        entry = entry < selectors->count ? entry : 0;
        words->byNumber[n] = entries[n] & distinctRepeated ? entry << 16 | selectorWordRepeated
                                                           : zeroCodeWordOf(table, entry);
    }
    return words->byNumber;
}

// What a row of blocks that need no check of their own reads, and the state it carries on.
struct FreeRow {
    const uint16_t* colorEntries;
    const uint32_t* selectorWords;    // by distinct number: see SelectorWords
    const uint16_t* literalNumbers;   // from the row's first literal
    const uint16_t* selectorNumbers;  // from the row's first block
    const uint32_t* deltaWords;
    const uint32_t* chunkWords;
    const HuffmanTable* selectorTable;
    const uint8_t* chunks;            // the row pair's chunk bytes, in an even row
    const PaletteTable* colors;
    const PaletteTable* selectors;
    ByteCursor* ordinals;
    uint16_t* columnIndex;
    uint8_t* pendingCodes;
    uint32_t colorCount, blocksX;
    uint32_t current;                 // the color index of the block before
    uint32_t literals, blocks;        // how many the row took
};

// Codes a row whose blocks need no check of their own: their reuse codes may take the
// block above, and the row cannot run out of literals. A literal and a selector are mapped
// to entries whether the block takes a literal or not, and the difference word is listed in
// either case and kept only when it does, so that the loop has no branch on the reuse code,
// which the blocks of real textures follow in no foreseeable order. Only an entry held
// twice, which needs an ordinal, takes a branch, in the order the checked coder reads
// them; a chain that picks no entry ends the row where the checked coder would.
__attribute__((noinline)) static int codeFreeRow(FreeRow* r, bool odd, WordListOutput* out) {
    const uint16_t* colorEntries = r->colorEntries;
    const uint16_t* literalNumbers = r->literalNumbers;
    const uint16_t* selectorNumbers = r->selectorNumbers;
    const uint32_t* deltaWords = r->deltaWords;
    const uint32_t* selectorWords = r->selectorWords;
    uint16_t* columnIndex = r->columnIndex;
    uint32_t colorCount = r->colorCount, blocksX = r->blocksX, current = r->current;
    uint32_t* words = out->words;
    uint32_t n = out->count, literals = 0;
    auto codeBlock = [&](uint32_t column, uint32_t code) QVTX_INLINE -> int {
        uint32_t ci = colorEntries[literalNumbers[literals]];
        uint32_t selectorWord = selectorWords[selectorNumbers[column]];
        uint32_t fresh = code == 0, freshMask = 0u - fresh;
        if (__builtin_expect(((ci & freshMask) | selectorWord) & distinctRepeated, 0)) {
            if (fresh && (ci & distinctRepeated)) {
                ci = followDuplicateChain(r->colors, ci & distinctEntryMask, r->ordinals);
                if (ci >= colorCount) return 0;
            }
            if (selectorWord & selectorWordRepeated)
                selectorWord = zeroCodeWordOf(r->selectorTable,
                                              followDuplicateChain(r->selectors, selectorWord >> 16, r->ordinals));
            ci &= distinctEntryMask;   // a block without a literal reads no ordinal for it
        }
        // Masks rather than conditions, which the compiler would turn into branches.
        uint32_t above = columnIndex[column];
        uint32_t kept = above ^ ((above ^ current) & (0u - (code == 1)));
        uint32_t next = kept ^ ((kept ^ ci) & freshMask);
        words[n] = deltaWords[indexDifference(ci, current, colorCount)];
        n += fresh;
        words[n++] = selectorWord;
        current = next;
        columnIndex[column] = (uint16_t)next;
        literals += fresh;
        return 1;
    };
    auto flushIfFull = [&]() QVTX_INLINE {
        if (n >= wordListSize) {
            out->count = n;
            out->flush();
            n = 0;
        }
    };
    int ok = 1;
    uint32_t column = 0;
    if (odd) {
        const uint8_t* pendingCodes = r->pendingCodes;
        for (; column < blocksX && ok; column++) {
            ok = codeBlock(column, pendingCodes[column]);
            flushIfFull();
        }
    } else {
        const uint8_t* chunks = r->chunks;
        const uint32_t* chunkWords = r->chunkWords;
        uint8_t* pendingCodes = r->pendingCodes;
        for (; column < blocksX && ok; column += 2) {
            uint32_t symbol = chunks[column / 2];
            words[n++] = chunkWords[symbol];
            pendingCodes[column] = (uint8_t)((symbol >> 2) & 3);
            pendingCodes[column + 1] = (uint8_t)(symbol >> 6);
            ok = codeBlock(column, symbol & 3) && codeBlock(column + 1, (symbol >> 4) & 3);
            flushIfFull();
        }
    }
    out->count = n;
    r->current = current;
    r->literals = literals;
    r->blocks = column;
    return ok && !r->ordinals->error;
}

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
            uint32_t ci = entryOfDistinctIn(colors, colorEntries, literalNumbers[literal++], ordinals);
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
        put(selectorTable, entryOfDistinctIn(selectors, selectorEntries, selectorNumbers[q], ordinals));
        out.settle();
        q++;
        return 1;
    };

    const uint32_t* selectorWords =
        4 * g.blockCount >= selectors->count ? makeSelectorWords(workspace, selectors, selectorTable) : nullptr;
    FreeRow freeRow = {colorEntries, selectorWords, nullptr, nullptr, deltaTable->codeWords, chunkTable->codeWords,
                       selectorTable, nullptr, colors, selectors, ordinals, columnIndex, pendingCodes,
                       colorCount, g.blocksX, 0, 0, 0};
    uint64_t rowBits = (uint64_t)g.blocksX * maxNumberedBlockSymbols * maxHuffmanCodeLength;
    for (uint32_t face = 0; face < layout->faceCount; face++) {
        for (uint32_t row = 0; row < g.blocksY; row++) {
            if (selectorWords && (row != 0 || face != 0) && literalCount - literal >= g.blocksX &&
                sinkHasRunRoom(&sink, rowBits)) {
                freeRow.literalNumbers = literalNumbers + literal;
                freeRow.selectorNumbers = selectorNumbers + q;
                freeRow.chunks = chunks;
                freeRow.current = u;
                if (!codeRowIntoList(&sink, [&](WordListOutput& out) QVTX_INLINE {
                        return codeFreeRow(&freeRow, row & 1, &out);
                    }))
                    return finishLevel(sink, bits, 0);
                u = freeRow.current;
                literal += freeRow.literals;
                q += freeRow.blocks;
                if (!(row & 1)) chunks += g.blocksX / 2;
                continue;
            }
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
