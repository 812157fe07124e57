// Bit buffer reads, writes and the verbatim fill of a region's tail.
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <vector>
#include "bits/bit_buffer.h"
#include "bits/bit_run.h"

namespace {

// Checks that the bit buffer reads and writes fields most significant bit first, and that a failed
// step sets a flag without moving the position. The first tests pin small cases worked out by
// hand, down to the bytes, positions and flags left behind, and the next ones do the same for
// copyRawBits, which fills the rest of a region from a byte cursor. The last tests use writeBits
// as the reference: two copies of one random start get the same fields, one through writeBits and
// one through a faster writer, and must end up equal. Their generators have fixed seeds, so a
// failing round comes back on each run.
BitBuffer readOnly(const uint8_t* bytes, uint64_t size) { return BitBuffer{bytes, nullptr, size, 0, 0}; }
// The second pointer is the one written through, null in readOnly; here both name the same array,
// so writes land in the bytes a test then inspects.
BitBuffer readWrite(uint8_t* bytes, uint64_t size) { return BitBuffer{bytes, bytes, size, 0, 0}; }
// The cursor points into the vector's storage, so the vector must outlive it and must not be
// resized while the cursor is in use.
ByteCursor cursorOver(const std::vector<uint8_t>& bytes) {
    return ByteCursor{bytes.data(), bytes.size(), 0, 0};
}

// The bits are 1010 0101 0000 1111: three give 101 = 5, the next nine 001010000 = 0x50, the last
// four 1111. The seventeenth bit does not exist, so that read returns 0, sets the flag and leaves
// the position at 16.
TEST(BitBuffer, ReadsFieldsMostSignificantFirst) {
    const uint8_t bytes[] = {0xA5, 0x0F};
    BitBuffer bits = readOnly(bytes, 2);
    EXPECT_EQ(readBits(&bits, 3), 5u);
    EXPECT_EQ(readBits(&bits, 9), 0x50u);
    EXPECT_EQ(readBits(&bits, 4), 0xFu);
    EXPECT_EQ(bits.error, 0u);
    EXPECT_EQ(readBits(&bits, 1), 0u);
    EXPECT_NE(bits.error, 0u);
    EXPECT_EQ(bits.bitPos, 16u);
}

TEST(BitBuffer, SixteenBitFieldAcrossThreeBytes) {
    const uint8_t bytes[] = {0x12, 0x34, 0x56};
    BitBuffer bits = readOnly(bytes, 3);
    bits.bitPos = 4;
    // From bit 4 the field takes the low half of 0x12, all of 0x34 and the high half of 0x56.
    EXPECT_EQ(readBits(&bits, 16), 0x2345u);
    EXPECT_EQ(bits.bitPos, 20u);
}

TEST(BitBuffer, PeekPastEndReadsZeros) {
    const uint8_t bytes[] = {0xA5, 0x0F};
    BitBuffer bits = readOnly(bytes, 2);
    bits.bitPos = 12;
    // Only four bits, 1111, are left at bit 12. They keep their place at the top of the 16-bit
    // result and twelve zeros fill in below.
    EXPECT_EQ(peekBits(&bits, 16), 0xF000u);
    EXPECT_EQ(bits.bitPos, 12u);
    bits.error = 1;
    EXPECT_EQ(peekBits(&bits, 4), 0xFu);   // peeking ignores the error flag
}

TEST(BitBuffer, FailuresAreStickyAndMoveNothing) {
    const uint8_t bytes[] = {0xFF, 0xFF};
    BitBuffer bits = readOnly(bytes, 2);
    skipBits(&bits, 17);
    EXPECT_NE(bits.error, 0u);
    EXPECT_EQ(bits.bitPos, 0u);
    // One bit would fit at position 0, so the 0 returned from a buffer of ones shows that the
    // earlier failure still holds.
    EXPECT_EQ(readBits(&bits, 1), 0u);
    skipBits(&bits, 1);
    EXPECT_EQ(bits.bitPos, 0u);
}

TEST(BitBuffer, WriteSpansBytes) {
    uint8_t bytes[3] = {0};
    BitBuffer bits = readWrite(bytes, 3);
    bits.bitPos = 6;
    // 101 from bit 6 puts 10 at the end of the first byte (0x02) and 1 at the top of the second
    // (0x80).
    writeBits(&bits, 0x5, 3);
    EXPECT_EQ(bytes[0], 0x02);
    EXPECT_EQ(bytes[1], 0x80);
    EXPECT_EQ(bits.bitPos, 9u);
    writeBits(&bits, 0xFFFF7, 3);   // only the lowest bits count
    EXPECT_EQ(bytes[1], 0xF0);
    bits.bitPos = 7;
    // Covers bits 7 to 22: the last bit of the first byte, the whole second and the top seven of
    // the third, hence 0xFE.
    writeBits(&bits, 0xFFFF, 16);   // touches three bytes
    EXPECT_EQ(bits.error, 0u);
    EXPECT_EQ(bytes[0], 0x03);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0xFE);
}

