// Building CRN content from the blocks of a DDS file. The CRN grid of a level covers whole
// 8x8 chunks, so blocks past the DDS level's edge repeat its last column or row.
#include "crnsynth/dds_import.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include "common/byte_order.h"
#include "crn/crn_layout.h"
#include "crn/static_tables.h"
#include "crnsynth/synth_params.h"
#include "rebuild/palette_coding.h"

// Turns the blocks of a DXT1 or DXT5 DDS file into the palettes, per-block indices and chunk
// symbols that writeCrnFile takes. parseDds checks the header and finds each level of each face;
// then, for one palette kind at a time, gatherValues lists the block values in CRN order and
// buildPalette reduces them to a palette and indices. The chunk symbols come last, because the
// reuse codes compare the final indices, which can be equal where the original values were not.
enum { ddsHeaderBytes = 128, ddsCubeAllFaces = 0xFE00 };

// A view of a parsed DDS file: data points into the caller's buffer, which must outlive it. Only
// offsets for faces below faceCount and levels below levelCount are set.
struct DdsImage {
    const uint8_t* data;
    uint64_t size;
    uint32_t width, height, levelCount, faceCount;
    int dxt5;
    uint32_t blockBytes;
    uint64_t levelOffsets[6][maxCrnLevels];   // [face][level], bytes from the file start
};

// Blocks in a DDS row or column, rounded up to whole 4-pixel blocks but not to chunks. For 100
// pixels at level 2 that is 25 pixels and (25 + 3) / 4 = 7 blocks; a size shifted down to 0 counts
// as 1 pixel.
static uint32_t ddsBlocksAcross(uint32_t pixels, uint32_t level) {
    uint32_t w = pixels >> level;
    return ((w ? w : 1) + 3) / 4;
}

// Returns 1 only if the header is usable and all the levels it promises lie inside size. On
// failure image may be partly filled and must not be used.
static int parseDds(const uint8_t* dds, uint64_t size, DdsImage* image) {
    // The size test comes first because it covers every header field read below.
    if (size < ddsHeaderBytes || memcmp(dds, "DDS ", 4) != 0 || loadLE32(dds + 4) != 124) return 0;
    image->data = dds;
    image->size = size;
    image->height = loadLE32(dds + 12);
    image->width = loadLE32(dds + 16);
    image->levelCount = loadLE32(dds + 28);
    if (image->levelCount == 0) image->levelCount = 1;
    if (memcmp(dds + 84, "DXT1", 4) == 0) image->dxt5 = 0;
    else if (memcmp(dds + 84, "DXT5", 4) == 0) image->dxt5 = 1;
    else return 0;
    uint32_t caps2 = loadLE32(dds + 112);
    // Six faces need the cube flag and all six face bits; with any of them absent the file is read
    // as a single face.
    image->faceCount = (caps2 & ddsCubeAllFaces) == ddsCubeAllFaces ? 6 : 1;
    if (image->width < 1 || image->width > 4096 || image->height < 1 || image->height > 4096) return 0;
    // Bounds the second index of levelOffsets and keeps the later shifts by level well below 32.
    if (image->levelCount > maxCrnLevels) return 0;
    image->blockBytes = image->dxt5 ? 16 : 8;
    uint64_t offset = ddsHeaderBytes;
    // DDS stores all levels of one face before the next face. For a 64x64 DXT1 file with two
    // levels, level 0 starts at 128 and takes 16 * 16 * 8 = 2048 bytes, so level 1 starts at 2176.
    for (uint32_t f = 0; f < image->faceCount; f++) {
        for (uint32_t j = 0; j < image->levelCount; j++) {
            image->levelOffsets[f][j] = offset;
            offset += (uint64_t)ddsBlocksAcross(image->width, j) * ddsBlocksAcross(image->height, j) *
                      image->blockBytes;
        }
    }
    // The block reads in gatherValues have no bounds checks of their own and rely on this one.
    // Bytes after the last level are accepted.
    return offset <= size;
}

