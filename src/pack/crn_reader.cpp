// Reading a CRN file into its content: the header, the CRN tables, every palette entry
// and, per block, the palette indices and chunk symbols that the level bitstreams code.
// It is the inverse of what the rebuilding side emits, and it accepts only files that
// side reproduces exactly. Input is untrusted: every read is bounded by its region.
#include "pack/crn_content.h"

#include <cstdlib>
#include <cstring>
#include "bits/bit_buffer.h"
#include "common/byte_order.h"
#include "crn/crc16.h"
#include "crn/crn_header.h"
#include "crn/crn_walk.h"
#include "crn/static_tables.h"

// Decodes the file in stages, each of which relies on the one before: the header gives the layout,
// the layout locates the Huffman tables and palettes, and the palette counts bound the indices
// read from the levels. One bit reader per region keeps its own position and error flag, and the
// first stage to fail ends the run. The full read and the palettes-only read share this path; only
// the full one fills the per-block arrays. The content borrows the file bytes but owns its decoded
// arrays, which the caller releases.
enum { maxCrnFileSize = 268435456, maxChunkSymbols = 256 };

// Big tables live on the heap: eight of them would not fit a worker's stack comfortably.
struct CrnReadTables {
    // By slot: 0 chunk symbols, 1 color endpoint differences, 2 color selectors, 3 alpha endpoint
    // differences, 4 alpha selectors. A file that is not DXT5 fills only the first three, so slots
    // 3 and 4 must not be touched for it.
    HuffmanTable crn[5];
    // Refilled for each palette; slot 1 is read only for color endpoints.
    HuffmanTable palette[2];
    HuffmanTable scratch;
};

// The reader starts at bit 0 of the region, so each bit position stored in the content counts from
// its region's start, not from the file's.
static BitBuffer regionBits(const uint8_t* file, uint32_t offset, uint32_t size) {
    BitBuffer bits;
    bits.readData = file + offset;
    bits.writeData = nullptr;
    bits.size = size;
    bits.bitPos = 0;
    bits.error = 0;
    return bits;
}

static CrnReadResult readHeader(const uint8_t* file, uint64_t size, CrnContent* content) {
    if (!validateCrnHeader(&content->layout, file, size)) return crnReadBadHeader;
    const CrnLayout* layout = &content->layout;
    if (layout->fileSize > size || layout->fileSize > maxCrnFileSize) return crnReadBadHeader;
    // The checksum covers everything from the end of the header to the end of the file as the
    // layout gives it, so bytes after the file do not matter. The size test above has to come
    // first, since it keeps this read inside the buffer.
    uint16_t dataCrc = crc16(file + layout->headerSize, layout->fileSize - layout->headerSize);
    if (dataCrc != loadBE16(file + 10)) return crnReadBadDataCrc;
    return crnReadOk;
}

static CrnReadResult readCrnTables(CrnContent* content, CrnReadTables* tables, int limitChunkTable) {
    const CrnLayout* layout = &content->layout;
    BitBuffer bits = regionBits(content->file, layout->tablesOffset, layout->tablesSize);
    int tableCount = layout->format == crnFormatDxt5 ? 5 : 3;
    for (int t = 0; t < tableCount; t++) {
        if (!readHuffmanTable(&bits, &tables->crn[t], &tables->scratch)) return crnReadBadTables;
        content->tableSymbolCounts[t] = tables->crn[t].symbolCount;
    }
    if (bits.error) return crnReadBadTables;
    // Chunk symbols are stored as single bytes, so a full read allows at most 256 of them (0 to
    // 255). A palettes-only read stores none and skips the limit.
    if (limitChunkTable && tables->crn[0].symbolCount > maxChunkSymbols) return crnReadBadTables;
    content->tableBits = bits.bitPos;
    return crnReadOk;
}