TEST(BitBuffer, WriteThatDoesNotFitChangesNothing) {
    uint8_t bytes[2] = {0};
    BitBuffer bits = readWrite(bytes, 2);
    bits.bitPos = 8;
    // Eight bits are left and nine are asked for; not even the eight that would fit may be
    // written.
    writeBits(&bits, 0x1FF, 9);
    EXPECT_NE(bits.error, 0u);
    EXPECT_EQ(bits.bitPos, 8u);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0);
    bits.error = 0;
    writeBits(&bits, 0xFF, 8);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bits.bitPos, 16u);
}

TEST(BitBuffer, RawBitsAtRegionEndNeedCountZero) {
    uint8_t bytes[2] = {0};
    BitBuffer bits = readWrite(bytes, 2);
    bits.bitPos = 16;
    std::vector<uint8_t> zero = {0x00, 0x99};
    ByteCursor cursor = cursorOver(zero);
    // With no bits left the count must be 0, and only that one byte is consumed, so 0x99 stays for
    // whoever reads next.
    EXPECT_EQ(copyRawBits(&bits, &cursor), 1);
    EXPECT_EQ(cursor.pos, 1u);

    std::vector<uint8_t> one = {0x01, 0x99};
    cursor = cursorOver(one);
    EXPECT_EQ(copyRawBits(&bits, &cursor), 0);
    EXPECT_EQ(cursor.error, 0u);
    EXPECT_EQ(bits.error, 0u);
}

TEST(BitBuffer, RawBitsFillAPartlyWrittenRegion) {
    uint8_t bytes[4] = {0};
    BitBuffer bits = readWrite(bytes, 4);
    writeBits(&bits, 0x5, 3);   // 101 already written
    // 32 - 3 = 29 bits are missing, stored as the count and four bytes whose first three bits are
    // zero where the region is already written. 0x1F joins the 0xA0 in place to give 0xBF; 0x77
    // lies past the fill and must stay unread.
    std::vector<uint8_t> stored = {29, 0x1F, 0x22, 0x33, 0x44, 0x77};
    ByteCursor cursor = cursorOver(stored);
    ASSERT_EQ(copyRawBits(&bits, &cursor), 1);
    EXPECT_EQ(cursor.pos, 5u);
    EXPECT_EQ(bytes[0], 0xBF);
    EXPECT_EQ(bytes[1], 0x22);
    EXPECT_EQ(bytes[2], 0x33);
    EXPECT_EQ(bytes[3], 0x44);
    // The fill leaves the position where it was, at the first bit it filled.
    EXPECT_EQ(bits.bitPos, 3u);
}

TEST(BitBuffer, RawBitsAlignedCopy) {
    uint8_t bytes[3] = {0xAB, 0, 0};
    BitBuffer bits = readWrite(bytes, 3);
    bits.bitPos = 8;
    std::vector<uint8_t> stored = {16, 0xCD, 0xEF};
    ByteCursor cursor = cursorOver(stored);
    ASSERT_EQ(copyRawBits(&bits, &cursor), 1);
    EXPECT_TRUE(fullyConsumed(&cursor));
    EXPECT_EQ(bytes[0], 0xAB);
    EXPECT_EQ(bytes[1], 0xCD);
    EXPECT_EQ(bytes[2], 0xEF);
}

