// The CRN reader against the test-file writer: every generated file reads back to the
// values it was written from, the particular shapes the format allows read back too, files
// the rebuilding side could not reproduce are refused with the right result, and damaged
// files are refused without reading outside the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bits/bit_buffer.h"
#include "bits/bit_writer.h"
#include "bits/huffman.h"
#include "bits/huffman_writer.h"
#include "crn/crc16.h"
#include "crn/crn_header.h"
#include "crn/static_tables.h"
#include "crnsynth/crn_writer.h"
#include "crnsynth/synth_params.h"
#include "crnsynth/synth_random.h"
#include "pack/crn_content.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A generated file with the description and report it was written from.
struct Written {
    // Starts zeroed because the destructor frees it in any case, even when writeFrom stops before
    // filling it.
    CrnFileDescription description = {};
    CrnWriteReport report = {};
    Bytes file;
    // Frees what the description holds, so a Written is handed around by reference or pointer and
    // not copied.
    ~Written() { freeCrnDescription(&description); }
};

using Retouch = std::function<void(CrnFileDescription*)>;

// Generates, lets `retouch` change bit-level choices of the description, and writes.
void writeFrom(const SynthParams& params, Written* written, const Retouch& retouch = nullptr) {
    // The description receives all values of the file: the palettes, the reuse codes of the chunks
    // and the indices of every block.
    ASSERT_EQ(synthesizeDescription(&params, &written->description), 1);
    // This has to happen between generating and writing, so that the file, its tables and the
    // report all follow the changed description.
    if (retouch) retouch(&written->description);
    GrowBuffer out = {};
    ASSERT_EQ(writeCrnFile(&written->description, &out, &written->report), 1);
    // The bytes are copied into the vector, after which the writer's buffer can be freed.
    written->file.assign(out.data, out.data + out.size);
    freeGrowBuffer(&out);
}

// Reads a big-endian number of up to four bytes. Nothing is checked against the file's length, so
// the caller must know that the bytes are there.
uint32_t readBE(const Bytes& file, size_t offset, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; i++) value = value << 8 | file[offset + i];
    return value;
}

// Everything the reader finds equals what was written, down to where each region's codes end.
void expectReadsBack(const Written& w, const std::string& what) {
    SCOPED_TRACE(what);
    const CrnFileDescription& d = w.description;
    CrnContent c;
    // Without a successful read there is no content to compare, so the function stops here.
    ASSERT_EQ(readCrnContent(w.file.data(), w.file.size(), &c), crnReadOk);
    EXPECT_EQ(c.layout.fileSize, w.file.size());
    EXPECT_EQ(c.layout.format, d.format);
    EXPECT_EQ(c.layout.width, d.width);
    EXPECT_EQ(c.layout.height, d.height);
    EXPECT_EQ(c.layout.levelCount, d.levelCount);
    EXPECT_EQ(c.layout.faceCount, d.faceCount);
    // The loops at the end index the arrays of both sides up to this count, so a mismatch has to
    // stop the comparison.
    ASSERT_EQ(c.layout.totalBlocks, d.totalBlocks);
    // Twelve bytes from 21 to 32 have no meaning to the reader, but the writer must carry them
    // over from the description unchanged.
    EXPECT_EQ(0, memcmp(w.file.data() + 21, d.unexamined, 12));
    EXPECT_EQ(readBE(w.file, 19, 2), d.flags);

    // The tables must end at the same bit for reader and writer. Extra bits written after them do
    // not count as table bits, but the region has to be large enough for both.
    EXPECT_EQ(c.tableBits, w.report.tableBits);
    EXPECT_LE(c.tableBits + d.tableExtraBits, 8ull * c.layout.tablesSize);
    // Table 0 holds the chunk symbols. Table 1 belongs to palette 0, table 2 to palette 1, and for
    // DXT5 tables 3 and 4 to palettes 2 and 3; each needs at least one symbol per palette entry.
    int tableCount = d.format == crnFormatDxt5 ? 5 : 3;
    for (int t = 1; t < tableCount; t++)
        EXPECT_GE(c.tableSymbolCounts[t], d.paletteCounts[t == 1 ? 0 : t == 2 ? 1 : t - 1]);
    // A chunk symbol packs four codes of two bits into one byte, so there are at most 256 of them.
    EXPECT_LE(c.tableSymbolCounts[0], 256u);

    for (int kind = 0; kind < crnPaletteCount(&c.layout); kind++) {
        const CrnPaletteContent& p = c.palettes[kind];
        // The counts must agree before the entries are compared, as the loop indexes both arrays
        // with the same count.
        ASSERT_EQ(p.count, d.paletteCounts[kind]) << "kind " << kind;
        for (uint32_t i = 0; i < p.count; i++)
            ASSERT_EQ(p.entries[i], d.paletteEntries[kind][i]) << "kind " << kind << " entry " << i;
        // Equal bit positions after the palette's own tables and after its entries show that no
        // code was read too many or too few, even where the values happen to agree.
        EXPECT_EQ(p.tableBits, w.report.paletteTableBits[kind]);
        EXPECT_EQ(p.codedBits, w.report.paletteCodedBits[kind]);
        EXPECT_LE(p.codedBits, 8ull * c.layout.palettes[kind].size);
    }
    // Sum of the block counts of the levels before this one, which is where the level's blocks
    // start in the index arrays shared by all levels.
    uint64_t first = 0;
    for (uint32_t j = 0; j < c.layout.levelCount; j++) {
        EXPECT_EQ(c.levels[j].firstBlock, first);
        EXPECT_EQ(c.levels[j].codedBits, w.report.levelCodedBits[j]) << "level " << j;
        EXPECT_LE(c.levels[j].codedBits, 8ull * c.layout.levels[j].size);
        first += levelGeometry(&c.layout, j).blockCount;
    }
    // There is one symbol for every four blocks, so 24 blocks have 6 symbols.
    EXPECT_EQ(0, memcmp(c.chunkSymbols, d.chunkSymbols, d.totalBlocks / 4));
    for (uint64_t b = 0; b < d.totalBlocks; b++) {
        ASSERT_EQ(c.colorEndpointIndex[b], d.colorEndpointIndex[b]) << "block " << b;
        ASSERT_EQ(c.colorSelectorIndex[b], d.colorSelectorIndex[b]) << "block " << b;
        // Only DXT5 has alpha indices. For DXT1 the reader must leave the array pointer null.
        if (d.format == crnFormatDxt5) {
            ASSERT_EQ(c.alphaEndpointIndex[b], d.alphaEndpointIndex[b]) << "block " << b;
            ASSERT_EQ(c.alphaSelectorIndex[b], d.alphaSelectorIndex[b]) << "block " << b;
        } else {
            EXPECT_EQ(c.alphaEndpointIndex, nullptr);
        }
    }
    freeCrnContent(&c);
}

