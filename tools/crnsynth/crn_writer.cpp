// Writing a CRN file from its described content. Every bitstream is produced twice by
// the same walk: once to count symbols (the tables come from those counts), once to
// write the codes. Regions are assembled in file order: header, palettes in kind order,
// tables, levels; the header and its CRCs are filled in last.
#include "crnsynth/crn_writer.h"

#include <cstdlib>
#include <cstring>
#include "bits/bit_writer.h"
#include "bits/huffman.h"
#include "bits/huffman_writer.h"
#include "crn/crc16.h"
#include "crn/crn_layout.h"
#include "crn/crn_walk.h"
#include "crn/static_tables.h"
#include "crnsynth/synth_random.h"

// Turns a CrnFileDescription into the bytes of one CRN file, appended to a growing buffer, and
// refuses a description that a decoder could not reproduce. writeCrnFile checks the description,
// buildRegions codes palettes, tables and levels into separate bit writers, and assembleFile
// copies them behind a header that needs their final sizes. The coding steps share WriterTables
// and one random generator, so their order decides the output for a given seed. A caller sets
// dimensions, format and palette counts, calls allocateCrnDescription, fills the arrays, writes,
// and then calls freeCrnDescription.
enum { maxChunkTableSymbols = 256, headerFixedBytes = 70 };

// One table being built: counts first, then lengths and canonical codes.
struct WriterTable {
    uint32_t symbolCount;
    // Filled by the counting pass; finishTable may raise some zeros to 1, so afterwards these are
    // no longer exact counts.
    uint32_t frequencies[maxHuffmanSymbols];
    uint8_t lengths[maxHuffmanSymbols];
    uint16_t codes[maxHuffmanSymbols];
};

// Working memory for one file. crn[0] codes chunk symbols, 1 and 2 color endpoints and selectors,
// 3 and 4 their alpha counterparts. The two palette tables are reused from one palette to the
// next, so writePalette resets them first.
struct WriterTables {
    WriterTable crn[crnTableCount];
    WriterTable palette[2];
    CrnLevelWalk walk;
};

// Sums in 64 bits over levels and faces: levels of 4x4 and 2x2 blocks with 6 faces give (16 + 4) *
// 6 = 120.
uint64_t crnTotalBlocks(uint32_t width, uint32_t height, uint32_t levelCount, uint32_t faceCount) {
    uint64_t total = 0;
    for (uint32_t j = 0; j < levelCount; j++)
        total += (uint64_t)levelBlocksAcross(width, j) * levelBlocksAcross(height, j) * faceCount;
    return total;
}

// Symbols either counted or written, so both passes share one walk.
struct SymbolSink {
    BitWriter* bits;   // null while counting
};

// While writing, a symbol needs the code finishTable gave it, which exists because the counting
// pass met the same symbol. Both passes must therefore emit identical sequences.
static void emitSymbol(SymbolSink* sink, WriterTable* table, uint32_t symbol) {
    if (!sink->bits) {
        table->frequencies[symbol]++;
        return;
    }
    putBits(sink->bits, table->codes[symbol], table->lengths[symbol]);
}

static int isDxt5(const CrnFileDescription* d) { return d->format == crnFormatDxt5; }

