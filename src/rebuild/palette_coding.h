// Restoring a CRN palette in file order from block values, missing entries and ranks,
// and re-emitting its region with the Huffman codes the region itself describes.
#pragma once
#include <cstdint>
#include "bits/byte_cursor.h"
#include "rebuild/block_model.h"

// DXT selector codes to the linear order of palette entries, and back.
uint32_t selectorsToLinear(uint32_t selectors);
uint64_t alphaSelectorsToLinear(uint64_t selectors);
uint32_t selectorsFromLinear(uint32_t linear);
uint64_t alphaSelectorsFromLinear(uint64_t linear);

// The value block `block` contributes to palette kind `kind`.
uint64_t blockPaletteValue(const BlockValues* values, int kind, uint64_t block);

uint32_t paletteDistance(uint64_t a, uint64_t b, int kind);

// The value at position rank (0-based) of the candidates ordered by distance, then value.
// Reorders the candidates. The plain selection that faster ones are checked against.
uint64_t selectCandidateAtRank(PaletteCandidate* candidates, uint32_t count, uint32_t rank);

int restorePalette(DecodeWorkspace* workspace, int kind, const PaletteRegion* region,
                   uint64_t totalBlocks, const BlockValues* values, ByteCursor* paletteStream);
// The same into a table, with scratch, given apart from any workspace: for a restore
// run on another thread than the file's own.
int restorePaletteInto(PaletteTable* table, uint64_t* remaining, PaletteOrderScratch* orderScratch, int kind,
                       const PaletteRegion* region, uint64_t totalBlocks, const BlockValues* values,
                       ByteCursor* paletteStream);
int encodePalette(DecodeWorkspace* workspace, int kind, const PaletteRegion* region,
                  uint8_t* file, ByteCursor* storedStream);
