// The lookup tables of the CRN code: the constant rows, and the computed tables
// filled once by initStaticTables before any worker starts.
#include "crn/static_tables.h"
#include "crn/crc16.h"

// Builds each computed table by running through every possible index once, so that a later lookup
// is a single array read. initStaticTables calls one builder for the CRC-16 bytes, one for the
// selector XOR distances and one for the alpha index pairs. The palette rows are indexed by
// palette kind, then by field.
int32_t colorSelectorDistance[256];
int32_t alphaSelectorDistance[64];
uint8_t alphaPairRemap[64];
uint8_t alphaPairUnmap[64];

const int32_t colorSelectorXorWeight[4] = {0, 5, 14, 10};
const int32_t alphaSelectorXorWeight[8] = {0, 2, 3, 3, 5, 5, 4, 4};
const uint8_t alphaIndexOrder[8] = {0, 2, 3, 4, 5, 6, 7, 1};
const int32_t paletteEntryBytes[paletteKindCount] = {4, 4, 2, 6};
const int32_t paletteFieldCount[paletteKindCount] = {6, 8, 2, 8};
const int32_t paletteFieldMask[paletteKindCount][8] = {
    {31, 63, 31, 31, 63, 31, 0, 0},
    {15, 15, 15, 15, 15, 15, 15, 15},
    {255, 255, 0, 0, 0, 0, 0, 0},
    {63, 63, 63, 63, 63, 63, 63, 63},
};
const int32_t paletteFieldShift[paletteKindCount][8] = {
    {11, 5, 0, 27, 21, 16, 0, 0},
    {0, 4, 8, 12, 16, 20, 24, 28},
    {0, 8, 0, 0, 0, 0, 0, 0},
    {0, 6, 12, 18, 24, 30, 36, 42},
};

static void initCrc16Table() {
    for (uint32_t v = 0; v < 256; v++) {
        uint32_t c = v << 8;
        // Bits pushed above bit 15 are not tested again, so one mask at the end is enough: v = 1
        // reaches 0x8000 after seven shifts and ends as 0x1021.
        for (int bit = 0; bit < 8; bit++)
            c = (c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1);
        crc16Table[v] = (uint16_t)(c & 0xFFFF);
    }
    initCrc16WordTables();
}

static void initSelectorDistances() {
    for (uint32_t v = 0; v < 256; v++) {
        int32_t sum = 0;
        // 0xE4 holds the fields 0, 1, 2, 3 and sums to 0 + 5 + 14 + 10 = 29.
        for (uint32_t k = 0; k < 4; k++) sum += colorSelectorXorWeight[(v >> (2 * k)) & 3];
        colorSelectorDistance[v] = sum;
    }
    for (uint32_t v = 0; v < 64; v++)
        alphaSelectorDistance[v] = alphaSelectorXorWeight[v & 7] + alphaSelectorXorWeight[(v >> 3) & 7];
}

static void initAlphaPairs() {
    for (uint32_t v = 0; v < 64; v++) {
        // alphaIndexOrder is a permutation, so every unmap slot gets filled: v = 9 is the pair 1,
        // 1, its codes 2, 2 pack to 18, and alphaPairUnmap[18] becomes 9.
        uint8_t codes = (uint8_t)((alphaIndexOrder[v >> 3] << 3) | alphaIndexOrder[v & 7]);
        alphaPairRemap[v] = codes;
        alphaPairUnmap[codes] = (uint8_t)v;
    }
}

// Writes the same values every time, so calling it again is harmless.
void initStaticTables() {
    initCrc16Table();
    initSelectorDistances();
    initAlphaPairs();
}