static int descriptionValid(const CrnFileDescription* d) {
    if (d->format != crnFormatDxt1 && d->format != crnFormatDxt5) return 0;
    if (d->width < 1 || d->width > 4096 || d->height < 1 || d->height > 4096) return 0;
    if (d->levelCount < 1 || d->levelCount > maxCrnLevels) return 0;
    if (d->faceCount != 1 && d->faceCount != 6) return 0;
    if (d->flags & 1) return 0;
    // walkLevel indexes the block arrays by dimensions alone, so a count left over from other
    // dimensions must be refused here.
    if (d->totalBlocks != crnTotalBlocks(d->width, d->height, d->levelCount, d->faceCount)) return 0;
    if (!d->chunkSymbols || !d->colorEndpointIndex || !d->colorSelectorIndex) return 0;
    if (isDxt5(d) && (!d->alphaEndpointIndex || !d->alphaSelectorIndex)) return 0;
    int kinds = isDxt5(d) ? 4 : 2;
    for (int kind = 0; kind < kinds; kind++) {
        if (d->paletteCounts[kind] < 1 || d->paletteCounts[kind] > maxPaletteEntries) return 0;
        if (!d->paletteEntries[kind]) return 0;
        // Entries may not have bits above their stored width: with 4 bytes, 0x100000000 is
        // refused. The test for 64 avoids a shift by the full width, which is undefined.
        unsigned bits = 8 * (unsigned)paletteEntryBytes[kind];
        for (uint32_t i = 0; i < d->paletteCounts[kind]; i++)
            if (bits < 64 && (d->paletteEntries[kind][i] >> bits) != 0) return 0;
    }
    for (int t = 0; t < crnTableCount; t++)
        if (d->tableSymbolCounts[t] > (t == 0 ? (uint32_t)maxChunkTableSymbols : (uint32_t)maxHuffmanSymbols))
            return 0;
    for (int kind = 0; kind < 4; kind++)
        for (int t = 0; t < 2; t++)
            if (d->paletteTableSymbolCounts[kind][t] > maxHuffmanSymbols) return 0;
    return 1;
}

// Codes the step from the current index to the new one modulo the palette size, so it is never
// negative. With 10 entries, going from 7 to 2 emits (10 - 7 + 2) % 10 = 5, and 7 + 5 wraps back
// to 2. *current must be below count on entry.
static int endpointDelta(SymbolSink* sink, WriterTable* table, uint32_t count, uint32_t index,
                         uint32_t* current) {
    if (index >= count) return 0;
    emitSymbol(sink, table, (count - *current + index) % count);
    *current = index;
    return 1;
}

// Walks the blocks of level j in coding order, emitting every symbol of the level.
static int walkLevel(const CrnFileDescription* d, uint32_t level, uint64_t first,
                     WriterTable* tables, SymbolSink* sink, CrnLevelWalk* walk) {
    uint32_t blocksX = levelBlocksAcross(d->width, level);
    uint32_t blocksY = levelBlocksAcross(d->height, level);
    int dxt5 = isDxt5(d);
    uint32_t count0 = d->paletteCounts[0], count1 = d->paletteCounts[1];
    uint32_t count2 = dxt5 ? d->paletteCounts[2] : 0, count3 = dxt5 ? d->paletteCounts[3] : 0;
    // Started once per level, not per face, so the indices remembered per column carry over from
    // one face to the next.
    startLevelWalk(walk, blocksX);
    // One array holds the chunk symbols of all levels, one for every four blocks: a level starting
    // at block 96 reads from symbol 24.
    const uint8_t* chunk = d->chunkSymbols + first / 4;
    // Handed to nextReuseCode, which calls it when it needs a new chunk symbol. The symbol thus
    // enters the bitstream ahead of the index symbols of the block that asked for it.
    auto emitChunkSymbol = [&]() {
        uint32_t symbol = *chunk++;
        emitSymbol(sink, &tables[0], symbol);
        return symbol;
    };
    uint64_t block = first;
    for (uint32_t f = 0; f < d->faceCount; f++) {
        for (uint32_t r = 0; r < blocksY; r++) {
            for (uint32_t c = 0; c < blocksX; c++, block++) {
                uint32_t code = nextReuseCode(walk, r, c, emitChunkSymbol);
                // Code 0 sends new endpoint indices, 1 keeps those of the block before, and 2 or
                // more takes those recorded for this column in the row above.
                if (code == 0) {
                    if (!endpointDelta(sink, &tables[1], count0, d->colorEndpointIndex[block], &walk->color))
                        return 0;
                    if (dxt5 && !endpointDelta(sink, &tables[3], count2, d->alphaEndpointIndex[block], &walk->alpha))
                        return 0;
                } else {
                    if (code >= 2) {
                        // The first row of the first face has nothing above it. In later faces the
                        // first row takes from the last row of the face before.
                        if (f == 0 && r == 0) return 0;
                        takeIndicesFromAbove(walk, c);
                    }
                    // A reused index emits no symbol, so the description must already agree with
                    // what the walk derives; a different value would be lost in the file.
                    if (d->colorEndpointIndex[block] != walk->color) return 0;
                    if (dxt5 && d->alphaEndpointIndex[block] != walk->alpha) return 0;
                }
                // Needed after both branches, since the row below may copy from this column
                // whichever way the indices came about.
                recordBlockIndices(walk, c);
                // Selectors are coded as plain indices, not as steps. The bound also keeps the
                // symbol inside a table sized by the palette count.
                if (d->colorSelectorIndex[block] >= count1) return 0;
                emitSymbol(sink, &tables[2], d->colorSelectorIndex[block]);
                if (dxt5) {
                    if (d->alphaSelectorIndex[block] >= count3) return 0;
                    emitSymbol(sink, &tables[4], d->alphaSelectorIndex[block]);
                }
            }
        }
    }
    return 1;
}