TEST(CrnReaderRoundTrip, EveryRandomFileReadsBackAsWritten) {
    // The seed decides all parameters, so the number in a failure message is enough to produce the
    // same file again.
    for (uint64_t seed = 0; seed < 150; seed++) {
        SynthParams params;
        randomSynthParams(seed, &params);
        Written w;
        writeFrom(params, &w);
        expectReadsBack(w, "seed " + std::to_string(seed));
    }
}

// The defaults with the format set. The cases below assign the whole struct from it first and then
// change single fields.
SynthParams smallParams(uint32_t format) {
    SynthParams p;
    defaultSynthParams(&p);
    p.format = format;
    return p;
}

// Reuse code of block `b` of a chunk (0 top-left, 1 bottom-left, 2 top-right, 3 bottom-right).
uint32_t codeOf(uint8_t symbol, int b) { return (symbol >> (2 * b)) & 3; }

// The shape function gets an uninitialized struct and has to fill all of it. The check looks at
// the written file before it is read back, so a case can't pass without having the shape its name
// claims.
struct ShapeCase {
    const char* name;
    std::function<void(SynthParams*)> shape;
    std::function<void(const Written&)> check;   // what makes the case what it claims to be
};

TEST(CrnReaderRoundTrip, ParticularShapesReadBack) {
    const ShapeCase cases[] = {
        {"1x1 cube map DXT5",
         [](SynthParams* p) {
             *p = smallParams(crnFormatDxt5);
             // Even a 1x1 face takes a whole chunk of four blocks, so six faces have 24.
             p->width = p->height = 1;
             p->faceCount = 6;
         },
         [](const Written& w) { EXPECT_EQ(w.description.totalBlocks, 24u); }},
        {"code 1 everywhere, also at the first block",
         [](SynthParams* p) {
             *p = smallParams(crnFormatDxt5);
             p->levelCount = 7;
             // With the other three weights at 0, code 1 is the only one left to choose.
             p->reuseWeights[0] = p->reuseWeights[2] = p->reuseWeights[3] = 0;
         },
         [](const Written& w) {
             // 0x55 is 01 01 01 01 in binary, so code 1 for each of the four blocks.
             EXPECT_EQ(w.description.chunkSymbols[0], 0x55);
             // The very first block has no block before it to take an index from, and code 1 then
             // gives index 0.
             EXPECT_EQ(w.description.colorEndpointIndex[0], 0);
             EXPECT_EQ(w.description.alphaEndpointIndex[0], 0);
         }},
        {"codes 2 and 3 across face boundaries",
         [](SynthParams* p) {
             *p = smallParams(crnFormatDxt1);
             p->width = p->height = 16;
             p->faceCount = 6;
             // Without code 1 the choice is between a new index and the codes 2 and 3, which makes
             // it likely that some face starts with one of the latter.
             p->reuseWeights[1] = 0;
             p->reuseWeights[2] = p->reuseWeights[3] = 10;
         },
         [](const Written& w) {
             // 16x16: 4x4 blocks per face, 4 chunks per face; chunk 4 is face 1's first.
             int crossing = 0;
             // Looks at the top-left block of the first chunk of faces 1 to 5. A code of 2 or 3
             // there reaches back into the preceding face; on face 0 the same place allows no code
             // 2, as the first reject case shows.
             for (int chunk = 4; chunk < 24; chunk += 4)
                 crossing += codeOf(w.description.chunkSymbols[chunk], 0) >= 2;
             EXPECT_GT(crossing, 0);
         }},
        {"duplicate entries, used at several positions",
         [](SynthParams* p) {
             *p = smallParams(crnFormatDxt5);
             p->width = p->height = 128;
             // Equal entries have to keep their separate positions, because the rebuilt file must
             // name the same index and not merely an equal value.
             p->duplicatePercent = 60;
             p->paletteCounts[0] = p->paletteCounts[1] = 40;
             p->usedPercent = 100;
         },
         [](const Written& w) {
             const CrnFileDescription& d = w.description;
             int equalPairsUsed = 0;
             // A pair of equal entries counts only when blocks use both of them. If one were
             // unused, a reader that always picked the first equal entry might go unnoticed.
             std::vector<bool> used(d.paletteCounts[1]);
             for (uint64_t b = 0; b < d.totalBlocks; b++) used[d.colorSelectorIndex[b]] = true;
             for (uint32_t i = 0; i < d.paletteCounts[1]; i++)
                 for (uint32_t k = i + 1; k < d.paletteCounts[1]; k++)
                     equalPairsUsed += used[i] && used[k] &&
                                       d.paletteEntries[1][i] == d.paletteEntries[1][k];
             EXPECT_GT(equalPairsUsed, 0);
         }},
        {"8192-entry palettes, random order",
         [](SynthParams* p) {
             *p = smallParams(crnFormatDxt5);
             // 512x512 has 128 x 128 = 16384 blocks, twice as many as a palette has entries here,
             // so half of the entries can well be used.
             p->width = p->height = 512;
             // 8192 is the largest palette count that header validation accepts.
             for (int kind = 0; kind < 4; kind++) p->paletteCounts[kind] = 8192;
             p->order = synthOrderRandom;
             p->usedPercent = 50;
         },
         [](const Written& w) { EXPECT_EQ(w.description.paletteCounts[3], 8192u); }},
        {"one-entry palettes",
         [](SynthParams* p) {
             *p = smallParams(crnFormatDxt5);
             // With a single entry per palette every index can only be 0.
             for (int kind = 0; kind < 4; kind++) p->paletteCounts[kind] = 1;
         },
         [](const Written&) {}},
        {"non-zero padding and extra padding bytes",
         [](SynthParams* p) {
             *p = smallParams(crnFormatDxt1);
             p->levelCount = 7;
             p->randomPadding = 1;
             p->maxExtraPaddingBytes = 3;
         },
         [](const Written& w) {
             // Some region carries set bits after its last code.
             CrnLayout layout;
             // A failure here returns from this function only; the comparison after it still runs.
             ASSERT_EQ(validateCrnHeader(&layout, w.file.data(), w.file.size()), 1);
             int setBits = 0;
             for (uint32_t j = 0; j < layout.levelCount; j++) {
                 const uint8_t* region = w.file.data() + layout.levels[j].offset;
                 // Walks from the bit after the last code to the end of the region. Bits count
                 // from the top of each byte, so bit 13 is in byte 1 and is shifted down by 7 - 5
                 // = 2.
                 for (uint64_t bit = w.report.levelCodedBits[j]; bit < 8ull * layout.levels[j].size; bit++)
                     setBits += (region[bit / 8] >> (7 - bit % 8)) & 1;
             }
             EXPECT_GT(setBits, 0);
         }},
        {"extra bits after the tables, oversized and incomplete tables, unused codes",
         [](SynthParams* p) {
             *p = smallParams(crnFormatDxt5);
             // 37 is not a multiple of 8, so the extra bits fill some whole bytes and part of
             // another. The region must have room for them on top of the tables.
             p->tableExtraBits = 37;
             p->extraTableSymbols = 200;
             p->incompleteCodes = 1;
             p->unusedCodes = 15;
         },
         [](const Written& w) { EXPECT_GE(8ull * readBE(w.file, 65, 2), w.report.tableBits + 37); }},
        {"header bytes nobody examines",
         [](SynthParams* p) {
             *p = smallParams(crnFormatDxt1);
             p->randomHeaderBytes = 1;
             // The check needs flags other than 0, so it depends on what this seed generates; with
             // another seed it may fail.
             p->seed = 5;
         },
         [](const Written& w) { EXPECT_NE(w.description.flags, 0); }},
        {"long thin DXT1, sizes not multiples of 8",
         [](SynthParams* p) {
             *p = smallParams(crnFormatDxt1);
             // Level 0 is 250 x 1 blocks, rounded up to 250 x 2, and level 1 is 125 x 1, rounded
             // up to 126 x 2, so both directions need filler blocks.
             p->width = 1000;
             p->height = 3;
             // The tenth level, 1000 >> 9, is where the width reaches 1.
             p->levelCount = 10;
         },
         [](const Written&) {}},
        {"16 levels past the end of the mip chain",
         [](SynthParams* p) {
             *p = smallParams(crnFormatDxt5);
             p->width = 9;
             p->height = 17;
             // 9x17 is down to 1x1 at level 4. The levels from 5 to 15 repeat that size, each with
             // one chunk of its own.
             p->levelCount = 16;
         },
         [](const Written&) {}},
    };
    for (const ShapeCase& test : cases) {
        SynthParams params;
        test.shape(&params);
        Written w;
        writeFrom(params, &w);
        SCOPED_TRACE(test.name);
        // Runs ahead of the comparison, so that a case which lost its shape is reported even if
        // the file reads back well.
        test.check(w);
        expectReadsBack(w, test.name);
    }
}