// The value a DDS block gives each palette kind: endpoints as stored, selectors linear.
static uint64_t blockValue(const uint8_t* block, int dxt5, int kind) {
    // A DXT5 block is 8 bytes of alpha followed by 8 bytes of color; a DXT1 block is the color
    // part alone.
    const uint8_t* color = dxt5 ? block + 8 : block;
    switch (kind) {
    case paletteColorEndpoints: return loadLE32(color);
    case paletteColorSelectors: return selectorsToLinear(loadLE32(color + 4));
    case paletteAlphaEndpoints: return (uint64_t)block[0] | (uint64_t)block[1] << 8;
    default: {
        // The alpha selectors are 48 bits in bytes 2 to 7, least significant byte first.
        uint64_t selectors = 0;
        for (int i = 0; i < 6; i++) selectors |= (uint64_t)block[2 + i] << (8 * i);
        return alphaSelectorsToLinear(selectors);
    }
    }
}

// Values of every CRN block in global block order, for one kind.
static void gatherValues(const DdsImage* image, int kind, uint64_t* values) {
    // Runs on through all levels and faces. Unlike in the DDS file, the faces of one level lie
    // together here, so the level loop is the outer one.
    uint64_t block = 0;
    for (uint32_t j = 0; j < image->levelCount; j++) {
        uint32_t blocksX = levelBlocksAcross(image->width, j), blocksY = levelBlocksAcross(image->height, j);
        uint32_t ddsX = ddsBlocksAcross(image->width, j), ddsY = ddsBlocksAcross(image->height, j);
        for (uint32_t f = 0; f < image->faceCount; f++) {
            const uint8_t* level = image->data + image->levelOffsets[f][j];
            for (uint32_t r = 0; r < blocksY; r++) {
                // Rows past the DDS level repeat its last one, and columns likewise. A
                // 4-pixel-wide level has ddsX 1, so every column of the CRN grid reads column 0.
                uint32_t y = r < ddsY ? r : ddsY - 1;
                for (uint32_t c = 0; c < blocksX; c++) {
                    uint32_t x = c < ddsX ? c : ddsX - 1;
                    values[block++] = blockValue(level + ((uint64_t)y * ddsX + x) * image->blockBytes,
                                                 image->dxt5, kind);
                }
            }
        }
    }
}

// A value with a number whose meaning changes in buildPalette: first how often the value occurs,
// later its palette index.
struct ValueIndex {
    uint64_t value;
    uint32_t index;
};

static bool byValue(const ValueIndex& x, const ValueIndex& y) { return x.value < y.value; }

// Expects value to be in the table, which must be sorted by value; there is no answer for a miss.
static uint32_t lookup(const ValueIndex* table, uint32_t count, uint64_t value) {
    ValueIndex key = {value, 0};
    return std::lower_bound(table, table + count, key, byValue)->index;
}

