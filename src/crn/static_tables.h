// Tables the CRN code looks up: selector distances, the DXT5 alpha index order and its
// pair tables, and the bit-fields of a palette entry of each kind. The computed ones are
// built by the compiler, so they need no set-up and any thread may read them at once.
#pragma once
#include <cstdint>

// Palette kinds, everywhere.
enum { paletteColorEndpoints = 0, paletteColorSelectors = 1, paletteAlphaEndpoints = 2,
       paletteAlphaSelectors = 3, paletteKindCount = 4 };

inline constexpr int32_t colorSelectorXorWeight[4] = {0, 5, 14, 10};
inline constexpr int32_t alphaSelectorXorWeight[8] = {0, 2, 3, 3, 5, 5, 4, 4};
inline constexpr uint8_t alphaIndexOrder[8] = {0, 2, 3, 4, 5, 6, 7, 1};
inline constexpr int32_t paletteEntryBytes[paletteKindCount] = {4, 4, 2, 6};
inline constexpr int32_t paletteFieldCount[paletteKindCount] = {6, 8, 2, 8};
inline constexpr int32_t paletteFieldMask[paletteKindCount][8] = {
    {31, 63, 31, 31, 63, 31, 0, 0},
    {15, 15, 15, 15, 15, 15, 15, 15},
    {255, 255, 0, 0, 0, 0, 0, 0},
    {63, 63, 63, 63, 63, 63, 63, 63},
};
inline constexpr int32_t paletteFieldShift[paletteKindCount][8] = {
    {11, 5, 0, 27, 21, 16, 0, 0},
    {0, 4, 8, 12, 16, 20, 24, 28},
    {0, 8, 0, 0, 0, 0, 0, 0},
    {0, 6, 12, 18, 24, 30, 36, 42},
};

struct SelectorTables {
    int32_t colorDistance[256];   // summed weights of the four 2-bit fields of an XOR
    int32_t alphaDistance[64];    // of the two 3-bit fields
    uint8_t alphaPairRemap[64];   // a pair of linear alpha indices to its codes
    uint8_t alphaPairUnmap[64];   // and back
};

constexpr SelectorTables buildSelectorTables() {
    SelectorTables tables = {};
    for (uint32_t v = 0; v < 256; v++) {
        int32_t sum = 0;
        for (uint32_t k = 0; k < 4; k++) sum += colorSelectorXorWeight[(v >> (2 * k)) & 3];
        tables.colorDistance[v] = sum;
    }
    for (uint32_t v = 0; v < 64; v++) {
        tables.alphaDistance[v] = alphaSelectorXorWeight[v & 7] + alphaSelectorXorWeight[(v >> 3) & 7];
        uint8_t codes = (uint8_t)((alphaIndexOrder[v >> 3] << 3) | alphaIndexOrder[v & 7]);
        tables.alphaPairRemap[v] = codes;
        tables.alphaPairUnmap[codes] = (uint8_t)v;
    }
    return tables;
}

inline constexpr SelectorTables selectorTables = buildSelectorTables();
inline constexpr const int32_t (&colorSelectorDistance)[256] = selectorTables.colorDistance;
inline constexpr const int32_t (&alphaSelectorDistance)[64] = selectorTables.alphaDistance;
inline constexpr const uint8_t (&alphaPairRemap)[64] = selectorTables.alphaPairRemap;
inline constexpr const uint8_t (&alphaPairUnmap)[64] = selectorTables.alphaPairUnmap;