// A field symbol above the field's mask decodes, but the rebuilding side masks every
// field difference, so it could never write that symbol back.
static CrnReadResult readPalette(CrnContent* content, int kind, CrnReadTables* tables) {
    const PaletteRegion* region = &content->layout.palettes[kind];
    CrnPaletteContent* palette = &content->palettes[kind];
    BitBuffer bits = regionBits(content->file, region->offset, region->size);
    if (!readHuffmanTable(&bits, &tables->palette[0], &tables->scratch)) return crnReadBadPalette;
    if (kind == paletteColorEndpoints &&
        !readHuffmanTable(&bits, &tables->palette[1], &tables->scratch))
        return crnReadBadPalette;
    if (bits.error) return crnReadBadPalette;
    // The tables end here and the coded entries follow in the same bit stream.
    palette->tableBits = bits.bitPos;
    palette->count = region->count;
    // Held by the content from here on, so the error returns below leave it to freeCrnContent.
    palette->entries = (uint64_t*)malloc(sizeof(uint64_t) * region->count);
    if (!palette->entries) return crnReadNoMemory;

    int fieldCount = paletteFieldCount[kind];
    int subtract = kind == paletteColorEndpoints || kind == paletteAlphaEndpoints;
    // The first entry is coded against an all-zero one.
    uint64_t prev = 0;
    for (uint32_t i = 0; i < region->count; i++) {
        uint64_t value = 0;
        for (int f = 0; f < fieldCount; f++) {
            // Of the six-field color endpoints, fields 1 and 4 are coded with the second table.
            int green = kind == paletteColorEndpoints && (f == 1 || f == 4);
            uint32_t symbol = decodeSymbol(&bits, &tables->palette[green ? 1 : 0]);
            uint32_t mask = (uint32_t)paletteFieldMask[kind][f];
            int shift = paletteFieldShift[kind][f];
            if (bits.error || symbol > mask) return crnReadBadPalette;
            uint32_t prevField = (uint32_t)(prev >> shift) & mask;
            // Endpoint fields add the symbol and wrap within the mask: with mask 31, a previous 30
            // and symbol 3 give 33 & 31 = 1. Selector fields flip bits instead: previous 2 and
            // symbol 3 give 1.
            uint32_t field = subtract ? (prevField + symbol) & mask : prevField ^ symbol;
            value |= (uint64_t)field << shift;
        }
        palette->entries[i] = value;
        prev = value;
    }
    palette->codedBits = bits.bitPos;
    return crnReadOk;
}

// Every block codes at least its color selector, so a level region holds at least one
// bit per block; this bounds the per-block arrays by the file's size.
static int levelsLargeEnough(const CrnLayout* layout) {
    // A level region of 10 bytes has 80 bits, so it can serve at most 80 blocks. The product is
    // taken in 64 bits so that a large size cannot wrap.
    for (uint32_t j = 0; j < layout->levelCount; j++)
        if ((uint64_t)layout->levels[j].size * 8 < levelGeometry(layout, j).blockCount) return 0;
    return 1;
}

// Each pointer goes into the zeroed content before any is tested, so after a partial failure
// freeCrnContent releases those that were obtained. Without DXT5 the alpha arrays stay null.
static CrnReadResult allocateBlockArrays(CrnContent* content) {
    uint64_t blocks = content->layout.totalBlocks;
    uint64_t bytes = sizeof(uint16_t) * blocks;
    content->colorEndpointIndex = (uint16_t*)malloc(bytes);
    content->colorSelectorIndex = (uint16_t*)malloc(bytes);
    // One byte per chunk of four blocks.
    content->chunkSymbols = (uint8_t*)malloc(blocks / 4);
    int ok = content->colorEndpointIndex && content->colorSelectorIndex && content->chunkSymbols;
    if (content->layout.format == crnFormatDxt5) {
        content->alphaEndpointIndex = (uint16_t*)malloc(bytes);
        content->alphaSelectorIndex = (uint16_t*)malloc(bytes);
        ok = ok && content->alphaEndpointIndex && content->alphaSelectorIndex;
    }
    return ok ? crnReadOk : crnReadNoMemory;
}

// Decodes an endpoint index difference; 0 when it is not below the palette's count.
static int readEndpointIndex(BitBuffer* bits, const HuffmanTable* table, uint32_t count,
                             uint32_t* index) {
    uint32_t delta = decodeSymbol(bits, table);
    // With a count of 0 every difference is refused here, so the modulo below never divides by
    // zero. The sum wraps round the palette: count 10, index 8 and difference 5 give 3.
    if (bits->error || delta >= count) return 0;
    *index = (*index + delta) % count;
    return 1;
}

// Selectors are coded as the index itself, not as a difference, so no state passes from block to
// block.
static int readSelectorIndex(BitBuffer* bits, const HuffmanTable* table, uint32_t count,
                             uint16_t* index) {
    uint32_t symbol = decodeSymbol(bits, table);
    if (bits->error || symbol >= count) return 0;
    *index = (uint16_t)symbol;
    return 1;
}

