// The CRC-16 over whole words against the plain byte-at-a-time definition: every length
// up to a few words, every start alignment, and long random ranges.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crn/crc16.h"
#include "crn/static_tables.h"

namespace {

uint16_t crc16Bytewise(const uint8_t* data, uint64_t count) {
    uint32_t c = 0xFFFF;
    for (uint64_t i = 0; i < count; i++) {
        c ^= (uint32_t)data[i] << 8;
        for (int bit = 0; bit < 8; bit++) c = (c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1);
        c &= 0xFFFF;
    }
    return (uint16_t)(c ^ 0xFFFF);
}

TEST(Crc16Words, EqualsTheBytewiseCrcForEveryLengthAndAlignment) {
    std::mt19937_64 random(21);
    std::vector<uint8_t> bytes(4096 + 64);
    for (auto& b : bytes) b = (uint8_t)random();
    for (size_t start = 0; start < 16; start++)
        for (size_t length = 0; length <= 80; length++)
            ASSERT_EQ(crc16(bytes.data() + start, length), crc16Bytewise(bytes.data() + start, length))
                << "start " << start << " length " << length;
    for (int i = 0; i < 200; i++) {
        size_t start = random() % 64, length = random() % 4096;
        ASSERT_EQ(crc16(bytes.data() + start, length), crc16Bytewise(bytes.data() + start, length));
    }
    // Runs of 0x00 and 0xFF, where a wrong table row would cancel out least.
    std::vector<uint8_t> zeros(1000, 0), ones(1000, 0xFF);
    EXPECT_EQ(crc16(zeros.data(), zeros.size()), crc16Bytewise(zeros.data(), zeros.size()));
    EXPECT_EQ(crc16(ones.data(), ones.size()), crc16Bytewise(ones.data(), ones.size()));
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16(digits, 9), 0xD64E);
}

}  // namespace
