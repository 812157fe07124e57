// A minimal CRN writer for tests. It codes the file the way a CRN encoder does (Huffman
// codes from symbol frequencies, reuse codes where a block repeats the indices of its
// left or upper neighbour) and writes the model streams that describe the same file.
#include "support/tiny_crn.h"

#include <algorithm>
#include <cstring>

#include "bits/bit_writer.h"
#include "bits/huffman_writer.h"
#include "crn/crc16.h"
#include "crn/static_tables.h"
#include "rebuild/level_coding.h"
#include "rebuild/palette_coding.h"
#include "support/rebuild_fixture.h"

namespace {

// Turns a small description of palettes and block indices into a CRN file and the nine model
// streams that stand for it. writeTinyCrn first derives reuse codes and a symbol list for each
// level, then builds Huffman codes from the counts over all levels, and only then emits bits,
// because no code is known before all symbols are counted. Palette and level regions are written
// one by one, each leaving its tail for stream 8, and at the end the header is filled in and the
// streams are put together.
typedef std::vector<uint8_t> Bytes;

void setBE(Bytes& bytes, size_t offset, uint64_t value, unsigned n) {
    // Overwrites bytes that must already exist, high byte first: 0x012345 with n = 3 gives 01 23
    // 45.
    for (unsigned i = 0; i < n; i++) bytes[offset + i] = (uint8_t)(value >> (8 * (n - 1 - i)));
}

// Both arrays are indexed by symbol. A symbol that was never counted keeps length 0, so putSymbol
// must only get symbols that were in the frequencies.
struct Code {
    std::vector<uint8_t> lengths;
    std::vector<uint16_t> codes;
};

Code makeCode(const std::vector<uint32_t>& frequencies) {
    Code code;
    uint32_t n = (uint32_t)frequencies.size();
    code.lengths.assign(n, 0);
    code.codes.assign(n, 0);
    buildCodeLengths(frequencies.data(), n, maxHuffmanCodeLength, code.lengths.data());
    assignCanonicalCodes(code.lengths.data(), n, code.codes.data());
    return code;
}

void putSymbol(BitWriter* writer, const Code& code, uint32_t symbol) {
    putBits(writer, code.codes[symbol], code.lengths[symbol]);
}

Bytes takeWriterBytes(BitWriter* writer) {
    // The bytes are copied before the buffer is freed, and the writer is then reset, so the next
    // region starts again at bit 0.
    Bytes bytes(writer->bytes.data, writer->bytes.data + writer->bytes.size);
    freeGrowBuffer(&writer->bytes);
    *writer = BitWriter{};
    return bytes;
}

// Ends a region's bitstream at a byte boundary and stores its tail, in the form the
// decoder's raw bit copy reads, in `stored`.
Bytes finishRegion(BitWriter* writer, bool noisy, Bytes& stored) {
    // For a noisy region ending at bit 13, three one bits fill the second byte and 0xA5 follows.
    // The region has 24 bits, so the tail is 11 bits long, and stored receives 0x0B, then 0x07
    // (the low three bits of the second byte), then 0xA5. A tail of zero bits stores only its
    // length.
    uint64_t end = writer->bitCount;
    if (noisy) {
        unsigned pad = (unsigned)((8 - end % 8) % 8);
        putBits(writer, (1u << pad) - 1, pad);
        putBits(writer, 0xA5, 8);
    } else {
        alignToByte(writer);
    }
    Bytes region = takeWriterBytes(writer);
    uint64_t tailBits = region.size() * 8 - end;
    appendVarintTo(stored, (uint32_t)tailBits);
    if (tailBits != 0) {
        size_t first = (size_t)(end / 8);
        stored.push_back((uint8_t)(region[first] & (0xFF >> (end % 8))));
        stored.insert(stored.end(), region.begin() + first + 1, region.end());
    }
    return region;
}

// Rank of `entry` among the remaining values ordered by distance to prev, then value.
uint32_t rankOf(const std::vector<uint64_t>& remaining, uint64_t entry, uint64_t prev, int kind) {
    // The nearest value has rank 0. Both comparisons are strict, so equal entries share one rank
    // and it does not matter which copy is meant.
    uint32_t d = paletteDistance(entry, prev, kind);
    uint32_t rank = 0;
    for (uint64_t x : remaining) {
        uint32_t dx = paletteDistance(x, prev, kind);
        if (dx < d || (dx == d && x < entry)) rank++;
    }
    return rank;
}

Bytes paletteStream(const std::vector<uint64_t>& palette, const std::vector<uint64_t>& used, int kind) {
    std::vector<uint64_t> missing = palette;
    // One copy is removed for each used value, so extra copies stay in the missing list: palette
    // {5, 9, 5} with 5 and 9 used leaves {5}. Each used value must occur in the palette and be
    // listed once, or find would have nothing to erase.
    for (uint64_t v : used) missing.erase(std::find(missing.begin(), missing.end(), v));
    Bytes stream;
    appendVarintTo(stream, (uint32_t)missing.size());
    for (uint64_t v : missing) appendLE(stream, v, (unsigned)paletteEntryBytes[kind]);
    std::vector<uint64_t> remaining = palette;
    uint64_t prev = 0;
    // Each rank is taken before its entry leaves the list, and prev then moves to that entry. The
    // last rank is 0, as just one value remains.
    for (uint64_t entry : palette) {
        appendVarintTo(stream, rankOf(remaining, entry, prev, kind));
        remaining.erase(std::find(remaining.begin(), remaining.end(), entry));
        prev = entry;
    }
    return stream;
}

// Symbol counts of the one or two Huffman tables of each palette kind; 0 marks a second table that
// does not exist.
const uint32_t paletteTableSymbols[4][2] = {{32, 64}, {16, 0}, {256, 0}, {64, 0}};

int tableOfField(int kind, int field) { return kind == paletteColorEndpoints && (field == 1 || field == 4); }

uint32_t fieldSymbol(int kind, int field, uint64_t v, uint64_t prev) {
    unsigned shift = (unsigned)paletteFieldShift[kind][field];
    uint64_t mask = (uint64_t)paletteFieldMask[kind][field];
    // Endpoint fields are coded as differences that wrap within the field: with a five-bit mask, 2
    // after 30 gives (2 - 30) & 31 = 4. Selector fields are coded as the bits that changed, by
    // XOR.
    if (kind == paletteColorEndpoints || kind == paletteAlphaEndpoints)
        return (uint32_t)(((v >> shift) - (prev >> shift)) & mask);
    return (uint32_t)(((v ^ prev) >> shift) & mask);
}

// The palette region: its table descriptions, its entries, its tail. Stores the table
// bits and the tail in `stored`.
Bytes paletteRegion(const std::vector<uint64_t>& palette, int kind, bool noisy, Bytes& stored) {
    int tableCount = kind == paletteColorEndpoints ? 2 : 1;
    std::vector<uint32_t> frequencies[2];
    for (int t = 0; t < tableCount; t++) frequencies[t].assign(paletteTableSymbols[kind][t], 0);
    uint64_t prev = 0;
    for (uint64_t v : palette) {
        for (int f = 0; f < paletteFieldCount[kind]; f++)
            frequencies[tableOfField(kind, f)][fieldSymbol(kind, f, v, prev)]++;
        prev = v;
    }
    Code codes[2];
    BitWriter writer = {};
    for (int t = 0; t < tableCount; t++) {
        codes[t] = makeCode(frequencies[t]);
        writeHuffmanTable(&writer, codes[t].lengths.data(), (uint32_t)codes[t].lengths.size());
    }
    // The entries follow the tables without alignment, so the exact bit count is needed to tell
    // where they begin.
    uint64_t tableBits = writer.bitCount;
    appendVarintTo(stored, (uint32_t)tableBits);
    stored.insert(stored.end(), writer.bytes.data, writer.bytes.data + writer.bytes.size);

    // The second pass must start from the same prev as the counting pass. Otherwise it could ask
    // for symbols that were never counted and have no code.
    prev = 0;
    for (uint64_t v : palette) {
        for (int f = 0; f < paletteFieldCount[kind]; f++)
            putSymbol(&writer, codes[tableOfField(kind, f)], fieldSymbol(kind, f, v, prev));
        prev = v;
    }
    return finishRegion(&writer, noisy, stored);
}

// Duplicate ordinal of entry `index`, when its value occurs more than once.
void putOrdinal(Bytes& ordinals, const std::vector<uint64_t>& palette, uint32_t index) {
    uint64_t v = palette[index];
    // In the palette {5, 9, 5}, index 0 writes ordinal 0, index 2 writes 1, and index 1 writes
    // nothing because 9 occurs once.
    if (std::count(palette.begin(), palette.end(), v) < 2) return;
    appendVarintTo(ordinals, (uint32_t)std::count(palette.begin(), palette.begin() + index, v));
}

// A symbol waiting for its code. Table 0 holds chunk symbols, 1 and 2 colour endpoints and
// selectors, 3 and 4 alpha endpoints and selectors.
struct LevelSymbol {
    int table;
    uint32_t symbol;
};

}  // namespace