// Levels share one set of tables, so counting adds up over all of them. For counting levelBits is
// null and the sink stays without a writer; for writing, each level gets its own.
static int walkAllLevels(const CrnFileDescription* d, WriterTable* tables, SymbolSink* sink,
                         BitWriter* levelBits, CrnLevelWalk* walk) {
    uint64_t first = 0;
    for (uint32_t j = 0; j < d->levelCount; j++) {
        if (levelBits) sink->bits = &levelBits[j];
        if (!walkLevel(d, j, first, tables, sink, walk)) return 0;
        first += (uint64_t)levelBlocksAcross(d->width, j) * levelBlocksAcross(d->height, j) * d->faceCount;
    }
    return 1;
}

// The tables come from malloc, so counts must be cleared before a counting pass. Lengths and codes
// are left alone because finishTable sets them.
static void resetTable(WriterTable* table) {
    table->symbolCount = 0;
    memset(table->frequencies, 0, sizeof(table->frequencies));
}

// Sizes the table, gives codes to some unused symbols if asked, builds length-limited
// lengths, optionally frees code space, and writes the description.
static int finishTable(WriterTable* table, uint32_t needed, uint32_t requested,
                       const CrnFileDescription* d, SynthRandom* random, BitWriter* out) {
    uint32_t n = needed > requested ? needed : requested;
    if (n < 1) n = 1;
    if (n > maxHuffmanSymbols) return 0;
    table->symbolCount = n;
    uint32_t unused = 0;
    for (uint32_t s = 0; s < n; s++) unused += table->frequencies[s] == 0;
    // An upper bound, not a promise: the draws below may hit a used symbol or the same one twice,
    // and then fewer symbols gain a code.
    uint32_t extra = d->unusedCodes < unused ? d->unusedCodes : unused;
    for (uint32_t k = 0; k < extra; k++) {
        uint32_t s = randomBelow(random, n);
        if (table->frequencies[s] == 0) table->frequencies[s] = 1;
    }
    if (!buildCodeLengths(table->frequencies, n, maxHuffmanCodeLength, table->lengths)) return 0;
    if (d->incompleteCodes) {
        // Adds up code space in units of the longest allowed code, so a code of length L takes
        // 2^(max - L) and a complete set reaches exactly 2^max.
        uint64_t kraft = 0;
        uint32_t longest = n;
        for (uint32_t s = 0; s < n; s++) {
            uint32_t length = table->lengths[s];
            if (length == 0) continue;
            kraft += 1u << (maxHuffmanCodeLength - length);
            if (length < maxHuffmanCodeLength &&
                (longest == n || length > table->lengths[longest]))
                longest = s;
        }
        // Lengthening one code by a bit halves its space and leaves a gap: lengths 1, 2, 2 become
        // 1, 3, 2, filling 7/8. The first of the longest codes below the limit is chosen; if all
        // codes are at the limit, nothing changes.
        if (kraft == (1u << maxHuffmanCodeLength) && longest < n) table->lengths[longest]++;
    }
    // Codes follow from the lengths, so this must come after the adjustment above, and the
    // description is written from the same lengths.
    assignCanonicalCodes(table->lengths, n, table->codes);
    return writeHuffmanTable(out, table->lengths, n);
}

