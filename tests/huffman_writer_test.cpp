// The writing side of the Huffman codes against the reading side: descriptions read back
// to the lengths that were written, symbols decode to what was encoded, and built codes
// stay within their length limits.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <queue>
#include <random>
#include <vector>
#include "bits/bit_writer.h"
#include "bits/huffman.h"
#include "bits/huffman_writer.h"

namespace {

// Kraft sum in units of 2^-16.
uint64_t kraftSum(const std::vector<uint8_t>& lengths) {
    // A full code sums to exactly 1 << 16: lengths {1, 2, 2} give 32768 + 16384 + 16384 = 65536.
    // Lengths must be at most 16, or the shift count goes negative.
    uint64_t sum = 0;
    for (uint8_t L : lengths)
        if (L != 0) sum += 1ull << (16 - L);
    return sum;
}

std::vector<uint8_t> lengthsFor(const std::vector<uint32_t>& frequencies, unsigned maxLength) {
    // The 0xEE fill makes an entry that the builder leaves unwritten show up as 238, past every
    // limit.
    std::vector<uint8_t> lengths(frequencies.size(), 0xEE);
    EXPECT_EQ(buildCodeLengths(frequencies.data(), (uint32_t)frequencies.size(), maxLength, lengths.data()), 1);
    return lengths;
}

// Random lengths that form a valid code, often incomplete, often with long runs.
std::vector<uint8_t> randomLengths(std::mt19937& rng) {
    uint32_t count = 1 + rng() % (rng() % 4 == 0 ? 8192 : 300);
    std::vector<uint8_t> lengths(count);
    uint32_t i = 0;
    while (i < count) {
        uint32_t run = 1 + rng() % (rng() % 3 == 0 ? 200 : 4);
        uint8_t value = rng() % 3 == 0 ? 0 : (uint8_t)(1 + rng() % 16);
        for (; run != 0 && i < count; run--) lengths[i++] = value;
    }
    // Lengthen random codes until the code is no longer over-full.
    uint64_t kraft = kraftSum(lengths);
    // Moving a symbol from length L to L + 1 halves its share, 32768 to 16384 for L = 1. The loop
    // must end: at most 8192 symbols, all of length 16, would sum to only 8192.
    while (kraft > (1u << 16)) {
        uint32_t s = rng() % count;
        if (lengths[s] == 0 || lengths[s] == 16) continue;
        kraft -= 1u << (16 - lengths[s]);
        lengths[s]++;
        kraft += 1u << (16 - lengths[s]);
    }
    // The writer rejects a table with no code at all, so one symbol gets a length here. Alone, any
    // length from 1 to 16 fits.
    if (kraftSum(lengths) == 0) lengths[rng() % count] = 1 + rng() % 16;
    return lengths;
}

// bitCount is kept beside the bytes because the last byte may be only partly used: 35 bits take 5
// bytes, and the size alone can't tell where the last description ended.
struct Written {
    std::vector<uint8_t> bytes;
    uint64_t bitCount;
};

Written writeDescriptions(const std::vector<std::vector<uint8_t>>& tables) {
    BitWriter w = {};
    for (const auto& lengths : tables) EXPECT_EQ(writeHuffmanTable(&w, lengths.data(), (uint32_t)lengths.size()), 1);
    EXPECT_FALSE(bitWriterFailed(&w));
    Written out = {std::vector<uint8_t>(w.bytes.data, w.bytes.data + w.bytes.size), w.bitCount};
    freeGrowBuffer(&w.bytes);
    return out;
}

// Reads the descriptions back one after another and compares every length.
void expectReadBack(const std::vector<std::vector<uint8_t>>& tables, const char* what) {
    Written written = writeDescriptions(tables);
    auto t = std::make_unique<HuffmanTable>();
    // After a read, scratch holds the lengths of the code-length code, which the loop over 21
    // symbols checks against their own limit.
    auto scratch = std::make_unique<HuffmanTable>();
    BitBuffer bits = {written.bytes.data(), nullptr, written.bytes.size(), 0, 0};
    for (const auto& lengths : tables) {
        ASSERT_EQ(readHuffmanTable(&bits, t.get(), scratch.get()), 1) << what;
        // The count is asserted before the memcmp, which would otherwise compare lengths that the
        // reader never set.
        ASSERT_EQ(t->symbolCount, lengths.size()) << what;
        EXPECT_EQ(memcmp(t->codeLengths, lengths.data(), lengths.size()), 0) << what;
        for (uint32_t s = 0; s < 21; s++) EXPECT_LE(scratch->codeLengths[s], maxCodeLengthCodeLength);
    }
    EXPECT_EQ(bits.bitPos, written.bitCount) << what;
    EXPECT_EQ(bits.error, 0u) << what;
}

TEST(BitWriter, AppendsMostSignificantFirstAndAligns) {
    BitWriter w = {};
    putBits(&w, 0x5, 3);
    // Zero bits must add nothing: the count below is 3 + 0 + 32 = 35, which already takes 5 bytes
    // before any alignment.
    putBits(&w, 0, 0);
    putBits(&w, 0xDEADBEEF, 32);
    EXPECT_EQ(w.bitCount, 35u);
    EXPECT_EQ(w.bytes.size, 5u);
    alignToByte(&w);
    EXPECT_EQ(w.bitCount, 40u);
    alignToByte(&w);
    EXPECT_EQ(w.bitCount, 40u);
    putBits(&w, 1, 1);
    ASSERT_FALSE(bitWriterFailed(&w));
    // The bits 101 followed by 0xDEADBEEF regroup as 10111011 = 0xBB, 11010101 = 0xD5 and so on.
    // The last three bits, 111, are padded with zeros to 0xE0, and the lone 1 put after the
    // alignment becomes 0x80.
    const uint8_t expected[] = {0xBB, 0xD5, 0xB7, 0xDD, 0xE0, 0x80};
    ASSERT_EQ(w.bytes.size, sizeof expected);
    EXPECT_EQ(memcmp(w.bytes.data, expected, sizeof expected), 0);
    freeGrowBuffer(&w.bytes);
}

TEST(HuffmanWriter, RandomLengthsReadBack) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; round++) {
        std::vector<uint8_t> lengths = randomLengths(rng);
        expectReadBack({lengths}, "random lengths");
    }
}

