// CRC-16 check values and the computed lookup tables.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include "crn/crc16.h"
#include "crn/static_tables.h"

// Checks the CRC-16 function and the lookup tables against fixed values, a bit-by-bit calculation
// and properties that a whole table must have. The fixture holds no state, so the tests are
// independent and can run in any order.
class StaticTables : public ::testing::Test {
};

TEST_F(StaticTables, Crc16CheckValues) {
    const char* digits = "123456789";
    EXPECT_EQ(crc16((const uint8_t*)digits, strlen(digits)), 0xD64E);
    // With no bytes the register keeps its start value 0xFFFF, and the final XOR with 0xFFFF makes
    // that 0.
    EXPECT_EQ(crc16(nullptr, 0), 0);
}

// The table-driven CRC must agree with the bitwise definition on data that spans
// every table entry.
TEST_F(StaticTables, Crc16MatchesBitwiseDefinition) {
    uint8_t data[1024];
    // The term i >> 3 keeps the data from repeating every 256 bytes: byte i + 256 is byte i plus
    // 32, modulo 256.
    for (int i = 0; i < 1024; i++) data[i] = (uint8_t)(i * 97 + (i >> 3));
    uint32_t c = 0xFFFF;
    for (uint8_t b : data) {
        c ^= (uint32_t)b << 8;
        // The top bit decides whether the polynomial is XORed in, and the mask keeps the 32-bit
        // variable to 16 bits. From a zero register, byte 1 gives 0x0100, seven shifts make it
        // 0x8000, and the eighth leaves 0x1021, the value expected of crc16Table[1].
        for (int bit = 0; bit < 8; bit++) c = (c & 0x8000) ? ((c << 1) ^ 0x1021) & 0xFFFF : (c << 1) & 0xFFFF;
    }
    EXPECT_EQ(crc16(data, sizeof data), (uint16_t)(c ^ 0xFFFF));
}

// Entries with known values, and the largest value of each distance table.
TEST_F(StaticTables, KnownEntries) {
    struct Entry {
        const char* name;
        int index;
        int64_t actual;
        int64_t expected;
    } entries[] = {
        {"crc16Table", 0, crc16Table[0], 0},
        {"crc16Table", 1, crc16Table[1], 0x1021},
        {"crc16Table", 128, crc16Table[128], 0x9188},
        {"crc16Table", 255, crc16Table[255], 0x1EF0},
        {"colorSelectorDistance", 0, colorSelectorDistance[0], 0},
        {"colorSelectorDistance", 0x55, colorSelectorDistance[0x55], 20},
        {"colorSelectorDistance", 0xAA, colorSelectorDistance[0xAA], 56},
        {"colorSelectorDistance", 253, colorSelectorDistance[253], 35},
        {"colorSelectorDistance", 254, colorSelectorDistance[254], 44},
        {"colorSelectorDistance", 255, colorSelectorDistance[255], 40},
        {"alphaSelectorDistance", 0, alphaSelectorDistance[0], 0},
        {"alphaSelectorDistance", 9, alphaSelectorDistance[9], 4},
        {"alphaSelectorDistance", 0x12, alphaSelectorDistance[0x12], 6},
        {"alphaSelectorDistance", 0x24, alphaSelectorDistance[0x24], 10},
        {"alphaSelectorDistance", 0x2D, alphaSelectorDistance[0x2D], 10},
        {"alphaSelectorDistance", 0x3F, alphaSelectorDistance[0x3F], 8},
        {"alphaPairRemap", 0, alphaPairRemap[0], 0},
        {"alphaPairRemap", 1, alphaPairRemap[1], 2},
        {"alphaPairRemap", 7, alphaPairRemap[7], 1},
        {"alphaPairRemap", 8, alphaPairRemap[8], 16},
        {"alphaPairRemap", 56, alphaPairRemap[56], 8},
        {"alphaPairRemap", 63, alphaPairRemap[63], 9},
        {"alphaPairUnmap", 0, alphaPairUnmap[0], 0},
        {"alphaPairUnmap", 1, alphaPairUnmap[1], 7},
        {"alphaPairUnmap", 2, alphaPairUnmap[2], 1},
        {"alphaPairUnmap", 8, alphaPairUnmap[8], 56},
        {"alphaPairUnmap", 9, alphaPairUnmap[9], 63},
    };
    for (const Entry& e : entries) EXPECT_EQ(e.actual, e.expected) << e.name << "[" << e.index << "]";
    // The color entries above fit a sum over four 2-bit fields that cost 0, 5, 14 and 10 for
    // values 0 to 3. Index 253 has fields 3, 3, 3, 1, so 10 + 10 + 10 + 5 = 35; the maximum is 4 *
    // 14 = 56, at 0xAA.
    EXPECT_EQ(*std::max_element(colorSelectorDistance, colorSelectorDistance + 256), 56);
    EXPECT_EQ(*std::max_element(alphaSelectorDistance, alphaSelectorDistance + 64), 10);
}

TEST_F(StaticTables, AlphaPairTablesAreInverse) {
    for (int v = 0; v < 64; v++) {
        // Each table's values index the other, so they must stay below 64. For example, 7 maps to
        // 1 and 1 maps back to 7.
        EXPECT_EQ(alphaPairUnmap[alphaPairRemap[v]], v) << v;
        EXPECT_EQ(alphaPairRemap[alphaPairUnmap[v]], v) << v;
    }
}

// Every field row covers its entry's bits exactly once.
TEST_F(StaticTables, PaletteFieldsTileTheEntry) {
    for (int kind = 0; kind < paletteKindCount; kind++) {
        uint64_t covered = 0;
        for (int f = 0; f < paletteFieldCount[kind]; f++) {
            // Widened before the shift, so that a field reaching above bit 31 is not cut off.
            uint64_t bits = (uint64_t)paletteFieldMask[kind][f] << paletteFieldShift[kind][f];
            EXPECT_EQ(covered & bits, 0u) << kind << " " << f;
            covered |= bits;
        }
        // Rows have eight slots, and those past the field count must stay zero.
        for (int f = paletteFieldCount[kind]; f < 8; f++) {
            EXPECT_EQ(paletteFieldMask[kind][f], 0);
            EXPECT_EQ(paletteFieldShift[kind][f], 0);
        }
        // Together with the overlap check this leaves no gap: a 4-byte entry, say, needs exactly
        // 0xFFFFFFFF. The entry size must stay below 8 bytes, since shifting a 64-bit value by 64
        // is undefined.
        EXPECT_EQ(covered, (1ull << (8 * paletteEntryBytes[kind])) - 1) << kind;
    }
}