// Bits of a file replaced in place, with both CRCs made valid again.
void overwriteBits(Bytes& file, uint64_t bitPos, uint32_t value, unsigned n) {
    // The highest of the n bits goes first. Writing the value 2 in two bits at position 10 sets
    // mask 0x20 of byte 1 and clears mask 0x10. Bits outside the range stay, so the new code must
    // be as long as the old one if the codes after it are to keep their places. The stored CRCs
    // are renewed separately by fixCrcs.
    for (unsigned i = 0; i < n; i++, bitPos++) {
        uint8_t mask = (uint8_t)(0x80 >> (bitPos % 8));
        if ((value >> (n - 1 - i)) & 1) file[bitPos / 8] |= mask;
        else file[bitPos / 8] &= (uint8_t)~mask;
    }
}

// The header size must be above 6 and no more than the file's length, or the lengths computed here
// would wrap around or reach past the end.
void fixCrcs(Bytes& file) {
    uint32_t headerSize = readBE(file, 2, 2);
    // The data CRC comes first because its bytes 10 and 11 lie in the range of the header CRC. In
    // the other order the header CRC would be out of date at once.
    uint16_t data = crc16(file.data() + headerSize, file.size() - headerSize);
    file[10] = (uint8_t)(data >> 8);
    file[11] = (uint8_t)data;
    uint16_t header = crc16(file.data() + 6, headerSize - 6);
    file[4] = (uint8_t)(header >> 8);
    file[5] = (uint8_t)header;
}

