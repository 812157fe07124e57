// The walk over one level's blocks in coding order that every reader and writer of CRN
// level data shares: which reuse code each block has (chunk symbols arrive at a chunk's
// top-left block; the lower blocks' codes wait one row per column) and which endpoint
// indices each reuse code designates. The decoder's level coding walks the same way with
// more state per column (see rebuild/level_coding.cpp).
#pragma once
#include <cstdint>
#include <cstring>
#include "crn/crn_layout.h"

struct CrnWalkColumn {
    uint16_t color;        // endpoint indices of the block coded last in this column
    uint16_t alpha;
    uint8_t pendingCode;   // reuse code of this column's block in the next row
};

struct CrnLevelWalk {
    uint32_t color;        // current indices: those of the previous block in coding order
    uint32_t alpha;
    uint32_t pending;      // upper half of the last chunk symbol, for the chunk's right column
    CrnWalkColumn columns[maxBlocksAcross];
};

inline void startLevelWalk(CrnLevelWalk* walk, uint32_t blocksX) {
    walk->color = walk->alpha = walk->pending = 0;
    memset(walk->columns, 0, sizeof(CrnWalkColumn) * blocksX);
}

// Reuse code of the block at column c of row r. At a chunk's top-left block (even row and
// column) chunkSymbol() is called once and must give the chunk's symbol (0..255).
template <typename ChunkSymbol>
inline uint32_t nextReuseCode(CrnLevelWalk* walk, uint32_t r, uint32_t c, ChunkSymbol chunkSymbol) {
    CrnWalkColumn* column = &walk->columns[c];
    if (r & 1) return column->pendingCode;
    uint32_t bits;
    if (!(c & 1)) {
        bits = chunkSymbol();
    } else {
        bits = walk->pending;
        walk->pending = 0;
    }
    column->pendingCode = (uint8_t)((bits >> 2) & 3);
    if (!(c & 1)) walk->pending = bits >> 4;
    return bits & 3;
}

// Codes 2 and 3: the indices of the block coded last in the column. The caller rejects
// them in row 0 of face 0.
inline void takeIndicesFromAbove(CrnLevelWalk* walk, uint32_t c) {
    walk->color = walk->columns[c].color;
    walk->alpha = walk->columns[c].alpha;
}

// After a block's indices are known: they become current and the column's last.
inline void recordBlockIndices(CrnLevelWalk* walk, uint32_t c) {
    walk->columns[c].color = (uint16_t)walk->color;
    walk->columns[c].alpha = (uint16_t)walk->alpha;
}