// Which flag each failure sets: a wrong count or a set leading bit sets none, a short
// stream sets the cursor's, and a failed buffer fails without touching the cursor's.
TEST(BitBuffer, RawBitsFailures) {
    // Each case starts with three of 32 bits written, so 29 is the only right count. 0x20 sets the
    // lowest of the three leading bits, which is noticed only after all four bytes are read, hence
    // position 5. bufferError is both set beforehand and expected afterwards.
    struct RawCase {
        const char* name;
        std::vector<uint8_t> stored;
        uint32_t bufferError;
        uint32_t cursorErrorAfter;
        uint64_t cursorPosAfter;
    } cases[] = {
        {"count one short", {28, 0x00, 0, 0, 0}, 0, 0, 1},
        {"count one over", {30, 0x00, 0, 0, 0}, 0, 0, 1},
        {"leading bits not zero", {29, 0x20, 0, 0, 0}, 0, 0, 5},
        {"bytes missing", {29, 0x00, 0, 0}, 0, 1, 1},
        {"count missing", {}, 0, 1, 0},
        {"count unfinished", {0x80}, 0, 1, 1},
        {"buffer failed", {29, 0x00, 0, 0, 0}, 1, 0, 1},
    };
    for (const RawCase& c : cases) {
        uint8_t bytes[4] = {0xE0, 0, 0, 0};
        BitBuffer bits = readWrite(bytes, 4);
        bits.bitPos = 3;
        bits.error = c.bufferError;
        ByteCursor cursor = cursorOver(c.stored);
        EXPECT_EQ(copyRawBits(&bits, &cursor), 0) << c.name;
        EXPECT_EQ(bits.error, c.bufferError) << c.name;
        EXPECT_EQ(cursor.error, c.cursorErrorAfter) << c.name;
        EXPECT_EQ(cursor.pos, c.cursorPosAfter) << c.name;
        // The region must be unchanged even where the stored bytes were consumed before the
        // failure.
        EXPECT_EQ(bytes[0], 0xE0) << c.name;
        EXPECT_EQ(bytes[1], 0) << c.name;
    }
}

// Writes through a sink and through writeBits, from the same start, must leave the same
// bytes, position and flag, including writes that no longer fit and the ones after them.
TEST(BitBuffer, SinkWritesAsWriteBitsDoes) {
    std::mt19937_64 random(5);
    for (int round = 0; round < 400; round++) {
        size_t size = 1 + random() % 40;
        std::vector<uint8_t> plain(size), sunk(size);
        // Bits already written before the start stay as they are.
        uint64_t start = random() % (8 * size + 1);
        for (uint64_t bit = 0; bit < start; bit++)
            if (random() & 1) plain[bit / 8] |= (uint8_t)(0x80 >> (bit % 8));
        sunk = plain;
        BitBuffer a = readWrite(plain.data(), size), b = readWrite(sunk.data(), size);
        a.bitPos = b.bitPos = start;
        // The comparison binds first, so one round in fifty starts with both buffers already
        // failed.
        a.error = b.error = round % 50 == 0;
        BitSink sink = beginBitSink(&b);
        // Up to 59 writes of up to 16 bits meet a region of at most 320 bits, so many rounds run
        // past its end.
        int writes = (int)(random() % 60);
        for (int i = 0; i < writes; i++) {
            // The value keeps random bits above the n that count, so both writers must drop them.
            uint32_t value = (uint32_t)random();
            unsigned n = 1 + (unsigned)(random() % 16);
            writeBits(&a, value, n);
            sinkBits(&sink, value, n);
            ASSERT_EQ(sink.bitPos, a.bitPos);
            ASSERT_EQ(sink.error, a.error);
        }
        // The sink carries its own position and flag, so b is compared only once they have been
        // handed back.
        endBitSink(sink, &b);
        ASSERT_EQ(b.bitPos, a.bitPos) << "round " << round;
        ASSERT_EQ(b.error, a.error) << "round " << round;
        ASSERT_EQ(sunk, plain) << "round " << round;
    }
}

