// Palette coding: selector orders, distances, order recovery from ranks, and the
// re-emission of a palette region.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "bits/bit_buffer.h"
#include "bits/bit_writer.h"
#include "bits/huffman_writer.h"
#include "crn/static_tables.h"
#include "rebuild/palette_coding.h"
#include "support/rebuild_fixture.h"

namespace {

// Checks that selector words convert between code order and linear order, that entry distances and
// rank selection are exact, and that a palette can be rebuilt and written back bit for bit. The
// restore tests feed block values plus a stream of missing entries and ranks to restorePalette,
// then read the result from the workspace's table for that kind. The encode tests fill that table
// themselves, build the stored stream with storedItems and compare what encodePalette writes into
// a file region. Random data comes from fixed seeds, so a failing round repeats. The fixture holds
// no state; tests that need a workspace make their own.
class PaletteCoding : public ::testing::Test {
};

TEST_F(PaletteCoding, ColorSelectorsToLinearOrderAndBack) {
    // Codes 0, 1, 2, 3 become 0, 3, 1, 2, two bits a texel with texel 0 lowest. So 0xE4 (binary 11
    // 10 01 00) turns into 10 01 11 00, which is 0x9C. The last case has its only nonzero code in
    // texel 15, the top two bits.
    const struct { uint32_t dxt, linear; } cases[] = {
        {0x0, 0x0}, {0x1, 0x3}, {0x2, 0x1}, {0x3, 0x2},
        {0xE4, 0x9C},   // texels 0..3 with codes 0, 1, 2, 3
        {0x55555555, 0xFFFFFFFF}, {0xFFFFFFFF, 0xAAAAAAAA}, {0x40000000, 0xC0000000}};
    for (const auto& c : cases) {
        EXPECT_EQ(selectorsToLinear(c.dxt), c.linear) << std::hex << c.dxt;
        EXPECT_EQ(selectorsFromLinear(c.linear), c.dxt) << std::hex << c.linear;
    }
    // Both compositions are checked, since either one alone would show only that one function
    // undoes the other in that order.
    std::mt19937 random(7);
    for (int i = 0; i < 1000; i++) {
        uint32_t x = random();
        EXPECT_EQ(selectorsFromLinear(selectorsToLinear(x)), x);
        EXPECT_EQ(selectorsToLinear(selectorsFromLinear(x)), x);
    }
}

TEST_F(PaletteCoding, AlphaSelectorsToLinearOrderAndBack) {
    // Code 0 stays first, code 1 goes last with rank 7, and codes 2 to 7 move down by one.
    const uint8_t rankOfCode[8] = {0, 7, 1, 2, 3, 4, 5, 6};
    uint64_t dxt = 0, linear = 0;
    for (unsigned texel = 0; texel < 16; texel++) {
        // Codes run 0 to 7 over the first eight texels and back from 7 to 0 over the rest, so each
        // code appears once in each half of the word: code 6 sits at texels 6 and 9.
        unsigned code = texel < 8 ? texel : 15 - texel;
        dxt |= (uint64_t)code << (3 * texel);
        linear |= (uint64_t)rankOfCode[code] << (3 * texel);
    }
    EXPECT_EQ(alphaSelectorsToLinear(dxt), linear);
    EXPECT_EQ(alphaSelectorsFromLinear(linear), dxt);
    std::mt19937_64 random(9);
    for (int i = 0; i < 1000; i++) {
        // Sixteen texels of 3 bits fill 48 bits; the mask drops the upper 16, which belong to no
        // texel.
        uint64_t x = random() & 0xFFFFFFFFFFFFull;
        EXPECT_EQ(alphaSelectorsFromLinear(alphaSelectorsToLinear(x)), x);
        EXPECT_EQ(alphaSelectorsToLinear(alphaSelectorsFromLinear(x)), x);
    }
}

// The four-code table against the pair table, at every position of the 48-bit word.
TEST_F(PaletteCoding, AlphaSelectorsToLinearAgreesWithThePairTable) {
    std::mt19937_64 random(11);
    for (uint64_t quad = 0; quad < 4096; quad++) {
        for (unsigned shift = 0; shift < 48; shift += 12) {
            // Clears the 12 bits at the shift and puts the four codes of quad there, leaving
            // random codes around them. Over both loops each of the 4096 combinations meets each
            // of the four positions.
            uint64_t x = (random() & 0xFFFFFFFFFFFFull & ~(4095ull << shift)) | quad << shift;
            ASSERT_EQ(alphaSelectorsToLinear(x), mapAlphaSelectorPairs(x, alphaPairUnmap)) << std::hex << x;
        }
    }
}

TEST_F(PaletteCoding, DistanceOfEachKind) {
    // Color endpoints add squared field differences, with the 5-bit fields weighted by 4 and the
    // 6-bit ones by 1: fields 1, 2 and 3 give 4*1 + 4 + 4*9 = 44. Alpha endpoints add the squares
    // of their two byte differences unweighted: 0x0A0A against 0x0102 is 9*9 + 8*8 = 145.
    const struct { int kind; uint64_t a, b; uint32_t distance; } cases[] = {
        {paletteColorEndpoints, (1 << 11) | (2 << 5) | 3, 0, 4 + 4 + 36},
        {paletteColorEndpoints, 31u << 27, 0, 4 * 961},
        {paletteColorEndpoints, 63u << 21, 0, 3969},
        {paletteColorEndpoints, 0xFFFFFFFF, 0, 2 * (3969 + 4 * 961 + 4 * 961)},
        {paletteColorSelectors, 0xFF, 0, 40},
        {paletteColorSelectors, 0xAA00AA00, 0, 112},
        {paletteColorSelectors, 0x1, 0x2, 10},
        {paletteAlphaEndpoints, 0x0102, 0, 5},
        {paletteAlphaEndpoints, 0x0101, 0, 2},
        {paletteAlphaEndpoints, 0x0A0A, 0, 200},
        {paletteAlphaEndpoints, 0x0101, 0x0102, 1},
        {paletteAlphaEndpoints, 0x0A0A, 0x0102, 145},
        {paletteAlphaSelectors, 0x24, 0, 10},
        {paletteAlphaSelectors, 0x2Dull << 42, 0, 10},
        {paletteAlphaSelectors, 0x9 | 0x9ull << 6, 0, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paletteDistance(c.a, c.b, c.kind), c.distance) << c.kind << " " << std::hex << c.a;
        // Distance must not depend on the order of its arguments, and a value must be at distance
        // 0 from itself, whatever its kind.
        EXPECT_EQ(paletteDistance(c.b, c.a, c.kind), c.distance);
        EXPECT_EQ(paletteDistance(c.a, c.a, c.kind), 0u);
    }
}

TEST_F(PaletteCoding, EqualDistancesRankByValue) {
    PaletteCandidate candidates[3];
    // Each value differs from 0x0505 by 1 in a single byte, so all three are at distance 1 and the
    // value alone decides the rank.
    const uint64_t values[3] = {0x0506, 0x0405, 0x0504};
    const uint64_t expected[3] = {0x0405, 0x0504, 0x0506};
    for (uint32_t rank = 0; rank < 3; rank++) {
        // The array is filled again for each rank, because the selection gets it writable and may
        // leave it in another order.
        for (int i = 0; i < 3; i++) candidates[i] = {values[i], paletteDistance(values[i], 0x0505, 2)};
        EXPECT_EQ(selectCandidateAtRank(candidates, 3, rank), expected[rank]);
    }
}

TEST_F(PaletteCoding, SelectionAgreesWithAFullSort) {
    std::mt19937 random(3);
    std::vector<PaletteCandidate> candidates, sorted;
    for (int round = 0; round < 40; round++) {
        uint32_t n = 1 + random() % 300;
        uint32_t spread = 1 + random() % 20;   // few distinct keys: many ties and equal values
        sorted.clear();
        for (uint32_t i = 0; i < n; i++) {
            uint64_t value = random() % spread;
            // The distance is not a function of the value here: a third of the draws get 5
            // whatever the value, so the same value can occur at two distances and different
            // values can tie.
            sorted.push_back({value, (uint32_t)(random() % 3 == 0 ? 5 : value % 4)});
        }
        // Kept in drawing order, so that the selection starts from unsorted input for each rank
        // instead of from the sorted reference.
        std::vector<PaletteCandidate> original = sorted;
        std::sort(sorted.begin(), sorted.end(), [](const PaletteCandidate& a, const PaletteCandidate& b) {
            return a.distance != b.distance ? a.distance < b.distance : a.value < b.value;
        });
        for (uint32_t rank = 0; rank < n; rank++) {
            candidates = original;
            // Comparing values is enough: candidates that tie on both distance and value are
            // interchangeable, so it doesn't matter which of them is picked.
            ASSERT_EQ(selectCandidateAtRank(candidates.data(), n, rank), sorted[rank].value)
                << "n " << n << " rank " << rank;
        }
    }
}

// Alpha endpoint blocks: 8 bytes each, the endpoints in bytes 0 and 1.
std::vector<uint8_t> alphaBlocksOf(std::initializer_list<uint16_t> endpoints) {
    std::vector<uint8_t> bytes;
    // Widening the 16-bit value to 8 bytes leaves bytes 2 to 7 zero; 0x0102 is stored as 02 01 00
    // and so on.
    for (uint16_t e : endpoints) appendLE(bytes, e, 8);
    return bytes;
}

// A stream holds the count of missing entries, those entries low byte first, then one rank for
// each palette entry, the last included.
struct RestoreCase {
    const char* what;
    uint32_t entryCount;
    std::vector<uint8_t> stream;
    std::vector<uint64_t> expected;   // empty: the restore fails
};

TEST_F(PaletteCoding, RestoresFileOrderFromRanks) {
    // Blocks use 0x0A0A and 0x0102; 0x0101 is missing from them.
    std::vector<uint8_t> blocks = alphaBlocksOf({0x0A0A, 0x0102, 0x0A0A});
    BlockValues values = {blocks.data(), nullptr, nullptr};
    // A rank counts through the entries not yet placed, ordered by distance from the entry before,
    // or from 0 at the start. For ranks 1 0 0 the distances from 0 are 2, 5 and 200 for 0x0101,
    // 0x0102 and 0x0A0A, so rank 1 takes 0x0102; from there 0x0101 is at 1 and 0x0A0A at 145, so
    // rank 0 takes 0x0101. A rank must be below the number of entries left, and distinct block
    // values plus missing entries must equal the entry count.
    const RestoreCase cases[] = {
        {"ranks 1 0 0", 3, {1, 0x01, 0x01, 1, 0, 0}, {0x0102, 0x0101, 0x0A0A}},
        {"ranks 0 0 0", 3, {1, 0x01, 0x01, 0, 0, 0}, {0x0101, 0x0102, 0x0A0A}},
        {"ranks 2 1 0", 3, {1, 0x01, 0x01, 2, 1, 0}, {0x0A0A, 0x0101, 0x0102}},
        {"a used value again among the missing", 4, {2, 0x01, 0x01, 0x02, 0x01, 1, 1, 1, 0},
         {0x0102, 0x0101, 0x0A0A, 0x0102}},
        {"no missing entries", 2, {0, 1, 0}, {0x0A0A, 0x0102}},
        {"rank equal to the entries left", 3, {1, 0x01, 0x01, 1, 0, 1}, {}},
        {"first rank past the palette", 3, {1, 0x01, 0x01, 3, 0, 0}, {}},
        {"missing count too small", 3, {0, 1, 0, 0}, {}},
        {"missing count too large", 3, {2, 0x01, 0x01, 0x01, 0x01, 1, 0, 0}, {}},
        {"more distinct values than entries", 1, {0, 0}, {}},
        {"missing entry cut short", 3, {1, 0x01}, {}},
        {"ranks cut short", 3, {1, 0x01, 0x01, 1, 0}, {}},
    };
    for (const RestoreCase& c : cases) {
        // A new workspace for each case keeps the table of one restore from showing up in the
        // next.
        WorkspacePtr workspace = makeWorkspace();
        PaletteRegion region = {0, 1, c.entryCount};
        ByteCursor stream = cursorOver(c.stream);
        int ok = restorePalette(workspace.get(), paletteAlphaEndpoints, &region, 3, &values, &stream);
        ASSERT_EQ(ok, c.expected.empty() ? 0 : 1) << c.what;
        if (!ok) continue;
        const PaletteTable* table = &workspace->paletteTables[paletteAlphaEndpoints];
        EXPECT_EQ(std::vector<uint64_t>(table->values, table->values + table->count), c.expected) << c.what;
        // A restore that succeeds must also use up the stream; leftover bytes would mean that it
        // read the wrong number of ranks or entries.
        EXPECT_TRUE(fullyConsumed(&stream)) << c.what;
        // Indexed: every value is found at its first entry.
        ByteCursor ordinals = cursorOver({0});
        EXPECT_EQ(findPaletteIndex(table, c.expected[1], &ordinals),
                  (uint32_t)(std::find(c.expected.begin(), c.expected.end(), c.expected[1]) - c.expected.begin()));
    }
}

// Blocks supply 0x0101 and the stream supplies 0x0303 two times, which fills the three entries.
// All ranks are 0: 0x0101 is nearest to 0 (2 against 18), then the two equal values follow at
// entries 1 and 2.
TEST_F(PaletteCoding, AValueTwiceUsedByNoBlockComesTwiceFromTheMissingEntries) {
    std::vector<uint8_t> blocks = alphaBlocksOf({0x0101});
    BlockValues values = {blocks.data(), nullptr, nullptr};
    WorkspacePtr workspace = makeWorkspace();
    PaletteRegion region = {0, 1, 3};
    std::vector<uint8_t> bytes = {2, 0x03, 0x03, 0x03, 0x03, 0, 0, 0};
    ByteCursor stream = cursorOver(bytes);
    ASSERT_TRUE(restorePalette(workspace.get(), paletteAlphaEndpoints, &region, 1, &values, &stream));
    const PaletteTable* table = &workspace->paletteTables[paletteAlphaEndpoints];
    EXPECT_EQ(std::vector<uint64_t>(table->values, table->values + 3), (std::vector<uint64_t>{0x0101, 0x0303, 0x0303}));
    // The value alone can't tell entries 1 and 2 apart, so the ordinal from the stream decides:
    // ordinal 1 means the second occurrence, entry 2.
    std::vector<uint8_t> one = {1};
    ByteCursor ordinals = cursorOver(one);
    EXPECT_EQ(findPaletteIndex(table, 0x0303, &ordinals), 2u);
}

// The description of a table whose codes are the 8-bit symbols themselves.
std::vector<uint8_t> byteCodeDescription(uint32_t symbolCount, uint64_t* bitCount) {
    // Canonical codes of equal length count up in symbol order from 0, so with every length at 8
    // the code of symbol s is s itself. That lets the tests read entries back as plain bytes.
    std::vector<uint8_t> lengths(symbolCount, 8);
    BitWriter writer = {};
    writeHuffmanTable(&writer, lengths.data(), symbolCount);
    *bitCount = writer.bitCount;
    // Copied out before the writer's buffer is freed. The last byte may be only partly used, which
    // is why the exact bit count is returned as well.
    std::vector<uint8_t> bytes(writer.bytes.data, writer.bytes.data + writer.bytes.size);
    freeGrowBuffer(&writer.bytes);
    return bytes;
}

// Stream 8 items of one palette: table bits, then a tail of one bits.
std::vector<uint8_t> storedItems(uint64_t tableBits, std::vector<uint8_t> description, uint64_t tailStart,
                                 uint64_t tailBits) {
    // Layout: table bit count as a varint, the table bytes, tail bit count as a varint, the tail
    // bytes.
    std::vector<uint8_t> stored;
    appendVarintTo(stored, (uint32_t)tableBits);
    // Cuts or pads with zeros to the bytes that tableBits needs, so callers can pass a count that
    // doesn't match the description.
    description.resize((tableBits + 7) / 8, 0);
    // Bits fill a byte from the top, so only the leading ones of a partial last byte are kept: 13
    // bits make 2 bytes, the second masked with 0xF8. The test also keeps back() away from an
    // empty vector when tableBits is 0.
    if (tableBits % 8) description.back() &= (uint8_t)(0xFF << (8 - tableBits % 8));
    stored.insert(stored.end(), description.begin(), description.end());
    appendVarintTo(stored, (uint32_t)tailBits);
    // Tail bytes keep the alignment they have in the region, so the first holds only the bits
    // after tailStart. With tailStart 13 it is 0xFF >> 5 = 0x07, three one bits; a tail of 11 bits
    // then takes one more full byte.
    for (uint64_t i = 0; i < (tailBits + 7) / 8; i++) stored.push_back(i == 0 ? 0xFF >> (tailStart % 8) : 0xFF);
    return stored;
}

std::vector<uint8_t> firstBytes(std::vector<uint8_t> bytes, size_t n) {
    bytes.resize(n);
    return bytes;
}

TEST_F(PaletteCoding, EncodesEntryDeltasAfterTheTableBits) {
    uint64_t tableBits;
    std::vector<uint8_t> description = byteCodeDescription(256, &tableBits);
    const uint32_t offset = 5;
    // Three entries of two 8-bit codes each take 48 bits.
    const uint64_t entriesEnd = tableBits + 48;
    // Rounding up to a byte and adding one more leaves a tail of 8 to 15 bits, so there is always
    // a tail to check.
    const uint32_t size = (uint32_t)((entriesEnd + 7) / 8 + 1);
    const uint64_t tailBits = 8ull * size - entriesEnd;

    WorkspacePtr workspace = makeWorkspace();
    setPalette(&workspace->paletteTables[paletteAlphaEndpoints], {0x0102, 0x0101, 0x0A0A});
    PaletteRegion region = {offset, size, 3};
    std::vector<uint8_t> file(offset + size, 0);
    std::vector<uint8_t> stored = storedItems(tableBits, description, entriesEnd, tailBits);
    ByteCursor cursor = cursorOver(stored);
    ASSERT_TRUE(encodePalette(workspace.get(), paletteAlphaEndpoints, &region, file.data(), &cursor));
    EXPECT_TRUE(fullyConsumed(&cursor));

    // Reads from the region's start, not the file's: the nonzero offset would expose a write that
    // ignored it.
    BitBuffer bits = {file.data() + offset, nullptr, size, 0, 0};
    for (uint64_t i = 0; i < tableBits; i += 8) {
        unsigned n = (unsigned)std::min<uint64_t>(8, tableBits - i);
        // The last piece of the table may be shorter than a byte; its bits are the top n of the
        // description byte.
        EXPECT_EQ(readBits(&bits, n), (uint32_t)(description[i / 8] >> (8 - n)));
    }
    // Each entry gives its low byte, then its high byte, as differences from the entry before
    // modulo 256. 0x0102 after 0 gives 2, 1; 0x0101 gives 1 - 2 = 255 and 0; 0x0A0A gives 9, 9.
    for (uint32_t symbol : {2, 1, 255, 0, 9, 9}) EXPECT_EQ(readBits(&bits, 8), symbol);
    for (uint64_t i = 0; i < tailBits; i++) EXPECT_EQ(readBits(&bits, 1), 1u);
    // Table, entries and tail add up to exactly 8 * size bits, so the reads above reach the
    // region's last bit without passing it.
    EXPECT_EQ(bits.error, 0u);
    for (uint32_t i = 0; i < offset; i++) EXPECT_EQ(file[i], 0);
}

TEST_F(PaletteCoding, RejectsBadTableBitsAndTails) {
    uint64_t tableBits;
    std::vector<uint8_t> description = byteCodeDescription(256, &tableBits);
    uint64_t smallBits;
    std::vector<uint8_t> smallDescription = byteCodeDescription(16, &smallBits);
    const uint64_t entriesEnd = tableBits + 48;
    const uint32_t size = (uint32_t)((entriesEnd + 7) / 8 + 1);
    const uint64_t tailBits = 8ull * size - entriesEnd;
    // The two cases one bit off in the table shift the tail by the same bit, so the total still
    // matches the region and only the table length is wrong. The tail cases do the reverse:
    // correct table, wrong total. In the last case the step from 0x0102 to 0x0101 needs symbol
    // 255, for which a 16-symbol table has no code.
    const struct {
        const char* what;
        std::vector<uint8_t> stored;
    } cases[] = {
        {"table bits one short", storedItems(tableBits - 1, description, entriesEnd - 1, tailBits + 1)},
        {"table bits one over", storedItems(tableBits + 1, description, entriesEnd + 1, tailBits - 1)},
        {"no table bits", storedItems(0, description, 0, 0)},
        {"table bits past the region", storedItems(8ull * size + 1, description, 0, 0)},
        {"table bits cut short", firstBytes(storedItems(tableBits, description, 0, 0), 3)},
        {"tail one bit short", storedItems(tableBits, description, entriesEnd, tailBits - 1)},
        {"tail one bit long", storedItems(tableBits, description, entriesEnd, tailBits + 1)},
        {"symbol 255 outside a 16-symbol table",
         storedItems(smallBits, smallDescription, smallBits + 48, 8ull * size - smallBits - 48)},
    };
    for (const auto& c : cases) {
        WorkspacePtr workspace = makeWorkspace();
        setPalette(&workspace->paletteTables[paletteAlphaEndpoints], {0x0102, 0x0101, 0x0A0A});
        PaletteRegion region = {0, size, 3};
        std::vector<uint8_t> file(size, 0);
        ByteCursor cursor = cursorOver(c.stored);
        EXPECT_FALSE(encodePalette(workspace.get(), paletteAlphaEndpoints, &region, file.data(), &cursor))
            << c.what;
    }
}

// Random codes for each kind's tables (up to 16 bits long, some symbols without one) and
// random palettes, in regions that end a few bytes after the entries, so that the word
// stores give way to the checked writes at every distance from the end: the bytes one code
// at a time would give, nothing outside the region, and a failure exactly where a field
// has no code.
TEST_F(PaletteCoding, EntriesWriteAsOneCodeAtATimeWould) {
    std::mt19937 random(41);
    for (int round = 0; round < 160; round++) {
        int kind = round % paletteKindCount;
        // One symbol for each value of a field. Color endpoints need two tables, 32 symbols for
        // their 5-bit fields and 64 for their 6-bit ones.
        uint32_t tableSizes[2] = {kind == 0 ? 32u : kind == 1 ? 16u : kind == 2 ? 256u : 64u, 64};
        int tableCount = kind == paletteColorEndpoints ? 2 : 1;
        std::vector<std::vector<uint8_t>> lengths(2);
        std::vector<std::vector<uint16_t>> codes(2);
        BitWriter description = {};
        for (int t = 0; t < tableCount; t++) {
            std::vector<uint32_t> frequencies(tableSizes[t]);
            // Some rounds of every kind leave symbols without a code (more of the few of a small table).
            bool gaps = round % 8 == 7 || round / paletteKindCount % 8 == 7;
            uint32_t gapEvery = tableSizes[t] < 64 ? 8 : 40;
            for (uint32_t& f : frequencies)
                f = gaps && random() % gapEvery == 0 ? 0 : 1 + random() % (1u << (random() % 18));
            // Some rounds with frequencies that double from symbol to symbol, so that the longest
            // codes take 15 or 16 bits and pairs of them fill most of a word.
            if (round % 5 == 4)
                for (uint32_t i = 0; i < tableSizes[t]; i++)
                    if (frequencies[i]) frequencies[i] = 1u << (i < 20 ? i : 20);
            lengths[t].resize(tableSizes[t]);
            codes[t].resize(tableSizes[t]);
            ASSERT_TRUE(buildCodeLengths(frequencies.data(), tableSizes[t], maxHuffmanCodeLength, lengths[t].data()));
            assignCanonicalCodes(lengths[t].data(), tableSizes[t], codes[t].data());
            // Both tables of color endpoints go into one writer, the second starting at the bit
            // where the first ends, so tableBits covers the pair.
            ASSERT_TRUE(writeHuffmanTable(&description, lengths[t].data(), tableSizes[t]));
        }
        uint64_t tableBits = description.bitCount;
        // Copied now, because appending to the writer below may move its buffer.
        std::vector<uint8_t> tableBytes(description.bytes.data, description.bytes.data + description.bytes.size);

        // Some alpha selector palettes large enough to be coded two fields at a time.
        uint32_t count = round % 12 == 3 ? 2048 + random() % 1000 : 1 + random() % (round % 3 == 0 ? 2000 : 40);
        std::vector<uint64_t> palette(count);
        const uint64_t valueMask = kind == 2 ? 0xFFFF : kind == 3 ? 0xFFFFFFFFFFFFull : 0xFFFFFFFF;
        for (uint64_t& v : palette) v = ((uint64_t)random() << 32 | random()) & valueMask;
        // Copies the struct, not the bytes: expected takes over the buffer and goes on right after
        // the tables. From here on description must not be used or freed; expected alone is freed
        // at the end of the round.
        BitWriter expected = description;
        bool coded = true;
        uint64_t prev = 0;
        for (uint64_t v : palette) {
            for (int j = 0; j < paletteFieldCount[kind]; j++) {
                unsigned shift = (unsigned)paletteFieldShift[kind][j];
                // Endpoints code differences, selectors the XOR. Both values are shifted before
                // subtracting, so lower fields can't borrow from this one: for 0x0A00 after 0x01FF
                // the high byte gives 10 - 1 = 9, while subtracting first would give 8.
                uint64_t symbol = kind == 0 || kind == 2 ? (v >> shift) - (prev >> shift) : (v ^ prev) >> shift;
                symbol &= (uint64_t)paletteFieldMask[kind][j];
                // Fields 1 and 4 are the 6-bit ones of the two packed colors and use the second
                // table.
                int t = kind == 0 && (j == 1 || j == 4) ? 1 : 0;
                // A length of 0 means that the symbol has no code. One such field is enough to
                // make the whole encode fail, so the flag never goes back to true.
                coded = coded && lengths[t][symbol] != 0;
                putBits(&expected, codes[t][symbol], lengths[t][symbol]);
            }
            prev = v;
        }
        uint64_t entriesEnd = expected.bitCount;
        // Adds 0 to 39 spare bytes, so the entries end at varying distances from the region's end,
        // sometimes in its very last byte.
        uint32_t size = (uint32_t)((entriesEnd + 7) / 8 + random() % 40);
        uint64_t tailBits = 8ull * size - entriesEnd;
        for (uint64_t i = 0; i < tailBits; i++) putBits(&expected, 1, 1);

        WorkspacePtr workspace = makeWorkspace();
        PaletteTable* table = &workspace->paletteTables[kind];
        std::copy(palette.begin(), palette.end(), table->values);
        table->count = count;
        const uint32_t offset = 3;
        PaletteRegion region = {offset, size, count};
        // The 16 bytes after the region stay zero unless a wide store runs past its end; the 3
        // before it guard the start.
        std::vector<uint8_t> file(offset + size + 16, 0);
        std::vector<uint8_t> stored = storedItems(tableBits, tableBytes, entriesEnd, tailBits);
        ByteCursor cursor = cursorOver(stored);
        int ok = encodePalette(workspace.get(), kind, &region, file.data(), &cursor);
        ASSERT_EQ(ok, coded ? 1 : 0) << "round " << round;
        // After a failure the region's content is left unchecked, but the bytes around it must be
        // untouched in either case.
        if (coded) {
            ASSERT_EQ(std::vector<uint8_t>(file.begin() + offset, file.begin() + offset + size),
                      std::vector<uint8_t>(expected.bytes.data, expected.bytes.data + expected.bytes.size))
                << "round " << round;
        }
        for (uint32_t i = 0; i < offset; i++) ASSERT_EQ(file[i], 0) << "round " << round;
        for (size_t i = offset + size; i < file.size(); i++) ASSERT_EQ(file[i], 0) << "round " << round;
        freeGrowBuffer(&expected.bytes);
    }
}

}  // namespace