uint64_t tinyCrnBlockCount(const TinyCrnSpec& spec) {
    CrnLayout layout = {};
    layout.width = spec.width;
    layout.height = spec.height;
    layout.faceCount = spec.faceCount;
    uint64_t total = 0;
    for (uint32_t j = 0; j < spec.levelCount; j++) total += levelGeometry(&layout, j).blockCount;
    return total;
}

int writeTinyCrn(const TinyCrnSpec& spec, TinyCrn* out) {
    *out = TinyCrn{};
    int dxt5 = spec.format == crnFormatDxt5;
    int kinds = dxt5 ? 4 : 2;
    uint64_t blockCount = tinyCrnBlockCount(spec);
    // Blocks are listed level by level, then by face, row and column, and each holds one index for
    // each palette kind. A wrong block count, level count, palette size or index returns 0 with
    // out already cleared.
    if (spec.blocks.size() != blockCount || spec.levelCount < 1 || spec.levelCount > maxCrnLevels) return 0;
    for (int k = 0; k < kinds; k++) {
        if (spec.palettes[k].empty() || spec.palettes[k].size() > maxPaletteEntries) return 0;
        for (const auto& b : spec.blocks)
            if (b[k] >= spec.palettes[k].size()) return 0;
    }
    const std::vector<uint64_t>* P = spec.palettes;
    CrnLayout shape = {};
    shape.width = spec.width;
    shape.height = spec.height;
    shape.faceCount = spec.faceCount;

    // Block values as the decoder sees them.
    Bytes alphaBlocks, colorEndpoints, colorSelectors;
    for (const auto& b : spec.blocks) {
        // The block streams hold palette values, not indices, so two indices with equal values
        // look the same here. The ordinals written later tell them apart.
        appendLE(colorEndpoints, P[0][b[0]], 4);
        appendLE(colorSelectors, selectorsFromLinear((uint32_t)P[1][b[1]]), 4);
        if (dxt5) {
            appendLE(alphaBlocks, P[2][b[2]], 2);
            appendLE(alphaBlocks, alphaSelectorsFromLinear(P[3][b[3]]), 6);
        } else {
            appendLE(alphaBlocks, 0, 8);
        }
    }

    // Reuse codes: repeat the previous block's indices (1) or those above (2), else new (0).
    std::vector<uint8_t> reuse(blockCount);
    std::vector<std::vector<LevelSymbol>> levelSymbols(spec.levelCount);
    std::vector<Bytes> levelChunkBytes(spec.levelCount), levelOrdinals(spec.levelCount);
    Bytes literals;
    uint64_t first = 0;
    for (uint32_t j = 0; j < spec.levelCount; j++) {
        LevelGeometry g = levelGeometry(&shape, j);
        // Holds the indices last seen in each column. It is not reset between faces, so the first
        // row of a later face compares with the last row of the face before it. On the first row
        // of face 0 the zeros stand for no block, hence the test of f and r below.
        std::vector<std::array<uint32_t, 2>> column(g.blocksX, {0, 0});
        uint32_t u = 0, a = 0;
        for (uint32_t f = 0; f < spec.faceCount; f++)
            for (uint32_t r = 0; r < g.blocksY; r++)
                for (uint32_t c = 0; c < g.blocksX; c++) {
                    uint64_t q = first + (uint64_t)f * g.blocksX * g.blocksY + (uint64_t)r * g.blocksX + c;
                    uint32_t ci = spec.blocks[q][0], ai = dxt5 ? spec.blocks[q][2] : 0;
                    uint8_t code = 0;
                    // Code 1 wins where both neighbours match. As u and a start at 0, the first
                    // block of a level gets code 1 when its endpoint indices are 0.
                    if (ci == u && ai == a) code = 1;
                    else if ((f != 0 || r != 0) && column[c][0] == ci && column[c][1] == ai) code = 2;
                    reuse[q] = code;
                    u = ci;
                    a = ai;
                    column[c] = {ci, ai};
                }

        // A chunk symbol needs the reuse codes to the right and below, so it takes a second pass,
        // with u and a starting over as in the first.
        u = a = 0;
        for (uint32_t f = 0; f < spec.faceCount; f++) {
            uint64_t faceFirst = first + (uint64_t)f * g.blocksX * g.blocksY;
            for (uint32_t r = 0; r < g.blocksY; r++)
                for (uint32_t c = 0; c < g.blocksX; c++) {
                    uint64_t q = faceFirst + (uint64_t)r * g.blocksX + c;
                    const auto& b = spec.blocks[q];
                    if (!(r & 1) && !(c & 1)) {
                        // Two bits for each block of a 2x2 chunk: codes 1, 2 below, 0 to the right
                        // and 1 diagonally give 1 + 8 + 0 + 64 = 73. This relies on blocksX and
                        // blocksY being even.
                        uint32_t symbol = reuse[q] | reuse[q + g.blocksX] << 2 | reuse[q + 1] << 4 |
                                          reuse[q + g.blocksX + 1] << 6;
                        // The file codes the plain symbol. For DXT5 the stream byte is XORed with
                        // a prediction and is 0 where the prediction is right.
                        levelSymbols[j].push_back({0, symbol});
                        if (dxt5)
                            symbol ^= predictChunkSymbol(alphaBlocks.data(), colorEndpoints.data(),
                                                         faceFirst, c, r, g.blocksX);
                        levelChunkBytes[j].push_back((uint8_t)symbol);
                    }
                    // A reused colour can be taken from a neighbour, but the first block of a
                    // level has none, so its value is written out even with code 1.
                    if (reuse[q] == 0 || (reuse[q] == 1 && f == 0 && r == 0 && c == 0))
                        appendLE(literals, P[0][b[0]], 4);
                    if (reuse[q] == 0) {
                        uint32_t n0 = (uint32_t)P[0].size();
                        // The index step, wrapped to the palette size to stay non-negative: with
                        // 10 entries, going from 7 to 2 gives (10 - 7 + 2) % 10 = 5.
                        levelSymbols[j].push_back({1, (n0 - u + b[0]) % n0});
                        putOrdinal(levelOrdinals[j], P[0], b[0]);
                        if (dxt5) {
                            uint32_t n2 = (uint32_t)P[2].size();
                            levelSymbols[j].push_back({3, (n2 - a + b[2]) % n2});
                            putOrdinal(levelOrdinals[j], P[2], b[2]);
                        }
                    }
                    // Reused indices equal the block's own, so all codes end here.
                    u = b[0];
                    if (dxt5) a = b[2];
                    // Selectors are coded for each block by plain index, whatever its reuse code.
                    levelSymbols[j].push_back({2, b[1]});
                    putOrdinal(levelOrdinals[j], P[1], b[1]);
                    if (dxt5) {
                        levelSymbols[j].push_back({4, b[3]});
                        putOrdinal(levelOrdinals[j], P[3], b[3]);
                    }
                }
        }
        first += g.blockCount;
    }

    // The CRN tables, from the frequencies of all levels.
    int tableCount = dxt5 ? 5 : 3;
    std::vector<uint32_t> frequencies[5];
    // Chunk symbols fit in a byte, so 256 entries cover them; a larger table only adds symbols
    // with a count of 0.
    if (spec.chunkTableSymbols < 256) return 0;
    frequencies[0].assign(spec.chunkTableSymbols, 0);
    frequencies[1].assign(P[0].size(), 0);
    frequencies[2].assign(P[1].size(), 0);
    if (dxt5) {
        frequencies[3].assign(P[2].size(), 0);
        frequencies[4].assign(P[3].size(), 0);
    }
    for (const auto& symbols : levelSymbols)
        for (const LevelSymbol& s : symbols) frequencies[s.table][s.symbol]++;
    Code codes[5];
    BitWriter writer = {};
    for (int t = 0; t < tableCount; t++) {
        codes[t] = makeCode(frequencies[t]);
        writeHuffmanTable(&writer, codes[t].lengths.data(), (uint32_t)codes[t].lengths.size());
    }
    if (spec.noisyTails) putBits(&writer, 0x5A, 8);   // bits after the last table
    Bytes tables = takeWriterBytes(&writer);

    // Regions, each with its stored items in stream 8 order.
    Bytes storedRegions;
    // Palette regions come first and levels after them, so level j is found at kinds + j.
    // storedRegions grows in the same order.
    std::vector<Bytes> regions;
    for (int k = 0; k < kinds; k++) regions.push_back(paletteRegion(P[k], k, spec.noisyTails, storedRegions));
    size_t lastTail = 0;
    for (uint32_t j = 0; j < spec.levelCount; j++) {
        for (const LevelSymbol& s : levelSymbols[j]) putSymbol(&writer, codes[s.table], s.symbol);
        // Each level overwrites this, so it ends as the start of the last level's tail within
        // storedRegions.
        lastTail = storedRegions.size();
        regions.push_back(finishRegion(&writer, spec.noisyTails, storedRegions));
    }

    // Header, then the palettes, the tables and the levels without gaps.
    uint32_t headerSize = crnMinHeaderSize + 4 * spec.levelCount;
    Bytes& file = out->file;
    file.assign(headerSize, 0);
    // The filler bytes all differ, 0x45 to 0x50, so a copy that shifts them would not match.
    for (int i = 21; i < 33; i++) file[i] = (uint8_t)(0x30 + i);   // carried verbatim
    file[0] = 'H';
    file[1] = 'x';
    setBE(file, 2, headerSize, 2);
    setBE(file, 12, spec.width, 2);
    setBE(file, 14, spec.height, 2);
    file[16] = (uint8_t)spec.levelCount;
    file[17] = (uint8_t)spec.faceCount;
    file[18] = (uint8_t)spec.format;
    for (int k = 0; k < kinds; k++) {
        // The offset is the file's size before the region is appended, so it must be taken ahead
        // of the insert. Each kind has eight bytes: offset, size and entry count.
        setBE(file, 33 + 8 * k, file.size(), 3);
        setBE(file, 36 + 8 * k, regions[k].size(), 3);
        setBE(file, 39 + 8 * k, P[k].size(), 2);
        file.insert(file.end(), regions[k].begin(), regions[k].end());
    }
    setBE(file, 65, tables.size(), 2);
    setBE(file, 67, file.size(), 3);
    file.insert(file.end(), tables.begin(), tables.end());
    for (uint32_t j = 0; j < spec.levelCount; j++) {
        setBE(file, 70 + 4 * j, file.size(), 4);
        file.insert(file.end(), regions[kinds + j].begin(), regions[kinds + j].end());
    }
    setBE(file, 6, file.size(), 4);
    // The header CRC covers the file size and the data CRC, so it is computed last.
    setBE(file, 10, crc16(file.data() + headerSize, file.size() - headerSize), 2);
    setBE(file, 4, crc16(file.data() + 6, headerSize - 6), 2);

    // The nine streams.
    Bytes* s = out->streams;
    // DXT5 keeps each level's chunk bytes and ordinals together in stream 7 and all colour
    // endpoints in stream 1. DXT1 splits chunk bytes and ordinals between streams 0 and 7, and
    // stream 1 holds only the literals.
    if (dxt5) {
        s[0] = alphaBlocks;
        s[1] = colorEndpoints;
        for (uint32_t j = 0; j < spec.levelCount; j++) {
            s[7].insert(s[7].end(), levelChunkBytes[j].begin(), levelChunkBytes[j].end());
            s[7].insert(s[7].end(), levelOrdinals[j].begin(), levelOrdinals[j].end());
        }
    } else {
        for (uint32_t j = 0; j < spec.levelCount; j++) {
            s[0].insert(s[0].end(), levelChunkBytes[j].begin(), levelChunkBytes[j].end());
            s[7].insert(s[7].end(), levelOrdinals[j].begin(), levelOrdinals[j].end());
        }
        s[1] = literals;
    }
    s[2] = colorSelectors;
    for (int k = 0; k < kinds; k++) {
        // Collects distinct values, as paletteStream needs, so indices of equal entries count
        // once.
        std::vector<uint64_t> used;
        for (const auto& b : spec.blocks)
            if (std::find(used.begin(), used.end(), P[k][b[k]]) == used.end()) used.push_back(P[k][b[k]]);
        s[3 + k] = paletteStream(P[k], used, k);
    }
    s[8].assign(file.begin(), file.begin() + headerSize);
    s[8].insert(s[8].end(), tables.begin(), tables.end());
    s[8].insert(s[8].end(), storedRegions.begin(), storedRegions.end());
    // lastTail counts from the start of storedRegions, so the header and tables before it in
    // stream 8 are added.
    out->lastTailOffset = headerSize + tables.size() + lastTail;
    return 1;
}

StreamSet tinyCrnStreams(const TinyCrn& crn) {
    StreamSet set = {};
    for (int i = 0; i < streamsPerBlock; i++) {
        // The set points into crn, which must outlive it unchanged. zeroArea stands in for empty
        // streams, whose data pointer may be null.
        set.streams[i].data = crn.streams[i].empty() ? zeroArea : crn.streams[i].data();
        set.streams[i].size = crn.streams[i].size();
    }
    return set;
}