// The CRN table `index` of a file, as the reader sees it.
void readCrnTable(const Bytes& file, int index, HuffmanTable* table) {
    CrnLayout layout;
    ASSERT_EQ(validateCrnHeader(&layout, file.data(), file.size()), 1);
    BitBuffer bits = {file.data() + layout.tablesOffset, nullptr, layout.tablesSize, 0, 0};
    static HuffmanTable scratch;
    // The tables have no index, so the ones before the wanted one are read too, each overwriting
    // the last, and the wanted one is left in the end.
    for (int t = 0; t <= index; t++) ASSERT_EQ(readHuffmanTable(&bits, table, &scratch), 1);
}

// The first symbol of `table` at or above `from` that has a code.
uint32_t codedSymbolFrom(const HuffmanTable& table, uint32_t from) {
    uint32_t s = from;
    while (s < table.symbolCount && table.codeLengths[s] == 0) s++;
    // Symbols without a code have length 0 and can't be written into a file, so a case that finds
    // no coded symbol has nothing to damage with.
    EXPECT_LT(s, table.symbolCount);
    return s;
}

// The level offsets are four-byte numbers from byte 70 on. The result is a bit position in the
// whole file, as overwriteBits takes it.
uint64_t levelBit(const Bytes& file, uint32_t level) { return 8ull * readBE(file, 70 + 4 * level, 4); }

