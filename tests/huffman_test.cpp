// Canonical Huffman codes: building from lengths, decoding through the fast table and
// the long-code search, reading stored descriptions, and encoding symbols.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <random>
#include <tuple>
#include <vector>
#include "bits/bit_writer.h"
#include "bits/huffman.h"
#include "bits/huffman_writer.h"

namespace {

std::unique_ptr<HuffmanTable> tableOf(const std::vector<uint8_t>& lengths) {
    auto table = std::make_unique<HuffmanTable>();
    table->symbolCount = (uint32_t)lengths.size();
    if (!lengths.empty()) memcpy(table->codeLengths, lengths.data(), lengths.size());
    return table;
}

BitBuffer readOnly(const uint8_t* bytes, uint64_t size) { return BitBuffer{bytes, nullptr, size, 0, 0}; }

TEST(Huffman, FastTableOfShortCodes) {
    auto t = tableOf({1, 2, 2});
    ASSERT_EQ(buildHuffmanTable(t.get()), 1);
    EXPECT_EQ(huffmanCode(t.get(), 0), 0b0);
    EXPECT_EQ(huffmanCode(t.get(), 1), 0b10);
    EXPECT_EQ(huffmanCode(t.get(), 2), 0b11);
    for (int e = 0; e < 1024; e++) EXPECT_EQ(t->fastTable[e], e < 512 ? 1 : e < 768 ? 2 : 3) << e;
}

TEST(Huffman, IncompleteCodeLeavesUndecodableBits) {
    auto t = tableOf({2, 2, 2});
    ASSERT_EQ(buildHuffmanTable(t.get()), 1);
    EXPECT_EQ(huffmanCode(t.get(), 0), 0b00);
    EXPECT_EQ(huffmanCode(t.get(), 1), 0b01);
    EXPECT_EQ(huffmanCode(t.get(), 2), 0b10);
    for (int e = 768; e < 1024; e++) EXPECT_EQ(t->fastTable[e], 0) << e;
    const uint8_t bits11[] = {0xC0, 0x00};
    BitBuffer bits = readOnly(bits11, 2);
    EXPECT_EQ(decodeSymbol(&bits, t.get()), 0u);
    EXPECT_NE(bits.error, 0u);
    EXPECT_EQ(bits.bitPos, 0u);
}

TEST(Huffman, SingleSymbolOfLengthOne) {
    auto t = tableOf({0, 0, 1, 0});
    ASSERT_EQ(buildHuffmanTable(t.get()), 1);
    EXPECT_EQ(huffmanCode(t.get(), 2), 0);
    const uint8_t bytes[] = {0x40};
    BitBuffer bits = readOnly(bytes, 1);
    EXPECT_EQ(decodeSymbol(&bits, t.get()), 2u);
    EXPECT_EQ(bits.bitPos, 1u);
    EXPECT_EQ(decodeSymbol(&bits, t.get()), 0u);   // the bit 1
    EXPECT_NE(bits.error, 0u);
    EXPECT_EQ(bits.bitPos, 1u);
}

TEST(Huffman, RejectedLengths) {
    struct Rejected {
        const char* name;
        std::vector<uint8_t> lengths;
    } cases[] = {
        {"three codes of length 1", {1, 1, 1}},
        {"no code at all", {0, 0, 0, 0}},
        {"no symbols", {}},
        {"length 17", {1, 17}},
        {"over-full at length 3", {1, 2, 3, 3, 3}},
        {"over-full at length 16", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16, 16}},
        {"8192 codes of length 12", std::vector<uint8_t>(8192, 12)},
    };
    for (const Rejected& c : cases) {
        auto t = tableOf(c.lengths);
        EXPECT_EQ(buildHuffmanTable(t.get()), 0) << c.name;
    }
}

// Lengths 1, 2, ..., 16, 16: a complete code whose longest codes need the search.
std::unique_ptr<HuffmanTable> staircase() {
    std::vector<uint8_t> lengths;
    for (uint8_t L = 1; L <= 16; L++) lengths.push_back(L);
    lengths.push_back(16);
    auto t = tableOf(lengths);
    EXPECT_EQ(buildHuffmanTable(t.get()), 1);
    return t;
}