// Builds the palette of one kind and the palette index of every block. With more than
// `limit` distinct values the most frequent are kept (ties to the smaller value) and every
// other value goes to its nearest kept entry.
static int buildPalette(uint64_t* values, uint64_t blocks, int kind, uint32_t limit, uint64_t* palette,
                        uint32_t* paletteCount, uint16_t* indices) {
    uint64_t* sorted = (uint64_t*)malloc(sizeof(uint64_t) * blocks);
    ValueIndex* distinct = (ValueIndex*)malloc(sizeof(ValueIndex) * blocks);
    ValueIndex* entries = (ValueIndex*)malloc(sizeof(ValueIndex) * limit);
    if (!sorted || !distinct || !entries) {
        free(sorted);
        free(distinct);
        free(entries);
        return 0;
    }
    // Sorting a copy keeps values in block order, which the last loop needs to assign the indices.
    memcpy(sorted, values, sizeof(uint64_t) * blocks);
    std::sort(sorted, sorted + blocks);
    uint32_t distinctCount = 0;   // index holds the value's frequency here
    for (uint64_t i = 0; i < blocks; i++) {
        if (distinctCount && distinct[distinctCount - 1].value == sorted[i]) distinct[distinctCount - 1].index++;
        else distinct[distinctCount++] = {sorted[i], 1};
    }
    // With limit 2 and values 7 5 7 9 5 7, the distinct list is 5 twice, 7 three times, 9 once.
    // The sort by frequency puts 7 and 5 first, and 9 is left to be merged.
    uint32_t kept = distinctCount;
    if (distinctCount > limit) {
        // The list is ascending by value at this point, so a stable sort is what settles equal
        // frequencies in favour of the smaller value.
        std::stable_sort(distinct, distinct + distinctCount,
                         [](const ValueIndex& x, const ValueIndex& y) { return x.index > y.index; });
        kept = limit;
    }
    for (uint32_t i = 0; i < kept; i++) palette[i] = distinct[i].value;
    orderPaletteNearest(palette, kept, kind);
    // Indices are taken after the reordering, since a value's final place in the palette is what
    // blocks must refer to. Sorting by value then allows a binary search.
    for (uint32_t i = 0; i < kept; i++) entries[i] = {palette[i], i};
    std::sort(entries, entries + kept, byValue);
    // Merged values: map each to the index of its nearest kept entry, sorted for lookup.
    uint32_t merged = distinctCount - kept;
    // Reuses the tail of distinct, so its frequencies are overwritten by palette indices. It is
    // empty when all values fit.
    ValueIndex* mergedMap = distinct + kept;
    for (uint32_t m = 0; m < merged; m++) {
        uint32_t best = 0, bestDistance = UINT32_MAX;
        for (uint32_t i = 0; i < kept; i++) {
            uint32_t distance = paletteDistance(mergedMap[m].value, palette[i], kind);
            // The strict comparison gives a tie to the lower palette index.
            if (distance < bestDistance) {
                best = i;
                bestDistance = distance;
            }
        }
        mergedMap[m].index = best;
    }
    std::sort(mergedMap, mergedMap + merged, byValue);
    for (uint64_t b = 0; b < blocks; b++) {
        uint64_t value = values[b];
        ValueIndex key = {value, 0};
        // Each value is either a kept entry or in mergedMap, so a miss here is found by lookup;
        // with nothing merged there are no misses.
        const ValueIndex* hit = std::lower_bound(entries, entries + kept, key, byValue);
        indices[b] = (uint16_t)(hit < entries + kept && hit->value == value ? hit->index
                                                                           : lookup(mergedMap, merged, value));
    }
    *paletteCount = kept;
    free(sorted);
    free(distinct);
    free(entries);
    return 1;
}