// A single-chunk DXT1 file (8x8, one level) with one-entry palettes: its level bits are
// the chunk code, then per block an endpoint delta (code 0 only) and a selector index.
SynthParams oneChunkParams() {
    SynthParams p = smallParams(crnFormatDxt1);
    p.width = p.height = 8;
    p.paletteCounts[0] = p.paletteCounts[1] = 1;
    // With code 0 as the only choice each block has its own endpoint delta, and the chunk symbol
    // is 0.
    p.reuseWeights[1] = p.reuseWeights[2] = p.reuseWeights[3] = 0;   // every block new
    return p;
}

// The steps run in the order of the fields. The retouch must leave a file that reads well; only
// the damage may make it fail, and with exactly the expected result.
struct RejectCase {
    const char* name;
    std::function<void(SynthParams*)> shape;
    Retouch retouch;
    std::function<void(Written*)> damage;
    CrnReadResult expected;
};

TEST(CrnReaderRejects, FilesTheRebuildCouldNotReproduce) {
    static HuffmanTable table;
    const RejectCase cases[] = {
        {"reuse code 2 in row 0 of face 0",
         [](SynthParams* p) {
             *p = smallParams(crnFormatDxt1);
             p->width = p->height = 16;     // 2x2 chunks
             p->paletteCounts[0] = 1;       // every reuse code designates entry 0
         },
         [](CrnFileDescription* d) {
             // Codes 1 in the top chunk row, top-left code 2 below: two symbols of one bit each,
             // so swapping the first chunk's code keeps the rest of the level in step.
             const uint8_t symbols[4] = {0x55, 0x55, 0x56, 0x56};
             memcpy(d->chunkSymbols, symbols, 4);
         },
         [](Written* w) {
             // Table 0 is the one for chunk symbols.
             readCrnTable(w->file, 0, &table);
             // Equal lengths let the new code take the place of the old one exactly; a longer or
             // shorter one would shift every code after it.
             ASSERT_EQ(table.codeLengths[0x56], table.codeLengths[0x55]);
             // 0x56 differs from 0x55 in the top-left block only, which goes from code 1 to code
             // 2. Chunk 0 is in the first row of face 0, where code 2 has no row above to refer
             // to.
             overwriteBits(w->file, levelBit(w->file, 0), huffmanCode(&table, 0x56), table.codeLengths[0x56]);
         },
         crnReadBadLevel},
        {"color selector index not below the palette count",
         [](SynthParams* p) { *p = oneChunkParams(); },
         [](CrnFileDescription* d) {
             // The palette still has one entry, so index 1 decodes but is out of range.
             d->tableSymbolCounts[2] = 2;   // symbol 1 gets a code, though no block uses it
             d->unusedCodes = 1;
         },
         [](Written* w) {
             // Table 2 belongs to the color selectors, table 1 to the color endpoints.
             readCrnTable(w->file, 2, &table);
             uint32_t s = codedSymbolFrom(table, 1);
             // chunk code, delta code, then block 0's selector
             overwriteBits(w->file, levelBit(w->file, 0) + 2, huffmanCode(&table, s), table.codeLengths[s]);
         },
         crnReadBadLevel},
        {"endpoint delta not below the palette count",
         [](SynthParams* p) { *p = oneChunkParams(); },
         [](CrnFileDescription* d) {
             // The same trick for the endpoints: delta 1 gets a code while the palette count stays
             // at 1.
             d->tableSymbolCounts[1] = 2;
             d->unusedCodes = 1;
         },
         [](Written* w) {
             readCrnTable(w->file, 1, &table);
             uint32_t s = codedSymbolFrom(table, 1);
             // The chunk code takes one bit, so the delta of block 0 starts right after it at bit
             // 1.
             overwriteBits(w->file, levelBit(w->file, 0) + 1, huffmanCode(&table, s), table.codeLengths[s]);
         },
         crnReadBadLevel},
        {"undecodable chunk code",
         [](SynthParams* p) {
             *p = oneChunkParams();
             // The only symbol has the code 0, and with an incomplete code nothing is assigned to
             // a leading 1 bit.
             p->incompleteCodes = 1;
         },
         nullptr,
         [](Written* w) { overwriteBits(w->file, levelBit(w->file, 0), 1, 1); },   // only '0' is a code
         crnReadBadLevel},
        {"level bits running out",
         [](SynthParams* p) { *p = smallParams(crnFormatDxt5); },
         nullptr,
         [](Written* w) {
             w->file.pop_back();   // the last byte holds at least one coded bit
             uint32_t size = (uint32_t)w->file.size();
             // The file size in the header has to shrink along with the file. Otherwise header
             // validation would refuse the file before the level is ever read.
             for (int i = 0; i < 4; i++) w->file[6 + i] = (uint8_t)(size >> (24 - 8 * i));
         },
         crnReadBadLevel},
        {"palette field symbol above its mask",
         [](SynthParams* p) { *p = smallParams(crnFormatDxt1); },
         [](CrnFileDescription* d) {
             // The table grows to 32 symbols, so that a symbol from 16 on can have a code although
             // the entries' fields do not allow it.
             d->paletteTableSymbolCounts[1][0] = 32;
             d->unusedCodes = 60;
         },
         [](Written* w) {
             CrnLayout layout;
             ASSERT_EQ(validateCrnHeader(&layout, w->file.data(), w->file.size()), 1);
             BitBuffer bits = {w->file.data() + layout.palettes[1].offset, nullptr, layout.palettes[1].size, 0, 0};
             static HuffmanTable scratch;
             // After this the cursor stands on the first code of the palette's entries, the place
             // to be overwritten.
             ASSERT_EQ(readHuffmanTable(&bits, &table, &scratch), 1);
             // 16 is the first symbol above the mask of 15.
             uint32_t s = codedSymbolFrom(table, 16);
             // The cursor counts from the start of the palette region, so the region's own
             // position in bits has to be added.
             overwriteBits(w->file, 8ull * layout.palettes[1].offset + bits.bitPos, huffmanCode(&table, s),
                           table.codeLengths[s]);
         },
         crnReadBadPalette},
        {"data CRC that does not match",
         [](SynthParams* p) { *p = smallParams(crnFormatDxt1); },
         nullptr,
         [](Written* w) { w->file.back() ^= 1; },
         crnReadBadDataCrc},
        {"file shorter than its header says",
         [](SynthParams* p) { *p = smallParams(crnFormatDxt1); },
         nullptr,
         [](Written* w) { w->file.pop_back(); },
         crnReadBadHeader},
        {"signature",
         [](SynthParams* p) { *p = smallParams(crnFormatDxt1); },
         nullptr,
         [](Written* w) { w->file[1] = 'X'; },
         crnReadBadHeader},
    };
    for (const RejectCase& test : cases) {
        SCOPED_TRACE(test.name);
        SynthParams params;
        test.shape(&params);
        Written w;
        writeFrom(params, &w, test.retouch);
        CrnContent c;
        // The file must be accepted before it is damaged. This shows that neither its shape nor
        // the retouch is the reason for the later refusal.
        ASSERT_EQ(readCrnContent(w.file.data(), w.file.size(), &c), crnReadOk);
        freeCrnContent(&c);
        test.damage(&w);
        // Valid CRCs let the reader get as far as the damaged part. The data CRC case has to keep
        // its mismatch, and the header cases must be refused for the header whatever the CRCs say.
        if (test.expected != crnReadBadDataCrc && test.expected != crnReadBadHeader) fixCrcs(w.file);
        CrnReadResult result = readCrnContent(w.file.data(), w.file.size(), &c);
        EXPECT_EQ(result, test.expected) << crnReadResultText(result);
        // After a refusal no index array may be left for a caller to take for a result.
        EXPECT_EQ(c.colorEndpointIndex, nullptr);
        freeCrnContent(&c);
    }
}