TEST(Huffman, LongCodesDecodeThroughTheSearch) {
    auto t = staircase();
    EXPECT_EQ(huffmanCode(t.get(), 10), 0x7FE);     // ten 1 bits and a 0
    EXPECT_EQ(huffmanCode(t.get(), 15), 0xFFFE);    // fifteen 1 bits and a 0
    EXPECT_EQ(huffmanCode(t.get(), 16), 0xFFFF);

    const uint8_t all[] = {0xFF, 0xFF};
    BitBuffer bits = readOnly(all, 2);
    EXPECT_EQ(decodeSymbol(&bits, t.get()), 16u);
    EXPECT_EQ(bits.bitPos, 16u);
    EXPECT_EQ(bits.error, 0u);

    const uint8_t eleven[] = {0xFF, 0xC0};
    bits = readOnly(eleven, 2);
    EXPECT_EQ(decodeSymbol(&bits, t.get()), 10u);
    EXPECT_EQ(bits.bitPos, 11u);

    // Symbol 8 matches with the missing ninth bit read as 0, but cannot be consumed.
    const uint8_t lone[] = {0xFF};
    bits = readOnly(lone, 1);
    EXPECT_EQ(decodeSymbol(&bits, t.get()), 8u);
    EXPECT_NE(bits.error, 0u);
    EXPECT_EQ(bits.bitPos, 0u);
}

TEST(Huffman, EncodeThenDecodeEverySymbol) {
    auto t = staircase();
    uint8_t bytes[32] = {0};
    BitBuffer bits = {bytes, bytes, sizeof bytes, 0, 0};
    for (uint32_t s = 0; s < 17; s++) encodeSymbol(&bits, t.get(), 16 - s);
    ASSERT_EQ(bits.error, 0u);
    EXPECT_EQ(bits.bitPos, 152u);   // 1 + 2 + ... + 16 + 16
    BitBuffer in = readOnly(bytes, sizeof bytes);
    for (uint32_t s = 0; s < 17; s++) EXPECT_EQ(decodeSymbol(&in, t.get()), 16 - s);
    EXPECT_EQ(in.bitPos, 152u);
    EXPECT_EQ(in.error, 0u);
}

TEST(Huffman, EncodeFailuresWriteNothing) {
    auto t = tableOf({1, 0, 2, 2});
    ASSERT_EQ(buildHuffmanTable(t.get()), 1);
    struct EncodeCase {
        const char* name;
        uint32_t symbol;
        uint64_t size;
        uint64_t bitPos;
        uint32_t error;
    } cases[] = {
        {"symbol at symbolCount", 4, 2, 0, 0},
        {"symbol far past symbolCount", 70000, 2, 0, 0},
        {"symbol without a code", 1, 2, 0, 0},
        {"buffer already failed", 0, 2, 0, 1},
        {"one bit short", 2, 2, 15, 0},
    };
    for (const EncodeCase& c : cases) {
        // The region is c.size bytes; the bytes past it show a write that overran it.
        uint8_t bytes[8] = {0};
        BitBuffer bits = {bytes, bytes, c.size, c.bitPos, c.error};
        encodeSymbol(&bits, t.get(), c.symbol);
        EXPECT_NE(bits.error, 0u) << c.name;
        EXPECT_EQ(bits.bitPos, c.bitPos) << c.name;
        for (uint8_t b : bytes) EXPECT_EQ(b, 0) << c.name;
    }
}

struct Token {
    uint8_t code;
    uint8_t extra;
};

struct ClLength {
    uint8_t code;
    uint8_t length;
};

