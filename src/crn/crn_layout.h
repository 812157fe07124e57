// The validated fields of one CRN header: sizes, dimensions, and where every region
// of the file lies. Header, palettes, tables and levels tile the file without gaps.
#pragma once
#include <cstdint>

enum { crnFormatDxt1 = 0, crnFormatDxt5 = 2, maxCrnLevels = 16, maxPaletteEntries = 8192,
       maxBlocksAcross = 1024, crnMinHeaderSize = 70 };

struct PaletteRegion {
    uint32_t offset;
    uint32_t size;    // bytes
    uint32_t count;   // entries
};

struct LevelRegion {
    uint32_t offset;
    uint32_t size;
};

struct CrnLayout {
    uint32_t headerSize;
    uint32_t fileSize;
    uint32_t width;
    uint32_t height;
    uint32_t levelCount;
    uint32_t faceCount;
    uint32_t format;
    uint32_t tablesOffset;
    uint32_t tablesSize;
    PaletteRegion palettes[4];
    LevelRegion levels[maxCrnLevels];
    uint64_t totalBlocks;
};

// Blocks across (or down) level j of a dimension: whole chunks of 2x2 blocks of 4x4 pixels.
inline uint32_t levelBlocksAcross(uint32_t pixels, uint32_t level) {
    uint32_t w = pixels >> level;
    if (w == 0) w = 1;
    return 2 * ((w + 7) >> 3);
}

struct LevelGeometry {
    uint32_t blocksX;     // blocks per row
    uint32_t blocksY;     // rows per face
    uint64_t blockCount;  // all faces
};

inline LevelGeometry levelGeometry(const CrnLayout* layout, uint32_t level) {
    LevelGeometry g;
    g.blocksX = levelBlocksAcross(layout->width, level);
    g.blocksY = levelBlocksAcross(layout->height, level);
    g.blockCount = (uint64_t)g.blocksX * g.blocksY * layout->faceCount;
    return g;
}

inline int crnPaletteCount(const CrnLayout* layout) {
    return layout->format == crnFormatDxt5 ? 4 : 2;
}