// Reuse codes as an encoder picks them: the previous block's endpoints if equal, else
// the block above if equal, else new ones.
static void chooseChunkSymbols(CrnFileDescription* d) {
    int dxt5 = d->format == crnFormatDxt5;
    uint64_t first = 0;
    uint8_t* chunk = d->chunkSymbols;
    for (uint32_t j = 0; j < d->levelCount; j++) {
        uint32_t blocksX = levelBlocksAcross(d->width, j), blocksY = levelBlocksAcross(d->height, j);
        uint64_t faceBlocks = (uint64_t)blocksX * blocksY;
        // One reuse code covers both endpoint kinds, so in DXT5 the color and alpha indices must
        // both match.
        auto same = [&](uint64_t x, uint64_t y) {
            return d->colorEndpointIndex[x] == d->colorEndpointIndex[y] &&
                   (!dxt5 || d->alphaEndpointIndex[x] == d->alphaEndpointIndex[y]);
        };
        auto codeOf = [&](uint64_t block) -> uint32_t {
            // Counted across all faces of the level, so the first row of a later face can refer
            // back to the last row of the face before it.
            uint64_t inLevel = block - first;
            // The first block of a level has no predecessor and is compared with index 0 instead.
            int levelStart = inLevel == 0;
            int previousSame = levelStart ? d->colorEndpointIndex[block] == 0 &&
                                                (!dxt5 || d->alphaEndpointIndex[block] == 0)
                                          : same(block, block - 1);
            if (previousSame) return 1;
            // The first row of the level has nothing above it; the test also keeps the subtraction
            // from reaching into the previous level.
            if (inLevel >= blocksX && same(block, block - blocksX)) return 2;
            return 0;
        };
        for (uint32_t f = 0; f < d->faceCount; f++)
            for (uint32_t r = 0; r < blocksY; r += 2)
                for (uint32_t c = 0; c < blocksX; c += 2) {
                    // Two bits per block: top left lowest, then bottom left, top right, bottom
                    // right. Codes 1, 2, 0, 1 in that order give 1 + 8 + 0 + 64 = 73.
                    uint64_t topLeft = first + f * faceBlocks + (uint64_t)r * blocksX + c;
                    *chunk++ = (uint8_t)(codeOf(topLeft) | codeOf(topLeft + blocksX) << 2 |
                                         codeOf(topLeft + 1) << 4 | codeOf(topLeft + blocksX + 1) << 6);
                }
        first += faceBlocks * d->faceCount;
    }
}

// Data that does not parse gives 0, the same as a DXT1 file.
int ddsIsDxt5(const uint8_t* dds, uint64_t size) {
    DdsImage image;
    return parseDds(dds, size, &image) && image.dxt5;
}

// On success d owns its arrays, and the caller releases them with freeCrnDescription.
// paletteLimits may be null for no limit below the format's own; DXT1 files use only its first two
// values.
int describeDds(const uint8_t* dds, uint64_t size, CrnFileDescription* d, const uint32_t* paletteLimits) {
    memset(d, 0, sizeof(*d));
    DdsImage image;
    if (!parseDds(dds, size, &image)) return 0;
    d->format = image.dxt5 ? crnFormatDxt5 : crnFormatDxt1;
    d->width = image.width;
    d->height = image.height;
    d->levelCount = image.levelCount;
    d->faceCount = image.faceCount;
    int kinds = image.dxt5 ? 4 : 2;
    // The real counts are not known yet, so room is allocated for the maximum; buildPalette then
    // stores the actual count.
    for (int kind = 0; kind < kinds; kind++) d->paletteCounts[kind] = maxPaletteEntries;
    if (!allocateCrnDescription(d)) return 0;
    uint64_t* values = (uint64_t*)malloc(sizeof(uint64_t) * d->totalBlocks);
    int ok = values != nullptr;
    uint16_t* indices[4] = {d->colorEndpointIndex, d->colorSelectorIndex, d->alphaEndpointIndex,
                            d->alphaSelectorIndex};
    for (int kind = 0; ok && kind < kinds; kind++) {
        gatherValues(&image, kind, values);
        uint32_t limit = paletteLimits ? paletteLimits[kind] : (uint32_t)maxPaletteEntries;
        // Also protects the palette arrays, which have room for maxPaletteEntries values and no
        // more.
        if (limit < 1 || limit > maxPaletteEntries) limit = maxPaletteEntries;
        ok = buildPalette(values, d->totalBlocks, kind, limit, d->paletteEntries[kind], &d->paletteCounts[kind],
                          indices[kind]);
    }
    free(values);
    if (ok) chooseChunkSymbols(d);
    else freeCrnDescription(d);
    return ok;
}

// The direct route from DDS to CRN, with every bit-level choice left at the zero describeDds set.
int crnFromDds(const uint8_t* dds, uint64_t size, GrowBuffer* out, const uint32_t* paletteLimits) {
    CrnFileDescription description;
    if (!describeDds(dds, size, &description, paletteLimits)) return 0;
    int ok = writeCrnFile(&description, out, nullptr);
    freeCrnDescription(&description);
    return ok;
}
