// Re-emitting the bitstream of one mip level with the file's own Huffman codes.
#pragma once
#include <cstdint>
#include "bits/bit_buffer.h"
#include "rebuild/block_model.h"

struct ColumnState {
    uint16_t colorIndex;
    uint16_t alphaIndex;
    uint8_t pendingCode;
};

int codeLevelData(DecodeWorkspace* workspace, const CrnLayout* layout, uint32_t level,
                  BitBuffer* bits, uint64_t firstBlock, const BlockValues* values,
                  ByteCursor* ordinals, StreamSet* streams);

// The chunk symbol a DXT5 encoder would pick from endpoint equality with left/upper
// neighbours: for one chunk, the plain form that predictChunkRow is checked against.
uint32_t predictChunkSymbol(const uint8_t* alphaBlocks, const uint8_t* colorEndpoints,
                            uint64_t faceFirstBlock, uint32_t column, uint32_t row,
                            uint32_t blocksX);
// predictChunkSymbol of every chunk of the row pair starting at the even row `row`, into
// predictions[column / 2] (blocksX / 2 of them).
void predictChunkRow(const uint8_t* alphaBlocks, const uint8_t* colorEndpoints, uint64_t faceFirstBlock,
                     uint32_t row, uint32_t blocksX, uint8_t* predictions);