// All twelve descriptions share one bit stream with no alignment between them. Were a read to stop
// a bit early or late, the next table would be read from the wrong place.
TEST(HuffmanWriter, DescriptionsFollowEachOtherUnaligned) {
    std::mt19937 rng(777);
    std::vector<std::vector<uint8_t>> tables;
    for (int i = 0; i < 12; i++) tables.push_back(randomLengths(rng));
    expectReadBack(tables, "back to back");
}

TEST(HuffmanWriter, ShapedLengthsReadBack) {
    struct Shaped {
        const char* name;
        std::vector<uint8_t> lengths;
    };
    std::vector<Shaped> cases = {
        {"one symbol", {1}},
        {"one used symbol first", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"one used symbol last", std::vector<uint8_t>(5000, 0)},
        {"one used symbol of length 16", {0, 0, 16, 0}},
        {"all 8192 of length 13", std::vector<uint8_t>(8192, 13)},
        {"two of length 1", {1, 1}},
        {"zero runs of every size", {}},
        {"repeats of every size", {}},
    };
    // Indexes 2, 6 and 7 rely on the order of the list above, so a case inserted before them must
    // shift these too.
    cases[2].lengths.back() = 1;
    for (uint32_t run = 1; run <= 120; run++) {
        cases[6].lengths.insert(cases[6].lengths.end(), run, 0);
        cases[6].lengths.push_back(16);
    }
    // Neighbouring runs alternate between 15 and 16, since equal ones would merge into a longer
    // run. The Kraft sum is 3600 * 2 + 3660 * 1 = 10860, well within 65536.
    for (uint32_t run = 1; run <= 120; run++) cases[7].lengths.insert(cases[7].lengths.end(), run, (uint8_t)(run % 2 ? 15 : 16));
    for (const Shaped& c : cases) {
        ASSERT_LE(kraftSum(c.lengths), 1u << 16) << c.name;
        expectReadBack({c.lengths}, c.name);
    }
}

// Reading back can't notice a writer that skips the run codes, since plain literals give the same
// lengths; only the size shows it.
TEST(HuffmanWriter, RunCodesShortenDescriptions) {
    std::vector<uint8_t> lengths(8192, 13);
    Written allEqual = writeDescriptions({lengths});
    EXPECT_LT(allEqual.bitCount, 1200u);   // a literal per symbol would need at least 8192 bits
    std::vector<uint8_t> sparse(8192, 0);
    sparse[4000] = 1;
    Written mostlyZero = writeDescriptions({sparse});
    EXPECT_LT(mostlyZero.bitCount, 700u);
}