// A description assembled field by field: symbol count, stored code-length code count,
// the code-length code lengths (in storage order), then the tokens with their extra bits.
std::vector<uint8_t> describe(uint32_t symbolCount, uint32_t storedCount, std::vector<ClLength> clLengths,
                              std::vector<Token> tokens, uint64_t* bitCount = nullptr) {
    uint8_t lengths[21] = {0};
    for (ClLength l : clLengths) lengths[l.code] = l.length;
    uint16_t codes[21];
    assignCanonicalCodes(lengths, 21, codes);
    BitWriter w = {};
    putBits(&w, symbolCount, 14);
    putBits(&w, storedCount, 5);
    for (uint32_t j = 0; j < storedCount && j < 21; j++) putBits(&w, lengths[codeLengthCodeOrder[j]], 3);
    for (Token t : tokens) {
        putBits(&w, codes[t.code], lengths[t.code]);
        if (t.code >= zeroRunShort) putBits(&w, t.extra, runCodeExtraBits[t.code - zeroRunShort]);
    }
    EXPECT_FALSE(bitWriterFailed(&w));
    std::vector<uint8_t> bytes(w.bytes.data, w.bytes.data + w.bytes.size);
    if (bitCount) *bitCount = w.bitCount;
    freeGrowBuffer(&w.bytes);
    return bytes;
}

TEST(Huffman, TwoSymbolDescriptionBitExact) {
    const std::vector<uint8_t> expected = {0x00, 0x0A, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    uint64_t bitCount = 0;
    EXPECT_EQ(describe(2, 19, {{1, 1}}, {{1, 0}, {1, 0}}, &bitCount), expected);
    EXPECT_EQ(bitCount, 78u);

    auto t = std::make_unique<HuffmanTable>();
    auto scratch = std::make_unique<HuffmanTable>();
    BitBuffer bits = readOnly(expected.data(), expected.size());
    ASSERT_EQ(readHuffmanTable(&bits, t.get(), scratch.get()), 1);
    EXPECT_EQ(bits.bitPos, 78u);
    EXPECT_EQ(t->symbolCount, 2u);
    EXPECT_EQ(t->codeLengths[0], 1);
    EXPECT_EQ(t->codeLengths[1], 1);
    EXPECT_EQ(huffmanCode(t.get(), 0), 0);
    EXPECT_EQ(huffmanCode(t.get(), 1), 1);
}

struct DescriptionCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
    bool errorAfter;
    std::vector<uint8_t> lengths;   // expected when accepted
};

// Code-length codes 0, 1, 5, 7 and the four run codes, each of length 3.
const std::vector<ClLength> runCodes = {{0, 3}, {1, 3}, {5, 3}, {7, 3}, {17, 3}, {18, 3}, {19, 3}, {20, 3}};

// The first bytes of a description, enough to hold its first bitCount bits.
std::vector<uint8_t> firstBits(std::vector<uint8_t> bytes, uint64_t bitCount) {
    bytes.resize((bitCount + 7) / 8);
    return bytes;
}

// The description with code's stored code-length code length cleared, which leaves the
// prefix of its code undecodable.
std::vector<uint8_t> withoutLengthCode(std::vector<uint8_t> bytes, uint8_t code) {
    uint32_t j = 0;
    while (codeLengthCodeOrder[j] != code) j++;
    for (uint32_t bit = 19 + 3 * j; bit < 22 + 3 * j; bit++) bytes[bit / 8] &= (uint8_t)~(0x80u >> (bit % 8));
    return bytes;
}

// Ten lengths of 1, the tokens, then enough lengths after them that what fails is read
// with more than eight bytes to go.
std::vector<Token> midway(std::vector<Token> tokens) {
    std::vector<Token> all(10, Token{1, 0});
    all.insert(all.end(), tokens.begin(), tokens.end());
    all.insert(all.end(), 40, Token{1, 0});
    return all;
}

// As midway, with so many lengths before the tokens that the reader takes lengths in groups
// where what fails is read.
std::vector<Token> groupedMidway(std::vector<Token> tokens, uint8_t code = 1) {
    std::vector<Token> all(1100, Token{code, 0});
    all.insert(all.end(), tokens.begin(), tokens.end());
    all.insert(all.end(), 40, Token{code, 0});
    return all;
}

