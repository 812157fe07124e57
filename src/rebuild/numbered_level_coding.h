// DXT1 level data coding from the distinct numbers that palette collection recorded.
#pragma once
#include <cstdint>
#include "bits/bit_buffer.h"
#include "rebuild/block_model.h"

// codeLevelData for a DXT1 file whose block values carry distinct numbers (no endpoints
// per block): the same bits, the same stream use, the same result. Literals from
// *nextLiteral on belong to this level; it is moved past them.
int codeNumberedLevel(DecodeWorkspace* workspace, const CrnLayout* layout, uint32_t level, BitBuffer* bits,
                      uint64_t firstBlock, const BlockValues* values, uint64_t* nextLiteral, ByteCursor* ordinals,
                      StreamSet* streams);
