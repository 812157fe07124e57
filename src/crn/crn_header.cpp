// Validation of a CRN header: the fixed fields first, then the CRC, then every region
// of the file in order, so that header, palettes, tables and levels tile the file.
#include "crn/crn_header.h"
#include <cstring>
#include "crn/crc16.h"
#include "crn/static_tables.h"

enum { crnFixedFieldsSize = 21, crnSignature0 = 0x48, crnSignature1 = 0x78,
       crnMaxDimension = 4096, paletteDescriptorOffset = 33, paletteDescriptorSize = 8,
       tablesSizeOffset = 65, tablesOffsetOffset = 67, levelOffsetsOffset = 70 };

static uint32_t readBE16(const uint8_t* p) { return ((uint32_t)p[0] << 8) | p[1]; }
static uint32_t readBE24(const uint8_t* p) {
    return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
}
static uint32_t readBE32(const uint8_t* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

uint32_t crnHeaderSize(const uint8_t* bytes) {
    if (bytes[0] != crnSignature0 || bytes[1] != crnSignature1) return 0;
    if ((bytes[18] & 0xFD) != 0) return 0;
    uint32_t levelCount = bytes[16];
    if (levelCount < 1 || levelCount > maxCrnLevels) return 0;
    uint32_t faceCount = bytes[17];
    if (faceCount != 1 && faceCount != 6) return 0;
    uint32_t headerSize = readBE16(bytes + 2);
    uint32_t fileSize = readBE32(bytes + 6);
    if (headerSize >= fileSize || headerSize < crnMinHeaderSize + 4 * levelCount) return 0;
    if (bytes[20] & 1) return 0;
    return headerSize;
}

// Checks one region that must start at next and fit in the file; advances next past it.
static int placeRegion(uint32_t offset, uint32_t size, uint32_t fileSize, uint32_t* next) {
    if (size == 0 || offset != *next || size > fileSize - *next) return 0;
    *next = offset + size;
    return 1;
}

int validateCrnHeader(CrnLayout* layout, const uint8_t* bytes, uint64_t size) {
    if (size < crnFixedFieldsSize) return 0;
    uint32_t h = crnHeaderSize(bytes);
    if (h == 0 || size < h) return 0;
    if (crc16(bytes + 6, h - 6) != readBE16(bytes + 4)) return 0;

    memset(layout, 0, sizeof *layout);
    layout->headerSize = h;
    layout->fileSize = readBE32(bytes + 6);
    layout->width = readBE16(bytes + 12);
    layout->height = readBE16(bytes + 14);
    layout->levelCount = bytes[16];
    layout->faceCount = bytes[17];
    layout->format = bytes[18];
    if (layout->height < 1 || layout->height > crnMaxDimension) return 0;
    if (layout->width < 1 || layout->width > crnMaxDimension) return 0;

    uint32_t fileSize = layout->fileSize;
    uint32_t next = h;
    for (int kind = 0; kind < paletteKindCount; kind++) {
        const uint8_t* d = bytes + paletteDescriptorOffset + paletteDescriptorSize * kind;
        uint32_t offset = readBE24(d), regionSize = readBE24(d + 3), count = readBE16(d + 6);
        if (kind >= crnPaletteCount(layout)) {
            // DXT1 has no alpha palettes: their descriptors must be empty (offsets are free).
            if (regionSize != 0 || count != 0) return 0;
            continue;
        }
        if (count < 1 || count > maxPaletteEntries) return 0;
        if (!placeRegion(offset, regionSize, fileSize, &next)) return 0;
        layout->palettes[kind].offset = offset;
        layout->palettes[kind].size = regionSize;
        layout->palettes[kind].count = count;
    }

    uint32_t tablesSize = readBE16(bytes + tablesSizeOffset);
    uint32_t tablesOffset = readBE24(bytes + tablesOffsetOffset);
    if (!placeRegion(tablesOffset, tablesSize, fileSize, &next)) return 0;
    layout->tablesOffset = tablesOffset;
    layout->tablesSize = tablesSize;

    for (uint32_t j = 0; j < layout->levelCount; j++) {
        uint32_t offset = readBE32(bytes + levelOffsetsOffset + 4 * j);
        if (offset != next) return 0;
        uint32_t end;
        if (j + 1 < layout->levelCount) {
            end = readBE32(bytes + levelOffsetsOffset + 4 * (j + 1));
            if (offset >= end || end > fileSize) return 0;
        } else {
            if (offset >= fileSize) return 0;
            end = fileSize;
        }
        layout->levels[j].offset = offset;
        layout->levels[j].size = end - offset;
        next = end;
        layout->totalBlocks += levelGeometry(layout, j).blockCount;
    }
    return 1;
}