// Pads a region after its last code: to the byte boundary, then 0..max extra bytes;
// the padding bits are zero or random as described.
static void padRegion(BitWriter* bits, const CrnFileDescription* d, SynthRandom* random) {
    uint32_t extraBytes = d->maxExtraPaddingBytes ? randomBelow(random, d->maxExtraPaddingBytes + 1) : 0;
    // With 13 bits written and 2 extra bytes, the end is (2 + 2) * 8 = 32, which leaves 19 bits,
    // put as 16 and then 3.
    uint64_t end = ((bits->bitCount + 7) / 8 + extraBytes) * 8;
    if (end == 0) end = 8;   // a region is never empty
    while (bits->bitCount < end) {
        uint64_t left = end - bits->bitCount;
        unsigned n = left < 16 ? (unsigned)left : 16;
        uint32_t value = d->randomPadding ? (uint32_t)nextRandom(random) & ((1u << n) - 1) : 0;
        putBits(bits, value, n);
    }
}

static uint32_t fieldOf(uint64_t value, int kind, int f) {
    // Shifts the 64-bit value before narrowing, so fields above bit 31 survive.
    return (uint32_t)(value >> paletteFieldShift[kind][f]) & (uint32_t)paletteFieldMask[kind][f];
}

// Codes each field against the same field of the entry before, the first entry against zero.
// Endpoints use the difference within the field's mask: with mask 31, going from 30 to 2 gives 4.
// Selectors use exclusive or: 12 after 10 gives 6.
static void walkPalette(const CrnFileDescription* d, int kind, WriterTable* tables, SymbolSink* sink) {
    int subtract = kind == paletteColorEndpoints || kind == paletteAlphaEndpoints;
    uint64_t prev = 0;
    for (uint32_t i = 0; i < d->paletteCounts[kind]; i++) {
        uint64_t value = d->paletteEntries[kind][i];
        for (int f = 0; f < paletteFieldCount[kind]; f++) {
            uint32_t mask = (uint32_t)paletteFieldMask[kind][f];
            uint32_t symbol = subtract ? (fieldOf(value, kind, f) - fieldOf(prev, kind, f)) & mask
                                       : fieldOf(value, kind, f) ^ fieldOf(prev, kind, f);
            int green = kind == paletteColorEndpoints && (f == 1 || f == 4);
            emitSymbol(sink, &tables[green ? 1 : 0], symbol);
        }
        prev = value;
    }
}

// The tables go into the region ahead of the codes that depend on them. Both reported bit
// positions are taken before padding.
static int writePalette(const CrnFileDescription* d, int kind, WriterTables* tables,
                        SynthRandom* random, BitWriter* bits, CrnWriteReport* report) {
    int tableCount = kind == paletteColorEndpoints ? 2 : 1;
    for (int t = 0; t < tableCount; t++) resetTable(&tables->palette[t]);
    SymbolSink counting = {nullptr};
    walkPalette(d, kind, tables->palette, &counting);
    // Field t can stand for table t here: field 0 is coded by table 0 and, for color endpoints,
    // field 1 by table 1. A mask of 63 asks for 64 symbols.
    for (int t = 0; t < tableCount; t++) {
        // The widest field a table codes decides its minimum size.
        uint32_t needed = (uint32_t)paletteFieldMask[kind][t] + 1;
        if (!finishTable(&tables->palette[t], needed, d->paletteTableSymbolCounts[kind][t], d, random, bits))
            return 0;
    }
    report->paletteTableBits[kind] = bits->bitCount;
    SymbolSink writing = {bits};
    walkPalette(d, kind, tables->palette, &writing);
    report->paletteCodedBits[kind] = bits->bitCount;
    padRegion(bits, d, random);
    return !bitWriterFailed(bits);
}