// The file with its tables region replaced: header fields, offsets and CRCs follow.
Bytes withTables(const Bytes& file, const BitWriter& tables) {
    // The old layout tells where the tables begin and where level 0 starts. Everything before the
    // tables, the palettes included, keeps its offset.
    CrnLayout layout;
    EXPECT_EQ(validateCrnHeader(&layout, file.data(), file.size()), 1);
    Bytes out(file.begin(), file.begin() + layout.tablesOffset);
    out.insert(out.end(), tables.bytes.data, tables.bytes.data + tables.bytes.size);
    // Level 0 starts directly after the old tables, so copying from there takes over all levels
    // and leaves out nothing but the old tables.
    out.insert(out.end(), file.begin() + layout.levels[0].offset, file.end());
    // Signed, since the new tables may be shorter than the old ones. If the tables grow from 20 to
    // 23 bytes, a level at 138 moves to 141.
    int64_t shift = (int64_t)tables.bytes.size - layout.tablesSize;
    out[65] = (uint8_t)(tables.bytes.size >> 8);
    out[66] = (uint8_t)tables.bytes.size;
    for (uint32_t j = 0; j < layout.levelCount; j++) {
        uint32_t offset = (uint32_t)(layout.levels[j].offset + shift);
        for (int i = 0; i < 4; i++) out[70 + 4 * j + i] = (uint8_t)(offset >> (24 - 8 * i));
    }
    for (int i = 0; i < 4; i++) out[6 + i] = (uint8_t)(out.size() >> (24 - 8 * i));
    // Comes last because the table size, level offsets and file size written above are all covered
    // by the header CRC.
    fixCrcs(out);
    return out;
}

