// What every step of rebuilding one CRN file shares: the per-file workspace and the
// per-block values. Blocks are numbered over the whole file, level after level.
#pragma once
#include <cstdint>
#include "bits/huffman.h"
#include "crn/crn_layout.h"
#include "rebuild/palette_order.h"
#include "rebuild/palette_table.h"

// Roles of the stream indexes of a CRN block.
enum {
    streamChunkBytesOrAlpha = 0,   // DXT1 chunk bytes; DXT5 alpha blocks
    streamEndpoints = 1,           // DXT1 endpoint literals; DXT5 color endpoints
    streamColorSelectors = 2,
    streamFirstPalette = 3,        // 3 + palette kind
    streamOrdinals = 7,            // duplicate ordinals (DXT5: chunk bytes first, per level)
    streamStored = 8,              // header, tables, table bits and tails
};

// huffmanTables entries.
enum { tableChunk = 0, tableColorEndpointDelta = 1, tableColorSelector = 2,
       tableAlphaEndpointDelta = 3, tableAlphaSelector = 4, tablePaletteFirst = 5,
       tablePaletteSecond = 6, tableScratch = 7 };

struct PaletteCandidate {
    uint64_t value;
    uint32_t distance;
};

struct DecodeWorkspace {
    HuffmanTable huffmanTables[8];
    PaletteTable paletteTables[4];
    uint64_t remaining[maxPaletteEntries];
    PaletteCandidate candidates[maxPaletteEntries];
    PaletteOrderScratch orderScratch;
};

struct BlockValues {
    const uint8_t* alphaBlocks;     // 8 bytes per block (DXT5)
    const uint8_t* colorEndpoints;  // 4 bytes per block
    const uint8_t* colorSelectors;  // 4 bytes per block, DXT code order
};
