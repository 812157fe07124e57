// Tables the CRN code looks up: selector distances, the DXT5 alpha index order and its
// pair tables, and the bit-fields of a palette entry of each kind. The computed ones are
// filled once at start-up and only read afterwards, by any thread.
#pragma once
#include <cstdint>

// Palette kinds, everywhere.
enum { paletteColorEndpoints = 0, paletteColorSelectors = 1, paletteAlphaEndpoints = 2,
       paletteAlphaSelectors = 3, paletteKindCount = 4 };

extern int32_t colorSelectorDistance[256];
extern int32_t alphaSelectorDistance[64];
extern uint8_t alphaPairRemap[64];
extern uint8_t alphaPairUnmap[64];

extern const int32_t colorSelectorXorWeight[4];
extern const int32_t alphaSelectorXorWeight[8];
extern const uint8_t alphaIndexOrder[8];
extern const int32_t paletteEntryBytes[paletteKindCount];
extern const int32_t paletteFieldCount[paletteKindCount];
extern const int32_t paletteFieldMask[paletteKindCount][8];
extern const int32_t paletteFieldShift[paletteKindCount][8];

// Fills crc16Table and the four computed tables above. Idempotent.
void initStaticTables();
