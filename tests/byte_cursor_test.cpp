// ByteCursor readers and their writing side: takes, little-endian widths, varint limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bits/byte_cursor.h"
#include "bits/byte_writer.h"

namespace {
// The cursor borrows the vector's storage, so the vector must outlive it and must not grow
// meanwhile.
ByteCursor cursorOver(const std::vector<uint8_t>& bytes) {
    return ByteCursor{bytes.data(), bytes.size(), 0, 0};
}
}  // namespace

TEST(ByteCursor, TakeOfZeroBytesIsNeverNullWhileHealthy) {
    std::vector<uint8_t> none;
    ByteCursor empty = cursorOver(none);
    // An empty vector may have a null data pointer. The fixed address keeps null free to mean
    // failure alone.
    EXPECT_EQ(takeBytes(&empty, 0), zeroArea);
    EXPECT_EQ(empty.error, 0u);

    std::vector<uint8_t> two = {1, 2};
    ByteCursor atEnd = cursorOver(two);
    ASSERT_NE(takeBytes(&atEnd, 2), nullptr);
    EXPECT_EQ(takeBytes(&atEnd, 0), zeroArea);
    EXPECT_EQ(atEnd.pos, 2u);
    EXPECT_TRUE(fullyConsumed(&atEnd));
}

TEST(ByteCursor, TakePastTheEndFailsInPlaceAndStaysFailed) {
    std::vector<uint8_t> bytes = {1, 2, 3};
    ByteCursor cursor = cursorOver(bytes);
    const uint8_t* first = takeBytes(&cursor, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, 1);
    // Three bytes are asked for with two left. Nothing is taken, so the position stays at 1.
    EXPECT_EQ(takeBytes(&cursor, 3), nullptr);
    EXPECT_EQ(cursor.error, 1u);
    EXPECT_EQ(cursor.pos, 1u);
    // A take of 0 bytes would succeed on a healthy cursor; null here shows that the error outlasts
    // the call that caused it.
    EXPECT_EQ(takeBytes(&cursor, 0), nullptr);
    EXPECT_EQ(readUIntLE(&cursor, 1), 0u);
    EXPECT_EQ(readVarint(&cursor), 0u);
    EXPECT_EQ(cursor.pos, 1u);
    EXPECT_FALSE(fullyConsumed(&cursor));
}

TEST(ByteCursor, ReadsLittleEndianWidths) {
    std::vector<uint8_t> bytes = {0x34, 0x12, 1, 2, 3, 4, 5, 6, 0xEE};
    ByteCursor cursor = cursorOver(bytes);
    EXPECT_EQ(readUIntLE(&cursor, 2), 0x1234u);
    // The first byte is the lowest, so 1 to 6 in memory read as 0x060504030201.
    EXPECT_EQ(readUIntLE(&cursor, 6), 0x060504030201u);
    EXPECT_EQ(readUIntLE(&cursor, 0), 0u);
    EXPECT_EQ(cursor.error, 0u);
    EXPECT_EQ(readUIntLE(&cursor, 2), 0u);   // only one byte left
    EXPECT_EQ(cursor.error, 1u);
    EXPECT_EQ(cursor.pos, 8u);
}

// Each byte gives 7 bits, lowest group first, and a set high bit means that more follow: 0x80 0x01
// is 0 + (1 << 7) = 128. The fifth byte supplies bits 28 to 31 and so may be at most 15. Unlike a
// failed take, a failed varint leaves the position after the bytes it has read.
TEST(ByteCursor, VarintEncodingsAndLimits) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t value;
        uint64_t pos;
        bool error;
    };
    const Case cases[] = {
        {{0x00}, 0, 1, false},
        {{0x7F}, 127, 1, false},
        {{0x80, 0x01}, 128, 2, false},
        {{0x80, 0x00}, 0, 2, false},   // longer than needed is accepted
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 4294967295u, 5, false},
        {{0x80, 0x80, 0x80, 0x80, 0x00}, 0, 5, false},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 0, 5, true},   // fifth byte above 15
        {{0x80, 0x80, 0x80, 0x80, 0x8F}, 0, 5, true},   // its high bit is no continuation
        {{0x80}, 0, 1, true},                           // ends inside the number
        {{}, 0, 0, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = c.bytes;
        bytes.push_back(0x55);   // a following byte must not be read
        // The size leaves out the extra byte. A reader that ignored the size would turn the
        // cut-off 0x80 into 0x55 << 7 = 10880 instead of failing.
        ByteCursor cursor = {bytes.data(), c.bytes.size(), 0, 0};
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(readVarint(&cursor), c.value);
        EXPECT_EQ(cursor.pos, c.pos);
        EXPECT_EQ(cursor.error != 0, c.error);
    }
}

TEST(ByteWriter, WritesWhatTheCursorReads) {
    GrowBuffer buffer = {};
    // Apart from 0, 1 and the maximum, these are pairs on either side of a length change, such as
    // 127 in one byte and 128 in two.
    const uint32_t varints[] = {0, 1, 127, 128, 16383, 16384, 2097151, 2097152,
                                268435455, 268435456, 4294967295u};
    for (uint32_t v : varints) ASSERT_EQ(appendVarint(&buffer, v), 1);
    ASSERT_EQ(appendUIntLE(&buffer, 0x060504030201u, 6), 1);
    ASSERT_EQ(appendBytes(&buffer, "xy", 2), 1);
    // A null source is accepted when the length is 0, and adds nothing.
    ASSERT_EQ(appendBytes(&buffer, nullptr, 0), 1);

    // Made after the last append, since growing the buffer may move its storage.
    ByteCursor cursor = {buffer.data, buffer.size, 0, 0};
    for (uint32_t v : varints) EXPECT_EQ(readVarint(&cursor), v);
    EXPECT_EQ(readUIntLE(&cursor, 6), 0x060504030201u);
    const uint8_t* tail = takeBytes(&cursor, 2);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail[0], 'x');
    EXPECT_TRUE(fullyConsumed(&cursor));
    // The shortest forms: 1 + 1 + 1 + 2 + 2 + 3 + 3 + 4 + 4 + 5 + 5 bytes.
    EXPECT_EQ(buffer.size, 31u + 6 + 2);
    // `cursor` and `tail` point into this buffer, so it is freed only after the last check.
    freeGrowBuffer(&buffer);
}
