// A CRN file taken apart: every value its bitstreams code, in file order, and where
// each region's coded bits end. The CRN reader produces it; the modeller turns it into
// the nine model streams; the test-file writer's output reads back into it.
#pragma once
#include <cstdint>
#include "bits/huffman.h"
#include "crn/crn_layout.h"

struct CrnPaletteContent {
    uint32_t count;          // entries
    uint64_t* entries;       // count values in file order, as palette entries (linear selectors)
    uint64_t tableBits;      // bits of the region's table descriptions (from the region start)
    uint64_t codedBits;      // bit position where the last entry's code ends: the tail starts here
};

struct CrnLevelContent {
    uint64_t firstBlock;     // global number of the level's first block
    uint64_t codedBits;      // bit position where the last code ends: the tail starts here
};

struct CrnContent {
    const uint8_t* file;     // not owned
    CrnLayout layout;
    uint32_t tableSymbolCounts[5];   // CRN tables: chunk, color delta, color selector, alpha delta, alpha selector
    uint64_t tableBits;              // bits of the CRN table descriptions; the rest of the region is extra
    CrnPaletteContent palettes[4];   // DXT1: kinds 0 and 1
    CrnLevelContent levels[maxCrnLevels];
    // Per block, global block order (all levels); each array has layout.totalBlocks entries.
    uint16_t* colorEndpointIndex;
    uint16_t* colorSelectorIndex;
    uint16_t* alphaEndpointIndex;    // DXT5 only, else null
    uint16_t* alphaSelectorIndex;    // DXT5 only, else null
    uint8_t* chunkSymbols;           // totalBlocks / 4 entries, chunk order, level after level
};

// Why a file could not be read; crnReadOk on success.
enum CrnReadResult {
    crnReadOk = 0,
    crnReadBadHeader,        // not a header the decoder accepts
    crnReadBadTables,        // CRN tables missing or invalid, or a chunk table over 256 symbols
    crnReadBadPalette,       // a palette region that does not decode
    crnReadBadLevel,         // a level region that does not decode (or an older layout)
    crnReadNoMemory,
    crnReadBadDataCrc,       // the data CRC-16 does not match the bytes after the header
};

// Parses a whole CRN file that starts at `file` (`size` bytes available; the file may be
// shorter, its length is layout.fileSize). On crnReadOk the content owns its arrays; on
// failure nothing is left to free. Accepts only what the rebuilding side reproduces bit for
// bit: besides the header checks of the decoder, the data CRC must match and the file must
// pass the decoder's size limit; a palette field symbol above the field's mask is a bad
// palette; an endpoint delta not below its palette's entry count is a bad level even though
// a CRN reader would take it modulo the count, and so is a selector index not below its
// palette's count, a reuse code 2 or 3 in row 0 of face 0, an undecodable code and a region
// that ends too soon.
CrnReadResult readCrnContent(const uint8_t* file, uint64_t size, CrnContent* content);
// The same up to the palettes: header, CRN tables (of any symbol count) and palette
// regions; the levels are not read and the per-block arrays stay null. For files whose
// level data cannot be modelled, to check how much of the rest parses: after a failure
// the tables and the palettes before the failing one stay read. Free the content always.
CrnReadResult readCrnPalettes(const uint8_t* file, uint64_t size, CrnContent* content);
void freeCrnContent(CrnContent* content);
const char* crnReadResultText(CrnReadResult result);