static CrnReadResult readLevel(CrnContent* content, uint32_t level, uint64_t first,
                               const CrnReadTables* tables, CrnLevelWalk* walk) {
    const CrnLayout* layout = &content->layout;
    LevelGeometry g = levelGeometry(layout, level);
    int dxt5 = layout->format == crnFormatDxt5;
    uint32_t count0 = content->palettes[0].count, count1 = content->palettes[1].count;
    uint32_t count2 = dxt5 ? content->palettes[2].count : 0;
    uint32_t count3 = dxt5 ? content->palettes[3].count : 0;
    BitBuffer bits = regionBits(content->file, layout->levels[level].offset,
                                layout->levels[level].size);
    startLevelWalk(walk, g.blocksX);
    // Block numbers run on through all levels, so a level whose first block is 640 starts at chunk
    // byte 160.
    uint8_t* chunk = content->chunkSymbols + first / 4;
    uint64_t block = first;
    auto readChunkSymbol = [&]() {
        uint32_t symbol = decodeSymbol(&bits, &tables->crn[0]);
        *chunk++ = (uint8_t)symbol;
        return symbol;
    };
    for (uint32_t f = 0; f < layout->faceCount; f++) {
        for (uint32_t r = 0; r < g.blocksY; r++) {
            for (uint32_t c = 0; c < g.blocksX; c++, block++) {
                uint32_t code = nextReuseCode(walk, r, c, readChunkSymbol);
                // The chunk reader cannot report a failure itself, so the error flag is tested
                // before the code is trusted.
                if (bits.error) return crnReadBadLevel;
                // Code 0 reads new endpoint indices, 2 and above take them from the row above, and
                // 1 matches neither branch, so the walk keeps those of the block before.
                if (code == 0) {
                    if (!readEndpointIndex(&bits, &tables->crn[1], count0, &walk->color))
                        return crnReadBadLevel;
                    if (dxt5 && !readEndpointIndex(&bits, &tables->crn[3], count2, &walk->alpha))
                        return crnReadBadLevel;
                } else if (code >= 2) {
                    // Only the first row of the first face has nothing above it. The walk is
                    // started once per level, not per face, so the first row of a later face may
                    // still reuse indices.
                    if (f == 0 && r == 0) return crnReadBadLevel;
                    takeIndicesFromAbove(walk, c);
                }
                recordBlockIndices(walk, c);
                content->colorEndpointIndex[block] = (uint16_t)walk->color;
                if (!readSelectorIndex(&bits, &tables->crn[2], count1, &content->colorSelectorIndex[block]))
                    return crnReadBadLevel;
                if (dxt5) {
                    content->alphaEndpointIndex[block] = (uint16_t)walk->alpha;
                    if (!readSelectorIndex(&bits, &tables->crn[4], count3,
                                           &content->alphaSelectorIndex[block]))
                        return crnReadBadLevel;
                }
            }
        }
    }
    content->levels[level].firstBlock = first;
    content->levels[level].codedBits = bits.bitPos;
    return crnReadOk;
}

static CrnReadResult readAll(const uint8_t* file, uint64_t size, CrnContent* content,
                             int withLevels) {
    // Arrays from an earlier read are not freed here, so the caller must release them before
    // reusing the content.
    memset(content, 0, sizeof(*content));
    content->file = file;
    CrnReadResult result = readHeader(file, size, content);
    if (result != crnReadOk) return result;
    CrnReadTables* tables = (CrnReadTables*)malloc(sizeof(CrnReadTables));
    if (!tables) return crnReadNoMemory;
    result = readCrnTables(content, tables, withLevels);
    for (int kind = 0; result == crnReadOk && kind < crnPaletteCount(&content->layout); kind++)
        result = readPalette(content, kind, tables);
    if (result == crnReadOk && withLevels) {
        // Must precede the allocation, whose size comes from block counts that the header merely
        // claims.
        if (!levelsLargeEnough(&content->layout)) result = crnReadBadLevel;
        if (result == crnReadOk) result = allocateBlockArrays(content);
        CrnLevelWalk walk;
        uint64_t first = 0;
        for (uint32_t j = 0; result == crnReadOk && j < content->layout.levelCount; j++) {
            result = readLevel(content, j, first, tables, &walk);
            first += levelGeometry(&content->layout, j).blockCount;
        }
    }
    free(tables);
    // A failed palettes-only read keeps the palettes it had allocated, so its caller must call
    // freeCrnContent on failure too.
    if (result != crnReadOk && withLevels) freeCrnContent(content);
    return result;
}

CrnReadResult readCrnContent(const uint8_t* file, uint64_t size, CrnContent* content) {
    return readAll(file, size, content, 1);
}

CrnReadResult readCrnPalettes(const uint8_t* file, uint64_t size, CrnContent* content) {
    return readAll(file, size, content, 0);
}

// File pointer and layout survive, so they can still be consulted after a failed read. All else is
// zeroed, which makes a second call harmless; the content must have been zeroed or read into
// before the first.
void freeCrnContent(CrnContent* content) {
    for (int kind = 0; kind < 4; kind++) free(content->palettes[kind].entries);
    free(content->colorEndpointIndex);
    free(content->colorSelectorIndex);
    free(content->alphaEndpointIndex);
    free(content->alphaSelectorIndex);
    free(content->chunkSymbols);
    const uint8_t* file = content->file;
    CrnLayout layout = content->layout;
    memset(content, 0, sizeof(*content));
    content->file = file;
    content->layout = layout;
}

const char* crnReadResultText(CrnReadResult result) {
    switch (result) {
    case crnReadOk: return "ok";
    case crnReadBadHeader: return "bad CRN header";
    case crnReadBadTables: return "bad CRN Huffman tables";
    case crnReadBadPalette: return "bad palette region";
    case crnReadBadLevel: return "bad level region";
    case crnReadNoMemory: return "out of memory";
    case crnReadBadDataCrc: return "data CRC-16 mismatch";
    }
    return "unknown result";
}