TEST(CrnReaderRejects, ChunkTableOf257Symbols) {
    SynthParams params = smallParams(crnFormatDxt1);
    Written w;
    writeFrom(params, &w);
    CrnLayout layout;
    ASSERT_EQ(validateCrnHeader(&layout, w.file.data(), w.file.size()), 1);
    // Re-describe the chunk table with 256 and with 257 symbols (the extra ones without
    // codes) and keep the other tables' bits as they are.
    BitBuffer bits = {w.file.data() + layout.tablesOffset, nullptr, layout.tablesSize, 0, 0};
    static HuffmanTable chunk, scratch;
    // The cursor now stands at the end of the chunk table, which is where copying the remaining
    // tables starts below.
    ASSERT_EQ(readHuffmanTable(&bits, &chunk, &scratch), 1);
    for (uint32_t symbols : {256u, 257u}) {
        SCOPED_TRACE(symbols);
        // Symbols past the original count keep length 0, which means no code, so the codes of the
        // real symbols do not change and the levels still decode.
        uint8_t lengths[257] = {};
        memcpy(lengths, chunk.codeLengths, chunk.symbolCount);
        BitWriter tables = {};
        ASSERT_EQ(writeHuffmanTable(&tables, lengths, symbols), 1);
        // The copy goes bit by bit because the chunk table need not end on a byte boundary, and
        // its new description may end at another bit position than the old one.
        for (uint64_t bit = bits.bitPos; bit < 8ull * layout.tablesSize; bit++) {
            const uint8_t* region = w.file.data() + layout.tablesOffset;
            putBits(&tables, (region[bit / 8] >> (7 - bit % 8)) & 1, 1);
        }
        Bytes file = withTables(w.file, tables);
        freeGrowBuffer(&tables.bytes);
        CrnContent c;
        // 256 symbols show that the rebuilt file itself is fine; the one symbol more is then the
        // only reason for the refusal.
        EXPECT_EQ(readCrnContent(file.data(), file.size(), &c), symbols == 256 ? crnReadOk : crnReadBadTables);
        freeCrnContent(&c);
        // Without the levels the chunk table's size does not matter.
        EXPECT_EQ(readCrnPalettes(file.data(), file.size(), &c), crnReadOk);
        // The larger count is still reported as it was read, even though nothing refused it.
        EXPECT_EQ(c.tableSymbolCounts[0], symbols);
        freeCrnContent(&c);
    }
}

// Returns an empty vector for a file that can't be opened, which the test below takes as a reason
// to skip.
Bytes corpusFile(const char* name) {
    std::string path = std::string(QVTX_CORPUS_DIR) + "/" + name;
    Bytes bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t piece[65536];
    size_t n;
    while ((n = fread(piece, 1, sizeof(piece), f)) > 0) bytes.insert(bytes.end(), piece, piece + n);
    fclose(f);
    return bytes;
}

