// The CRC-16 over whole words and by carry-less products against the plain byte-at-a-time
// definition: every length up to a few runs, every start alignment, and long random ranges.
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

// Each form of the CRC: the tables alone, the carry-less products where the processor has
// them, and the one chosen at start-up.
struct Crc16Form {
    const char* name;
    Crc16Function crc;
};

std::vector<Crc16Form> crc16Forms() {
    std::vector<Crc16Form> forms = {{"plain", crc16Plain}, {"chosen", crc16}};
    if (carrylessCrc16()) forms.push_back({"carryless", carrylessCrc16()});
    return forms;
}

TEST(Crc16Words, EqualsTheBytewiseCrcForEveryLengthAndAlignment) {
    std::mt19937_64 random(21);
    std::vector<uint8_t> bytes(70000 + 64);
    for (auto& b : bytes) b = (uint8_t)random();
    for (const Crc16Form& form : crc16Forms()) {
        // Every length across the runs of 64 bytes and lanes of 16 that the folding takes.
        for (size_t start = 0; start < 16; start++)
            for (size_t length = 0; length <= 300; length++)
                ASSERT_EQ(form.crc(bytes.data() + start, length), crc16Bytewise(bytes.data() + start, length))
                    << form.name << " start " << start << " length " << length;
        for (int i = 0; i < 100; i++) {
            size_t start = random() % 64, length = random() % 70000;
            ASSERT_EQ(form.crc(bytes.data() + start, length), crc16Bytewise(bytes.data() + start, length))
                << form.name << " length " << length;
        }
        // Runs of 0x00 and 0xFF, where a wrong table row or constant would cancel out least.
        std::vector<uint8_t> zeros(1000, 0), ones(1000, 0xFF);
        EXPECT_EQ(form.crc(zeros.data(), zeros.size()), crc16Bytewise(zeros.data(), zeros.size())) << form.name;
        EXPECT_EQ(form.crc(ones.data(), ones.size()), crc16Bytewise(ones.data(), ones.size())) << form.name;
        const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
        EXPECT_EQ(form.crc(digits, 9), 0xD64E) << form.name;
    }
}

}  // namespace