std::vector<DescriptionCase> descriptionCases() {
    // A large description that is read in groups of lengths, with runs among them: lengths of
    // 11 (2 bits each, three to a group), four 5s from a repeat, five zeros from a run and a
    // literal zero.
    const std::vector<ClLength> groupedCodes = {{0, 3}, {5, 3}, {11, 2}, {17, 3}, {18, 3}, {19, 3}, {20, 3}};
    std::vector<uint8_t> groupedLengths(1100, 11);
    for (uint8_t length : {5, 5, 5, 5, 0, 0, 0, 0, 0, 0}) groupedLengths.push_back(length);
    groupedLengths.insert(groupedLengths.end(), 40, 11);
    std::vector<uint8_t> fiveRepeated(4, 5);
    std::vector<uint8_t> sevenFives(7, 5);
    std::vector<uint8_t> longRuns(138, 0);
    for (int i = 0; i < 71; i++) longRuns.push_back(7);
    const std::vector<uint8_t> twoSymbols = {0x00, 0x0A, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    uint64_t runEnd = 14 + 5 + 21 * 3 + 3 + 3;   // the run code's extra bits come next
    return {
        {"count 21 reads every length", describe(2, 21, {{1, 1}}, {{1, 0}, {1, 0}}), true, false, {1, 1}},
        {"count 22", describe(2, 22, {{1, 1}}, {{1, 0}, {1, 0}}), false, false, {}},
        {"count 31", describe(2, 31, {{1, 1}}, {{1, 0}, {1, 0}}), false, false, {}},
        {"count 0", describe(2, 0, {}, {}), false, false, {}},
        {"symbol count 0", describe(0, 19, {{1, 1}}, {}), false, false, {}},
        {"symbol count 8193", describe(8193, 19, {{1, 1}}, {}), false, false, {}},
        {"over-full code-length code", describe(2, 21, {{0, 1}, {1, 1}, {2, 1}}, {}), false, false, {}},
        {"empty code-length code", describe(2, 21, {}, {}), false, false, {}},
        {"no symbol has a length", describe(3, 21, runCodes, {{17, 0}}), false, false, {}},
        {"repeat after a literal", describe(4, 21, runCodes, {{5, 0}, {19, 0}}), true, false, fiveRepeated},
        {"repeat after a repeat", describe(7, 21, runCodes, {{5, 0}, {19, 0}, {19, 0}}), true, false,
         sevenFives},
        {"longest runs", describe(209, 21, runCodes, {{18, 127}, {7, 0}, {20, 63}}), true, false, longRuns},
        {"repeat first (19)", describe(4, 21, runCodes, {{19, 0}, {1, 0}}), false, false, {}},
        {"repeat first (20)", describe(8, 21, runCodes, {{20, 0}, {1, 0}}), false, false, {}},
        {"repeat after zero run (17, 19)", describe(7, 21, runCodes, {{17, 0}, {19, 0}, {1, 0}}), false, false,
         {}},
        {"repeat after zero run (18, 20)", describe(19, 21, runCodes, {{18, 0}, {20, 0}, {1, 0}}), false,
         false, {}},
        {"repeat after literal zero", describe(5, 21, runCodes, {{1, 0}, {0, 0}, {19, 0}}), false, false, {}},
        {"run ending exactly at the last symbol", describe(4, 21, runCodes, {{1, 0}, {17, 0}}), true, false,
         {1, 0, 0, 0}},
        {"run past the last symbol", describe(3, 21, runCodes, {{1, 0}, {17, 0}}), false, false, {}},
        {"undecodable code-length code", {0x00, 0x0A, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18}, false,
         true, {}},
        {"truncated in the code-length code lengths", firstBits(twoSymbols, 72), false, true, {}},
        {"truncated in the symbol lengths", describe(100, 19, {{1, 1}}, {{1, 0}, {1, 0}}), false, true, {}},
        {"truncated in the extra bits", firstBits(describe(150, 21, runCodes, {{1, 0}, {18, 0}}), runEnd),
         false, true, {}},
        {"run past the last symbol, midway", describe(12, 21, runCodes, midway({{17, 0}})), false, false, {}},
        {"repeat after literal zero, midway", describe(80, 21, runCodes, midway({{0, 0}, {19, 1}})), false, false,
         {}},
        {"undecodable code-length code, midway",
         withoutLengthCode(describe(80, 21, runCodes, midway({{20, 0}})), repeatRunLong), false, true, {}},
        {"lengths in groups with runs", describe(1150, 21, groupedCodes, groupedMidway({{5, 0}, {19, 0}, {17, 2}, {0, 0}}, 11)),
         true, false, groupedLengths},
        {"run past the last symbol, in groups", describe(1102, 21, runCodes, groupedMidway({{17, 0}})), false, false,
         {}},
        {"repeat after literal zero, in groups", describe(1200, 21, runCodes, groupedMidway({{0, 0}, {19, 1}})), false,
         false, {}},
        {"undecodable code-length code, in groups",
         withoutLengthCode(describe(1200, 21, runCodes, groupedMidway({{20, 0}})), repeatRunLong), false, true, {}},
        {"fewer than 14 bits", {0x00}, false, true, {}},
        {"fewer than 5 bits for the count", {0x00, 0x08}, false, true, {}},
    };
}

TEST(Huffman, ReadDescriptions) {
    auto t = std::make_unique<HuffmanTable>();
    auto scratch = std::make_unique<HuffmanTable>();
    for (const DescriptionCase& c : descriptionCases()) {
        BitBuffer bits = readOnly(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(readHuffmanTable(&bits, t.get(), scratch.get()), c.accepted ? 1 : 0) << c.name;
        EXPECT_EQ(bits.error != 0, c.errorAfter) << c.name;
        if (!c.accepted) continue;
        ASSERT_EQ(t->symbolCount, c.lengths.size()) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(t->codeLengths, t->codeLengths + c.lengths.size()), c.lengths) << c.name;
    }
}

TEST(Huffman, FailedBufferReadsNoTable) {
    const std::vector<uint8_t> bytes = {0x00, 0x0A, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    auto t = std::make_unique<HuffmanTable>();
    auto scratch = std::make_unique<HuffmanTable>();
    t->symbolCount = 99;
    BitBuffer bits = readOnly(bytes.data(), bytes.size());
    bits.error = 1;
    EXPECT_EQ(readHuffmanTable(&bits, t.get(), scratch.get()), 0);
    EXPECT_EQ(t->symbolCount, 0u);
    EXPECT_EQ(bits.bitPos, 0u);
}

// A random code of count symbols, about one in `unused` without a code, built into table;
// the canonical codes of the writing side beside it, as the reference.
struct RandomCode {
    std::vector<uint8_t> lengths;
    std::vector<uint16_t> codes;
};

RandomCode buildRandomCode(std::mt19937& random, uint32_t count, uint32_t unused, HuffmanTable* table) {
    std::vector<uint32_t> frequencies(count);
    for (uint32_t& f : frequencies) f = random() % unused == 0 ? 0 : 1 + random() % (1u << (random() % 16));
    RandomCode code = {std::vector<uint8_t>(count), std::vector<uint16_t>(count)};
    if (!buildCodeLengths(frequencies.data(), count, maxHuffmanCodeLength, code.lengths.data())) return {};
    table->symbolCount = count;
    memcpy(table->codeLengths, code.lengths.data(), count);
    if (!buildHuffmanTable(table)) return {};
    assignCanonicalCodes(code.lengths.data(), count, code.codes.data());
    return code;
}

// The unchecked sink path against the canonical codes written by writeBits: random codes (with
// symbols that have none), random symbols (some past the table or without a code), the
// same bytes, position and failure. Each table is built in the same storage as a larger
// one before it, so a word left over from that one would show.
TEST(Huffman, RoomySinkCodesAsEncodeSymbolDoes) {
    std::mt19937 random(11);
    auto t = std::make_unique<HuffmanTable>();
    for (int round = 0; round < 200; round++) {
        uint32_t count = 1 + random() % (round % 2 ? 300 : 8192);
        RandomCode code = buildRandomCode(random, count, 4, t.get());
        ASSERT_EQ(code.lengths.size(), count);
        const std::vector<uint8_t>& lengths = code.lengths;
        const std::vector<uint16_t>& codes = code.codes;

        std::vector<uint8_t> plain(64), sunk(64);
        BitBuffer a = {plain.data(), plain.data(), plain.size(), 0, 0};
        BitBuffer b = {sunk.data(), sunk.data(), sunk.size(), 0, 0};
        BitSink sink = beginBitSink(&b);
        bool invalid = round % 4 == 1;   // a small table after a large one
        for (int i = 0; i < 30; i++) {
            uint32_t symbol = (uint32_t)(random() % count);
            if (invalid && i == 20) symbol = random() % 2 ? count + random() % 9000 : count;
            else if (lengths[symbol] == 0 && (!invalid || i != 10)) continue;
            ASSERT_TRUE(sinkHasRoom(&sink, maxHuffmanCodeLength));
            if (symbol < count && lengths[symbol] != 0) writeBits(&a, codes[symbol], lengths[symbol]);
            else a.error = 1;
            encodeSymbolRoomy(&sink, t.get(), symbol);
            if (a.error) break;
            ASSERT_EQ(sink.bitPos, a.bitPos) << "round " << round;
        }
        endBitSink(sink, &b);
        ASSERT_EQ(b.error != 0, a.error != 0) << "round " << round;
        if (!a.error) {
            ASSERT_EQ(b.bitPos, a.bitPos) << "round " << round;
            ASSERT_EQ(sunk, plain) << "round " << round;
        }
    }
}

// Code words gathered and written in one run against the canonical codes written one by
// one: regions from roomy to far too small (so that the checked path runs and fails where
// writeBits would), runs with a symbol past the table or without a code.
TEST(Huffman, GatheredCodeWordsWriteAsSingleCodesDo) {
    std::mt19937 random(12);
    auto t = std::make_unique<HuffmanTable>();
    for (int round = 0; round < 300; round++) {
        uint32_t count = 1 + random() % 600;
        RandomCode code = buildRandomCode(random, count, 5, t.get());
        ASSERT_EQ(code.lengths.size(), count);
        const std::vector<uint8_t>& lengths = code.lengths;
        const std::vector<uint16_t>& codes = code.codes;

        std::vector<uint32_t> words;
        std::vector<uint32_t> symbols;
        uint32_t n = random() % 40;
        while (symbols.size() < n) {
            uint32_t symbol = (uint32_t)(random() % count);
            if (lengths[symbol] != 0) symbols.push_back(symbol);
        }
        if (round % 5 == 0 && n > 0) symbols[random() % n] = random() % 2 ? count + random() % 8000 : count;
        for (uint32_t symbol : symbols) words.push_back(codeWordOf(t.get(), symbol));

        size_t size = 1 + random() % 90;
        uint64_t start = random() % 8;
        std::vector<uint8_t> plain(size), gathered(size);
        BitBuffer a = {plain.data(), plain.data(), size, start, 0};
        BitBuffer b = {gathered.data(), gathered.data(), size, start, 0};
        for (uint32_t symbol : symbols) {
            if (symbol < count && lengths[symbol] != 0) writeBits(&a, codes[symbol], lengths[symbol]);
            else a.error = 1;
        }
        BitSink sink = beginBitSink(&b);
        sinkCodeWords(&sink, words.data(), (uint32_t)words.size());
        endBitSink(sink, &b);
        ASSERT_EQ(b.error != 0, a.error != 0) << "round " << round;
        if (!a.error) {
            ASSERT_EQ(b.bitPos, a.bitPos) << "round " << round;
            ASSERT_EQ(gathered, plain) << "round " << round;
        }
    }
}

}  // namespace

namespace {

// A zero-filled table rebuilt with fewer and more symbols: every word past the symbol count
// reads as no code without a clamp, as the clamped read gives it.
TEST(Huffman, WordsPastTheSymbolCountStayUncodedAcrossBuilds) {
    auto table = std::make_unique<HuffmanTable>();
    const struct {
        uint32_t count;
        uint8_t length;
    } builds[] = {{8192, 13}, {3, 2}, {300, 9}, {1, 1}, {8192, 13}, {256, 8}};
    for (const auto& b : builds) {
        table->symbolCount = b.count;
        memset(table->codeLengths, 0, sizeof table->codeLengths);
        memset(table->codeLengths, b.length, b.count);
        if (b.count == 3) table->codeLengths[0] = 1;
        ASSERT_EQ(buildHuffmanTable(table.get()), 1) << b.count;
        for (uint32_t s = 0; s <= maxHuffmanSymbols; s++)
            ASSERT_EQ(zeroCodeWordOf(table.get(), s), codeWordOf(table.get(), s)) << b.count << " symbol " << s;
    }
}

// Reading a code for encoding alone and reading the whole table against the plain reading
// (the code-length codes decoded a symbol at a time): every stored description of the cases
// above and random ones (cut short or with a bit flipped at random, so that some fail
// part-way), the same result, position, failure, lengths and code words.
TEST(Huffman, ReadingACodeForEncodingAgreesWithReadingTheTable) {
    std::vector<std::vector<uint8_t>> descriptions;
    for (const DescriptionCase& c : descriptionCases()) descriptions.push_back(c.bytes);
    std::mt19937 random(23);
    auto scratchTable = std::make_unique<HuffmanTable>();
    for (int i = 0; i < 200; i++) {
        uint32_t count = 1 + random() % (i % 4 == 0 ? 8192 : 300);
        RandomCode code = buildRandomCode(random, count, 1 + random() % 8, scratchTable.get());
        if (code.lengths.empty()) continue;
        BitWriter writer = {};
        ASSERT_TRUE(writeHuffmanTable(&writer, code.lengths.data(), count));
        std::vector<uint8_t> bytes(writer.bytes.data, writer.bytes.data + writer.bytes.size);
        freeGrowBuffer(&writer.bytes);
        if (i % 3 == 0) bytes.resize(random() % (bytes.size() + 1));
        if (i % 5 == 0 && !bytes.empty()) bytes[random() % bytes.size()] ^= (uint8_t)(1u << (random() % 8));
        descriptions.push_back(bytes);
    }
    auto plain = std::make_unique<HuffmanTable>(), whole = std::make_unique<HuffmanTable>();
    auto encoding = std::make_unique<HuffmanTable>(), scratch = std::make_unique<HuffmanTable>();
    for (size_t d = 0; d < descriptions.size(); d++) {
        const std::vector<uint8_t>& bytes = descriptions[d];
        BitBuffer plainBits = readOnly(bytes.data(), bytes.size()), wholeBits = plainBits, encodingBits = plainBits;
        int plainOk = readHuffmanTablePlain(&plainBits, plain.get(), scratch.get());
        int wholeOk = readHuffmanTable(&wholeBits, whole.get(), scratch.get());
        int encodingOk = readHuffmanCode(&encodingBits, encoding.get(), scratch.get());
        for (const auto& [table, tableBits, ok] : {std::tuple(whole.get(), wholeBits, wholeOk),
                                                   std::tuple(encoding.get(), encodingBits, encodingOk)}) {
            ASSERT_EQ(ok, plainOk) << d;
            ASSERT_EQ(tableBits.bitPos, plainBits.bitPos) << d;
            ASSERT_EQ(tableBits.error, plainBits.error) << d;
            ASSERT_EQ(table->symbolCount, plain->symbolCount) << d;
            if (!plainOk) continue;
            ASSERT_EQ(memcmp(table->codeLengths, plain->codeLengths, plain->symbolCount), 0) << d;
            for (uint32_t s = 0; s <= maxHuffmanSymbols; s++)
                ASSERT_EQ(codeWordOf(table, s), codeWordOf(plain.get(), s)) << d << " symbol " << s;
        }
        if (wholeOk) {
            EXPECT_EQ(memcmp(whole->fastTable, plain->fastTable, sizeof plain->fastTable), 0) << d;
            EXPECT_EQ(memcmp(whole->sortedSymbols, plain->sortedSymbols, plain->symbolCount * 2), 0) << d;
        }
    }
}

}  // namespace
