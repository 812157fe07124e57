// What every step of rebuilding one CRN file shares: the per-file workspace and the
// per-block values. Blocks are numbered over the whole file, level after level.
#pragma once
#include <cstdint>
#include "bits/huffman.h"
#include "crn/crn_layout.h"
#include "common/byte_order.h"
#include "common/stream_roles.h"
#include "crn/static_tables.h"
#include "rebuild/palette_order.h"
#include "rebuild/palette_table.h"

// huffmanTables entries.
enum { tableChunk = 0, tableColorEndpointDelta = 1, tableColorSelector = 2,
       tableAlphaEndpointDelta = 3, tableAlphaSelector = 4, tablePaletteFirst = 5,
       tablePaletteSecond = 6, tableScratch = 7 };

struct PaletteCandidate {
    uint64_t value;
    uint32_t distance;
};

// The palettes that a DXT1 file numbers: color endpoints and color selectors.
enum { numberedPaletteCount = 2 };

struct DecodeWorkspace {
    // First, so that in a workspace that starts on a page (as the pool's do) the rows that
    // the order kernels read a vector at a time start on cache lines.
    PaletteOrderScratch orderScratch;
    HuffmanTable huffmanTables[8];
    PaletteTable paletteTables[4];
    // The distinctEntries of the numbered palettes.
    uint16_t distinctEntries[numberedPaletteCount][maxPaletteEntries];
    uint64_t remaining[maxPaletteEntries];
};

struct BlockValues {
    const uint8_t* alphaBlocks;     // 8 bytes per block (DXT5)
    const uint8_t* colorEndpoints;  // 4 bytes per block; null when coded by distinct numbers
    const uint8_t* colorSelectors;  // 4 bytes per block, DXT code order
    // A DXT1 file coded by distinct numbers has no endpoints per block: palette 0 is
    // collected from the endpoint literals (every block's endpoints are one of them), and
    // the collections record the distinct number of each literal and of each block's
    // selectors, which level coding maps to entries without looking values up again.
    const uint8_t* endpointLiterals = nullptr;   // 4 bytes each, in the order the walk reads them
    uint64_t literalCount = 0;
    uint16_t* literalNumbers = nullptr;          // literalCount of them
    uint16_t* selectorNumbers = nullptr;         // one per block
};

// Each 2-bit DXT selector code 0, 1, 2, 3 to its linear rank 0, 3, 1, 2.
inline uint32_t linearColorSelectors(uint32_t s) {
    return ((s ^ (s >> 1)) & 0x55555555u) | ((s << 1) & 0xAAAAAAAAu);
}

// The eight 6-bit pairs of 3-bit alpha selector codes of a 48-bit word through a table.
inline uint64_t mapAlphaSelectorPairs(uint64_t selectors, const uint8_t* pairTable) {
    uint64_t result = 0;
    for (unsigned i = 0; i < 8; i++)
        result |= (uint64_t)pairTable[(selectors >> (6 * i)) & 63] << (6 * i);
    return result;
}

// Four 3-bit alpha selector codes (12 bits) at once to their linear ranks: code c has
// rank r where alphaIndexOrder[r] = c. Built at compile time; checked against the pair
// table in the tests.
struct AlphaQuadTable {
    uint16_t linear[4096];
};

constexpr AlphaQuadTable makeAlphaQuadTable() {
    const uint8_t rankOfCode[8] = {0, 7, 1, 2, 3, 4, 5, 6};
    AlphaQuadTable table = {};
    for (uint32_t quad = 0; quad < 4096; quad++) {
        uint32_t linear = 0;
        for (uint32_t i = 0; i < 4; i++) linear |= (uint32_t)rankOfCode[(quad >> (3 * i)) & 7] << (3 * i);
        table.linear[quad] = (uint16_t)linear;
    }
    return table;
}

inline constexpr AlphaQuadTable alphaQuadToLinear = makeAlphaQuadTable();

inline uint64_t linearAlphaSelectors(uint64_t selectors) {
    const uint16_t* quads = alphaQuadToLinear.linear;
    return (uint64_t)quads[selectors & 4095] | (uint64_t)quads[(selectors >> 12) & 4095] << 12 |
           (uint64_t)quads[(selectors >> 24) & 4095] << 24 | (uint64_t)quads[(selectors >> 36) & 4095] << 36;
}

// The value block `block` contributes to palette kind `kind`; inlined where kind is fixed.
inline uint64_t blockValueOfKind(const BlockValues* values, int kind, uint64_t block) {
    switch (kind) {
    case paletteColorEndpoints: return loadLE32(values->colorEndpoints + 4 * block);
    case paletteColorSelectors: return linearColorSelectors(loadLE32(values->colorSelectors + 4 * block));
    case paletteAlphaEndpoints:
        return (uint32_t)values->alphaBlocks[8 * block] | (uint32_t)values->alphaBlocks[8 * block + 1] << 8;
    default: return linearAlphaSelectors(loadLE48(values->alphaBlocks + 8 * block + 2));
    }
}