// Bits beyond the given bytes are dropped silently, so callers check ranges first. 0x1234 in 2
// bytes becomes 12 34.
static void putBE(uint8_t* p, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; i--, value >>= 8) p[i] = (uint8_t)value;
}

// Allocated zeroed, so writers a format or level count leaves unused are still empty when
// freeRegions goes over all of them.
struct WriterRegions {
    BitWriter palettes[4];
    BitWriter tables;
    BitWriter levels[maxCrnLevels];
};

static void freeRegions(WriterRegions* regions) {
    for (int k = 0; k < 4; k++) freeGrowBuffer(&regions->palettes[k].bytes);
    freeGrowBuffer(&regions->tables.bytes);
    for (int j = 0; j < maxCrnLevels; j++) freeGrowBuffer(&regions->levels[j].bytes);
}

static int buildRegions(const CrnFileDescription* d, WriterTables* tables, WriterRegions* regions,
                        CrnWriteReport* report) {
    // One generator serves palettes, tables and padding in turn. An added or removed draw changes
    // all random choices after it for the same seed.
    SynthRandom random = {d->seed};
    int kinds = isDxt5(d) ? 4 : 2;
    for (int kind = 0; kind < kinds; kind++)
        if (!writePalette(d, kind, tables, &random, &regions->palettes[kind], report)) return 0;

    CrnLevelWalk* walk = &tables->walk;
    for (int t = 0; t < crnTableCount; t++) resetTable(&tables->crn[t]);
    SymbolSink counting = {nullptr};
    // Has to cover all levels before the first table is finished, as a symbol seen later would
    // have no code.
    if (!walkAllLevels(d, tables->crn, &counting, nullptr, walk)) return 0;
    // The chunk table reaches just past the highest symbol used: if that is 145, it needs 146
    // entries. The other tables are sized by palette counts, since steps and indices stay below
    // those.
    uint32_t chunkNeeded = 1;
    for (uint32_t s = 0; s < maxChunkTableSymbols; s++)
        if (tables->crn[0].frequencies[s]) chunkNeeded = s + 1;
    uint32_t needed[crnTableCount] = {chunkNeeded, d->paletteCounts[0], d->paletteCounts[1],
                                      isDxt5(d) ? d->paletteCounts[2] : 0,
                                      isDxt5(d) ? d->paletteCounts[3] : 0};
    int tableCount = isDxt5(d) ? 5 : 3;
    for (int t = 0; t < tableCount; t++)
        if (!finishTable(&tables->crn[t], needed[t], d->tableSymbolCounts[t], d, &random, &regions->tables))
            return 0;
    report->tableBits = regions->tables.bitCount;
    // These bits follow the last table description and are left out of the reported tableBits.
    for (uint32_t k = 0; k < d->tableExtraBits; k++) putBits(&regions->tables, randomBelow(&random, 2), 1);
    padRegion(&regions->tables, d, &random);

    SymbolSink writing = {nullptr};
    // Repeats the counting walk from the same start, now with codes; walkAllLevels replaces the
    // null writer level by level.
    if (!walkAllLevels(d, tables->crn, &writing, regions->levels, walk)) return 0;
    for (uint32_t j = 0; j < d->levelCount; j++) {
        report->levelCodedBits[j] = regions->levels[j].bitCount;
        padRegion(&regions->levels[j], d, &random);
    }
    // putBits results are not looked at along the way, so write failures are collected here before
    // anything is assembled.
    for (int kind = 0; kind < kinds; kind++)
        if (bitWriterFailed(&regions->palettes[kind])) return 0;
    for (uint32_t j = 0; j < d->levelCount; j++)
        if (bitWriterFailed(&regions->levels[j])) return 0;
    return !bitWriterFailed(&regions->tables);
}