// Runs between sink writes, from any start, against writeBits alone: up to three words of
// up to 16 bits between settles, so the word carries more than 32 pending bits; runs
// begun only where the sink has room for them, as their users begin them.
TEST(BitBuffer, RunsWriteAsWriteBitsDoes) {
    std::mt19937_64 random(11);
    for (int round = 0; round < 400; round++) {
        size_t size = 1 + random() % 80;
        std::vector<uint8_t> plain(size), run(size);
        uint64_t start = random() % (8 * size + 1);
        for (uint64_t bit = 0; bit < start; bit++)
            if (random() & 1) plain[bit / 8] |= (uint8_t)(0x80 >> (bit % 8));
        run = plain;
        BitBuffer a = readWrite(plain.data(), size), b = readWrite(run.data(), size);
        a.bitPos = b.bitPos = start;
        BitSink sink = beginBitSink(&b);
        for (int piece = 0; piece < 6; piece++) {
            uint32_t words = (uint32_t)(random() % 7);
            // Room is asked for at the longest code, 16 bits a word, before any length is drawn.
            // Without it the piece goes through sinkBits, which may fail at the end just as
            // writeBits does.
            if (random() % 2 && sinkHasRunRoom(&sink, 16 * words)) {
                BitRun bitRun = beginBitRun(&sink);
                for (uint32_t i = 0; i < words; i++) {
                    unsigned n = 1 + (unsigned)(random() % 16);
                    uint32_t code = (uint32_t)random() & ((1u << n) - 1);
                    writeBits(&a, code, n);
                    // A code word holds its code at the top and its length in the low bits: 101 of
                    // length 3 is 0xA0000003.
                    runCodeWord(&bitRun, code << (32 - n) | n);
                    // Settles after each full group of words; a shorter group at the end is left
                    // to endBitRun.
                    if (i % bitRunWordsPerSettle == bitRunWordsPerSettle - 1) settleBitRun(&bitRun);
                }
                endBitRun(bitRun, &sink);
            } else {
                for (uint32_t i = 0; i < words; i++) {
                    uint32_t value = (uint32_t)random();
                    unsigned n = 1 + (unsigned)(random() % 16);
                    writeBits(&a, value, n);
                    sinkBits(&sink, value, n);
                }
            }
            ASSERT_EQ(sink.bitPos, a.bitPos) << "round " << round;
        }
        endBitSink(sink, &b);
        ASSERT_EQ(b.bitPos, a.bitPos) << "round " << round;
        ASSERT_EQ(b.error, a.error) << "round " << round;
        ASSERT_EQ(run, plain) << "round " << round;
    }
}

// Gives the plain form a function of the type the array of forms holds.
uint32_t plainCodeWordList(BitRun* run, const uint32_t* words, uint32_t count) {
    return runCodeWordList(run, words, count);
}

// Lists of code words, in every form the processor has, against writeBits alone: from any
// start, of any length (the vector form takes sixteen words at a time, the rest as the
// plain one does), with now and then a word 0, which writes nothing and is reported.
TEST(BitBuffer, CodeWordListsWriteAsWriteBitsDoes) {
    RunCodeWordListFn* forms[] = {plainCodeWordList, avx512RunCodeWordList()};
    for (RunCodeWordListFn* form : forms) {
        // A null entry means the processor lacks that form.
        if (!form) continue;
        // Seeded anew for each form, so both see the same lists.
        std::mt19937_64 random(12);
        for (int round = 0; round < 300; round++) {
            // Every third round has fewer than eight words, too few for one vector step.
            uint32_t count = (uint32_t)(random() % (round % 3 == 0 ? 8 : 120));
            bool holes = random() % 4 == 0;
            // Two bytes a word cover the longest codes, and the extra bytes more than cover a
            // start of up to 63 bits, so the room check below must hold.
            size_t size = 2 * count + 16 + random() % 8;
            std::vector<uint8_t> plain(size + 8), run(size + 8);
            uint64_t start = random() % 64;
            for (uint64_t bit = 0; bit < start; bit++)
                if (random() & 1) plain[bit / 8] |= (uint8_t)(0x80 >> (bit % 8));
            run = plain;
            BitBuffer a = readWrite(plain.data(), size + 8), b = readWrite(run.data(), size + 8);
            a.bitPos = b.bitPos = start;
            std::vector<uint32_t> words(count);
            bool anyMissing = false;
            for (uint32_t& word : words) {
                if (holes && random() % 10 == 0) {
                    // A real word has a length of at least 1 in its low bits, so 0 cannot be
                    // mistaken for one. The reference writes nothing for it.
                    word = 0;
                    anyMissing = true;
                    continue;
                }
                unsigned n = 1 + (unsigned)(random() % 16);
                uint32_t code = (uint32_t)random() & ((1u << n) - 1);
                writeBits(&a, code, n);
                word = code << (32 - n) | n;
            }
            BitSink sink = beginBitSink(&b);
            ASSERT_TRUE(sinkHasRunRoom(&sink, 16 * count));
            BitRun bitRun = beginBitRun(&sink);
            uint32_t missing = form(&bitRun, words.data(), count);
            endBitRun(bitRun, &sink);
            endBitSink(sink, &b);
            // Only whether the result is zero is compared, not its value.
            ASSERT_EQ(missing != 0, anyMissing) << "round " << round;
            ASSERT_EQ(b.bitPos, a.bitPos) << "round " << round;
            ASSERT_EQ(run, plain) << "round " << round;
        }
    }
}

}  // namespace