TEST(HuffmanWriter, RejectsLengthsNoReaderAccepts) {
    struct Rejected {
        const char* name;
        std::vector<uint8_t> lengths;
    } cases[] = {
        {"no symbols", {}},
        {"no code", {0, 0, 0}},
        {"three of length 1", {1, 1, 1}},
        {"length 17", {1, 17}},
        {"8193 symbols", std::vector<uint8_t>(8193, 14)},
    };
    // Three of length 1 sum to 98304, over 65536, while 8193 symbols of length 14 sum to only
    // 32772, so there the count alone is at fault.
    for (const Rejected& c : cases) {
        BitWriter w = {};
        EXPECT_EQ(writeHuffmanTable(&w, c.lengths.data(), (uint32_t)c.lengths.size()), 0) << c.name;
        freeGrowBuffer(&w.bytes);
    }
}

TEST(HuffmanWriter, SymbolsRoundTrip) {
    std::mt19937 rng(99);
    auto t = std::make_unique<HuffmanTable>();
    std::vector<uint8_t> region(1 << 16);
    for (int round = 0; round < 40; round++) {
        uint32_t count = 1 + rng() % 2000;
        std::vector<uint32_t> frequencies(count);
        for (uint32_t& f : frequencies) f = rng() % 3 == 0 ? 0 : (uint32_t)(1 + (rng() % 1000) * (rng() % 1000));
        // Even when every frequency is zero, the builder gives symbol 0 a code, so `used` below is
        // never empty and the remainder by its size is defined.
        std::vector<uint8_t> lengths = lengthsFor(frequencies, maxHuffmanCodeLength);
        t->symbolCount = count;
        memcpy(t->codeLengths, lengths.data(), count);
        ASSERT_EQ(buildHuffmanTable(t.get()), 1);
        std::vector<uint16_t> codes(count);
        // The codes computed from the lengths alone must agree with those of the built table, or
        // the two sides would part. Symbols of length 0 have no code and aren't compared.
        assignCanonicalCodes(lengths.data(), count, codes.data());
        for (uint32_t s = 0; s < count; s++)
            if (lengths[s] != 0) {
                ASSERT_EQ(codes[s], huffmanCode(t.get(), s)) << s;
            }

        std::vector<uint32_t> used;
        for (uint32_t s = 0; s < count; s++)
            if (lengths[s] != 0) used.push_back(s);
        std::vector<uint32_t> sequence(3000);
        for (uint32_t& s : sequence) s = used[rng() % used.size()];
        std::fill(region.begin(), region.end(), 0);
        BitBuffer out = {region.data(), region.data(), region.size(), 0, 0};
        for (uint32_t s : sequence) encodeSymbol(&out, t.get(), s);
        ASSERT_EQ(out.error, 0u);
        BitBuffer in = {region.data(), nullptr, (out.bitPos + 7) / 8, 0, 0};
        for (uint32_t s : sequence) ASSERT_EQ(decodeSymbol(&in, t.get()), s);
        EXPECT_EQ(in.bitPos, out.bitPos);
        EXPECT_EQ(in.error, 0u);
    }
}

// Cost of an optimal unlimited code: the sum of all merged weights.
uint64_t optimalCost(const std::vector<uint32_t>& frequencies) {
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> heap;
    for (uint32_t f : frequencies)
        if (f != 0) heap.push(f);
    if (heap.size() < 2) return heap.empty() ? 0 : heap.top();
    uint64_t cost = 0;
    // Each merge puts one more bit on every symbol beneath it, hence adds a + b. Weights {1, 1, 2}
    // cost 2 + 4 = 6, as do lengths 2, 2, 1: 2 + 2 + 2.
    while (heap.size() > 1) {
        uint64_t a = heap.top();
        heap.pop();
        uint64_t b = heap.top();
        heap.pop();
        cost += a + b;
        heap.push(a + b);
    }
    return cost;
}

uint64_t codeCost(const std::vector<uint32_t>& frequencies, const std::vector<uint8_t>& lengths) {
    uint64_t cost = 0;
    for (size_t s = 0; s < frequencies.size(); s++) cost += (uint64_t)frequencies[s] * lengths[s];
    return cost;
}

TEST(HuffmanWriter, UnlimitedCodesAreOptimal) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 200; round++) {
        uint32_t count = 2 + rng() % 600;
        std::vector<uint32_t> frequencies(count);
        for (uint32_t& f : frequencies) f = rng() % 4 == 0 ? 0 : 1 + rng() % 50;
        frequencies[0] = frequencies[1] = 1;   // at least two used symbols
        std::vector<uint8_t> lengths = lengthsFor(frequencies, maxHuffmanCodeLength);
        uint8_t longest = 0;
        for (uint8_t L : lengths) longest = std::max(longest, L);
        ASSERT_LT(longest, 16);   // the limit played no part
        // Costs are compared, not lengths, as optimal codes may differ: weights {1, 1, 2, 2} cost
        // 12 both with lengths 2, 2, 2, 2 and with 3, 3, 2, 1.
        EXPECT_EQ(codeCost(frequencies, lengths), optimalCost(frequencies)) << round;
        EXPECT_EQ(kraftSum(lengths), 1u << 16) << round;
        for (uint32_t s = 0; s < count; s++) EXPECT_EQ(lengths[s] == 0, frequencies[s] == 0);
    }
}