// Lays the regions out after the header and fills in every header field and both CRCs.
static int assembleFile(const CrnFileDescription* d, const WriterRegions* regions, GrowBuffer* out) {
    int kinds = isDxt5(d) ? 4 : 2;
    // With 3 levels and 5 extra bytes this is 70 + 12 + 5 = 87. The sizes of header and tables are
    // both stored in two bytes, hence the limit below.
    uint64_t headerSize = headerFixedBytes + 4ull * d->levelCount + d->extraHeaderBytes;
    if (headerSize > 0xFFFF || regions->tables.bytes.size > 0xFFFF) return 0;
    uint64_t fileSize = headerSize + regions->tables.bytes.size;
    for (int kind = 0; kind < kinds; kind++) fileSize += regions->palettes[kind].bytes.size;
    for (uint32_t j = 0; j < d->levelCount; j++) fileSize += regions->levels[j].bytes.size;
    if (fileSize > 0xFFFFFFFFull) return 0;

    // The buffer may already hold data. Its size is advanced in the last step, so a failure in
    // between leaves the earlier contents as they were counted.
    uint64_t start = out->size;
    uint8_t* file = reserveTail(out, fileSize);
    if (!file) return 0;
    memset(file, 0, headerSize);
    file[0] = 'H';
    file[1] = 'x';
    putBE(file + 2, headerSize, 2);
    putBE(file + 6, fileSize, 4);
    putBE(file + 12, d->width, 2);
    putBE(file + 14, d->height, 2);
    file[16] = (uint8_t)d->levelCount;
    file[17] = (uint8_t)d->faceCount;
    file[18] = (uint8_t)d->format;
    putBE(file + 19, d->flags, 2);
    memcpy(file + 21, d->unexamined, sizeof(d->unexamined));
    // A generator of its own makes these bytes depend on the seed alone, not on how many values
    // buildRegions drew.
    SynthRandom random = {d->seed ^ 0x48780001u};
    for (uint64_t i = headerFixedBytes + 4ull * d->levelCount; i < headerSize; i++)
        file[i] = (uint8_t)nextRandom(&random);

    uint64_t offset = headerSize;
    for (int kind = 0; kind < 4; kind++) {
        // Eight bytes per palette: offset in 3, size in 3, entry count in 2. Kind 2 sits at byte
        // 49, and the fourth descriptor ends at 65, where the table fields start.
        uint8_t* descriptor = file + 33 + 8 * kind;
        if (kind >= kinds) {
            // Absent palettes keep size and count 0; their offset is not examined.
            putBE(descriptor, d->absentPaletteOffsets[kind - 2] & 0xFFFFFF, 3);
            continue;
        }
        uint64_t size = regions->palettes[kind].bytes.size;
        if (offset > 0xFFFFFF || size > 0xFFFFFF) return 0;
        putBE(descriptor, offset, 3);
        putBE(descriptor + 3, size, 3);
        putBE(descriptor + 6, d->paletteCounts[kind], 2);
        memcpy(file + offset, regions->palettes[kind].bytes.data, size);
        offset += size;
    }
    // The table region must also start within three bytes' range. Levels come last and have
    // four-byte offsets, so they may lie beyond it.
    if (offset > 0xFFFFFF) return 0;
    putBE(file + 65, regions->tables.bytes.size, 2);
    putBE(file + 67, offset, 3);
    memcpy(file + offset, regions->tables.bytes.data, regions->tables.bytes.size);
    offset += regions->tables.bytes.size;
    for (uint32_t j = 0; j < d->levelCount; j++) {
        putBE(file + headerFixedBytes + 4 * j, offset, 4);
        memcpy(file + offset, regions->levels[j].bytes.data, regions->levels[j].bytes.size);
        offset += regions->levels[j].bytes.size;
    }
    // The order matters: the header CRC covers everything from byte 6 on, including this data CRC
    // at bytes 10 and 11.
    putBE(file + 10, crc16(file + headerSize, fileSize - headerSize), 2);
    putBE(file + 4, crc16(file + 6, headerSize - 6), 2);
    out->size = start + fileSize;
    return 1;
}

