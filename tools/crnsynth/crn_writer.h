// Writing a CRN file from a description of its content: Huffman tables built from the
// symbol statistics, every palette and level bitstream, the region offsets and both
// CRC-16 values. The bit-level choices (table sizes, incomplete codes, padding, extra
// bits, header bytes nobody examines) are part of the description, so test files can
// exercise everything the format lets a file carry.
#pragma once
#include <cstdint>
#include "bits/grow_buffer.h"
#include "crn/crn_layout.h"

enum { crnTableCount = 5 };

struct CrnFileDescription {
    uint32_t format;              // crnFormatDxt1 or crnFormatDxt5
    uint32_t width, height;       // 1..4096
    uint32_t levelCount;          // 1..16
    uint32_t faceCount;           // 1 or 6
    uint16_t flags;               // bit 0 must be clear
    uint8_t unexamined[12];       // header bytes 21..32
    uint32_t extraHeaderBytes;    // bytes after the level offsets, inside the header CRC
    uint32_t absentPaletteOffsets[2];  // DXT1: offsets (24-bit) of the alpha descriptors

    // Palettes by kind (DXT1: kinds 0 and 1), entries in file order, selectors linear.
    uint32_t paletteCounts[4];    // 1..8192
    uint64_t* paletteEntries[4];  // owned by whoever allocated them; only read here

    // Per block, global block order (all levels); totalBlocks entries each, chunk symbols
    // totalBlocks / 4. Endpoint indices of blocks with a reuse code other than 0 must be the
    // ones the code implies; the writer checks this.
    uint64_t totalBlocks;
    uint8_t* chunkSymbols;
    uint16_t* colorEndpointIndex;
    uint16_t* colorSelectorIndex;
    uint16_t* alphaEndpointIndex;   // DXT5
    uint16_t* alphaSelectorIndex;   // DXT5

    // Bit-level choices. A symbol count of 0 means as small as the data allows (the
    // palette's entry count for index tables, the field range for palette tables).
    uint32_t tableSymbolCounts[crnTableCount];   // chunk table at most 256
    uint32_t paletteTableSymbolCounts[4][2];     // [kind][table]; second only for kind 0
    uint32_t unusedCodes;         // also give codes to about this many unused symbols per table
    uint32_t incompleteCodes;     // leave part of the code space of every table free
    uint32_t randomPadding;       // padding bits after the last code are random, not zero
    uint32_t maxExtraPaddingBytes;  // each region gets 0..this many whole bytes of padding more
    uint32_t tableExtraBits;      // bits after the last CRN table description
    uint64_t seed;                // drives the random choices above
};

// Where the writer put things, for tests that compare with what a reader finds.
struct CrnWriteReport {
    uint64_t tableBits;           // bits of the CRN table descriptions
    uint64_t paletteTableBits[4];
    uint64_t paletteCodedBits[4];
    uint64_t levelCodedBits[maxCrnLevels];
};

uint64_t crnTotalBlocks(uint32_t width, uint32_t height, uint32_t levelCount, uint32_t faceCount);

// Appends the CRN file to out. Returns 1 on success, 0 for a description that cannot be
// written (out of range values, inconsistent indices) or when memory runs out.
// report may be null.
int writeCrnFile(const CrnFileDescription* description, GrowBuffer* out, CrnWriteReport* report);

// Allocates the per-block arrays and palettes of a description (zero-filled) for the
// given geometry and palette counts; freeCrnDescription releases them.
int allocateCrnDescription(CrnFileDescription* description);
void freeCrnDescription(CrnFileDescription* description);