TEST(HuffmanWriter, SkewedFrequenciesStayWithinTheLimit) {
    // Fibonacci weights make an unlimited code a single chain, 45 bits deep for 46 symbols. Each
    // weight fits in 32 bits, but their sum, 4807526975, doesn't.
    std::vector<uint32_t> fibonacci = {1, 1};
    while (fibonacci.size() < 46) fibonacci.push_back(fibonacci[fibonacci.size() - 1] + fibonacci[fibonacci.size() - 2]);
    std::vector<uint32_t> exponential;
    for (int i = 0; i < 32; i++) exponential.push_back(1u << i);
    std::vector<uint32_t> manyRare(8192, 1);
    // Thirty weights at 0, 7, ..., 203 rise to 2^29 while the other symbols stay at 1, yet all
    // 8192 need a code within 16 bits.
    for (int i = 0; i < 30; i++) manyRare[i * 7] = 1u << i;
    // 7 bits offer just 128 codes, so every symbol must get exactly 7, however skewed the weights.
    std::vector<uint32_t> fullSevenBits(128, 1);
    for (int i = 0; i < 32; i++) fullSevenBits[i] = 1u << i;

    struct Skewed {
        const char* name;
        std::vector<uint32_t> frequencies;
        unsigned maxLength;
    } cases[] = {
        {"fibonacci, 16 bits", fibonacci, 16},
        {"exponential, 16 bits", exponential, 16},
        {"all 8192 used, skewed", manyRare, 16},
        {"fibonacci, code-length code", std::vector<uint32_t>(fibonacci.end() - 21, fibonacci.end()), 7},
        {"exponential, code-length code", std::vector<uint32_t>(exponential.begin(), exponential.begin() + 21), 7},
        {"exactly 128 symbols in 7 bits", fullSevenBits, 7},
        {"two symbols in 1 bit", {5, 1000}, 1},
    };
    for (const Skewed& c : cases) {
        std::vector<uint8_t> lengths = lengthsFor(c.frequencies, c.maxLength);
        for (uint8_t L : lengths) {
            EXPECT_GE(L, 1) << c.name;
            EXPECT_LE(L, c.maxLength) << c.name;
        }
        EXPECT_EQ(kraftSum(lengths), 1u << 16) << c.name;
        // A more frequent symbol never gets a longer code.
        for (size_t a = 0; a < lengths.size() && lengths.size() <= 128; a++)
            for (size_t b = 0; b < lengths.size(); b++)
                if (c.frequencies[a] > c.frequencies[b]) {
                    EXPECT_LE(lengths[a], lengths[b]) << c.name;
                }
        if (c.maxLength == 16) expectReadBack({lengths}, c.name);
    }
}

TEST(HuffmanWriter, DegenerateFrequencies) {
    std::vector<uint8_t> lengths(4, 0xEE);
    const uint32_t none[4] = {0, 0, 0, 0};
    ASSERT_EQ(buildCodeLengths(none, 4, 16, lengths.data()), 1);
    // With no frequency at all, symbol 0 still gets a one-bit code, since writeHuffmanTable would
    // reject a table without any.
    EXPECT_EQ(lengths, (std::vector<uint8_t>{1, 0, 0, 0}));
    const uint32_t one[4] = {0, 0, 9, 0};
    ASSERT_EQ(buildCodeLengths(one, 4, 16, lengths.data()), 1);
    EXPECT_EQ(lengths, (std::vector<uint8_t>{0, 0, 1, 0}));
    const uint32_t three[4] = {1, 2, 3, 0};
    EXPECT_EQ(buildCodeLengths(three, 4, 1, lengths.data()), 0);   // three codes cannot fit in 1 bit
    EXPECT_EQ(buildCodeLengths(three, 0, 16, lengths.data()), 0);
    EXPECT_EQ(buildCodeLengths(three, 4, 17, lengths.data()), 0);
    // One symbol more than the 2^7 = 128 codes that 7 bits allow, which the 128-symbol case above
    // just fills.
    std::vector<uint32_t> tooMany(129, 1);
    std::vector<uint8_t> tooManyLengths(129);
    EXPECT_EQ(buildCodeLengths(tooMany.data(), 129, 7, tooManyLengths.data()), 0);
}

}  // namespace