// The corpus files are of an older revision: their chunk table has 512 symbols, so the
// whole file is refused at the tables. Of their palettes only the color endpoints use the
// entry coding read here; the color selector palette's table has more than 16 symbols
// and its first field code is already above 15.
TEST(CrnReaderCorpus, OlderRevisionFilesAreRefusedAtTheTables) {
    for (const char* name : {"test-dxt1.crn", "test-dxt5.crn"}) {
        SCOPED_TRACE(name);
        Bytes file = corpusFile(name);
        if (file.empty()) GTEST_SKIP() << "corpus not available";
        CrnContent c;
        // The reader refuses the file at the tables although header and data CRC are fine, as the
        // corpus test shows for the same files.
        EXPECT_EQ(readCrnContent(file.data(), file.size(), &c), crnReadBadTables);
        // The content has to be freed before the same variable is filled again by the next read.
        freeCrnContent(&c);
        EXPECT_EQ(readCrnPalettes(file.data(), file.size(), &c), crnReadBadPalette);
        EXPECT_EQ(c.tableSymbolCounts[0], 512u);
        // The refusal comes from a later palette, so the first one must already be complete in the
        // content, with its count and entries.
        const CrnPaletteContent& endpoints = c.palettes[0];
        EXPECT_EQ(endpoints.count, c.layout.palettes[0].count);
        ASSERT_NE(endpoints.entries, nullptr);
        // The entries end in the region's last byte: only padding follows.
        EXPECT_LE(endpoints.codedBits, 8ull * c.layout.palettes[0].size);
        // Together with the check above this puts the end of the entries in the last eight bits:
        // for a region of 100 bytes, between 793 and 800.
        EXPECT_GT(endpoints.codedBits, 8ull * c.layout.palettes[0].size - 8);
        freeCrnContent(&c);
    }
}

// Damaged files with valid CRCs: whatever the result, nothing is read outside the file
// (the sanitizer builds check that), and what is accepted is in range.
TEST(CrnReaderHostile, DamagedFilesAreReadSafely) {
    // A fixed start value makes every run damage the same bits, so a failure can be repeated.
    SynthRandom random = {99};
    int accepted = 0, refused = 0;
    for (uint64_t seed = 0; seed < 40; seed++) {
        SynthParams params;
        randomSynthParams(seed, &params);
        // The limits on sides, levels and palettes keep the files small, so that a flipped bit
        // often hits a header field, a table or a code. A side of 64 is down to 1 after seven
        // levels.
        params.width = params.width > 64 ? 64 : params.width;
        params.height = params.height > 64 ? 64 : params.height;
        params.levelCount = params.levelCount > 7 ? 7 : params.levelCount;
        for (int kind = 0; kind < 4; kind++)
            params.paletteCounts[kind] = params.paletteCounts[kind] > 300 ? 300 : params.paletteCounts[kind];
        Written w;
        writeFrom(params, &w);
        // 25 damaged copies of each of the 40 files make 1000 reads.
        for (int trial = 0; trial < 25; trial++) {
            Bytes file = w.file;
            int flips = (int)randomBetween(&random, 1, 4);
            for (int k = 0; k < flips; k++) {
                uint64_t bit = nextRandom(&random) % (8ull * file.size());
                // The same bit can be drawn twice, which undoes the first flip, so a copy may end
                // up as it was written and be accepted rightly.
                file[bit / 8] ^= (uint8_t)(0x80 >> (bit % 8));
            }
            // The flips may have hit the header size itself. fixCrcs would then compute a wrapped
            // length or read past the end, so such a file goes to the reader with its CRCs as they
            // are.
            if (readBE(file, 2, 2) > 6 && readBE(file, 2, 2) < file.size()) fixCrcs(file);
            CrnContent c;
            CrnReadResult result = readCrnContent(file.data(), file.size(), &c);
            if (result != crnReadOk) {
                refused++;
                continue;
            }
            accepted++;
            // An accepted file may hold other values than were written, but its indices must point
            // into the palettes, since whoever uses them looks up entries without asking again.
            for (uint64_t b = 0; b < c.layout.totalBlocks; b++) {
                ASSERT_LT(c.colorEndpointIndex[b], c.palettes[0].count);
                ASSERT_LT(c.colorSelectorIndex[b], c.palettes[1].count);
            }
            // Codes that ran past the end of their level's region would have been taken from bytes
            // that belong to something else.
            for (uint32_t j = 0; j < c.layout.levelCount; j++)
                ASSERT_LE(c.levels[j].codedBits, 8ull * c.layout.levels[j].size);
            freeCrnContent(&c);
        }
    }
    // Both outcomes have to occur. If every file were refused the range checks above would never
    // run, and if none were, the damage would have tested nothing.
    EXPECT_GT(refused, 0);
    EXPECT_GT(accepted, 0);   // flips in padding or into other valid codes
}

}  // namespace