// Returns 1 on success and 0 otherwise. The report may be null; it is cleared once the description
// is accepted, so after a later failure it can hold partial figures.
int writeCrnFile(const CrnFileDescription* description, GrowBuffer* out, CrnWriteReport* report) {
    if (!descriptionValid(description)) return 0;
    CrnWriteReport localReport;
    if (!report) report = &localReport;
    memset(report, 0, sizeof(*report));
    WriterTables* tables = (WriterTables*)malloc(sizeof(WriterTables));
    WriterRegions* regions = (WriterRegions*)calloc(1, sizeof(WriterRegions));
    int ok = tables && regions && buildRegions(description, tables, regions, report) &&
             assembleFile(description, regions, out);
    if (regions) freeRegions(regions);
    free(regions);
    free(tables);
    return ok;
}

// Needs format, dimensions, level and face counts and palette counts set beforehand. It overwrites
// the array pointers without freeing them, so the description must not own arrays yet. On failure
// it releases what it got and returns 0.
int allocateCrnDescription(CrnFileDescription* d) {
    d->totalBlocks = crnTotalBlocks(d->width, d->height, d->levelCount, d->faceCount);
    uint64_t blocks = d->totalBlocks;
    int kinds = isDxt5(d) ? 4 : 2;
    for (int kind = 0; kind < 4; kind++) d->paletteEntries[kind] = nullptr;
    // An empty palette still gets one entry, so a null pointer can be read as failed allocation;
    // descriptionValid refuses the zero count later.
    for (int kind = 0; kind < kinds; kind++)
        d->paletteEntries[kind] = (uint64_t*)calloc(d->paletteCounts[kind] ? d->paletteCounts[kind] : 1,
                                                    sizeof(uint64_t));
    d->chunkSymbols = (uint8_t*)calloc(blocks / 4, 1);
    d->colorEndpointIndex = (uint16_t*)calloc(blocks, sizeof(uint16_t));
    d->colorSelectorIndex = (uint16_t*)calloc(blocks, sizeof(uint16_t));
    d->alphaEndpointIndex = isDxt5(d) ? (uint16_t*)calloc(blocks, sizeof(uint16_t)) : nullptr;
    d->alphaSelectorIndex = isDxt5(d) ? (uint16_t*)calloc(blocks, sizeof(uint16_t)) : nullptr;
    int ok = d->chunkSymbols && d->colorEndpointIndex && d->colorSelectorIndex;
    for (int kind = 0; kind < kinds; kind++) ok = ok && d->paletteEntries[kind];
    if (isDxt5(d)) ok = ok && d->alphaEndpointIndex && d->alphaSelectorIndex;
    if (!ok) freeCrnDescription(d);
    return ok;
}

// Also handles a partly allocated description, since free ignores null. Clearing the pointers
// makes a second call harmless; counts and dimensions stay.
void freeCrnDescription(CrnFileDescription* d) {
    for (int kind = 0; kind < 4; kind++) {
        free(d->paletteEntries[kind]);
        d->paletteEntries[kind] = nullptr;
    }
    free(d->chunkSymbols);
    free(d->colorEndpointIndex);
    free(d->colorSelectorIndex);
    free(d->alphaEndpointIndex);
    free(d->alphaSelectorIndex);
    d->chunkSymbols = nullptr;
    d->colorEndpointIndex = d->colorSelectorIndex = d->alphaEndpointIndex = d->alphaSelectorIndex = nullptr;
}
