// Validation of a CRN header: the fixed fields first, then the CRC, then every region
// of the file in order, so that header, palettes, tables and levels tile the file.
#include "crn/crn_header.h"

#include <cstring>
#include "common/byte_order.h"
#include "crn/crc16.h"
#include "crn/static_tables.h"

// Decides whether a buffer starts with an acceptable CRN header and records its fields in a
// CrnLayout. crnHeaderSize needs only the fixed fields, so validateCrnHeader learns the header's
// length from it before reading or checksumming further. From there a cursor, next, moves from the
// header's end through palettes, tables and levels, each having to start where the one before
// ended. A rejected header can leave the layout untouched or partly filled, so it has meaning only
// after a return of 1.
enum { crnFixedFieldsSize = 21, crnSignature0 = 0x48, crnSignature1 = 0x78,
       crnMaxDimension = 4096, paletteDescriptorOffset = 33, paletteDescriptorSize = 8,
       tablesSizeOffset = 65, tablesOffsetOffset = 67, levelOffsetsOffset = 70 };


uint32_t crnHeaderSize(const uint8_t* bytes) {
    if (bytes[0] != crnSignature0 || bytes[1] != crnSignature1) return 0;
    // The mask leaves just bit 1 free, so the format is 0 (DXT1) or 2 (DXT5).
    if ((bytes[18] & 0xFD) != 0) return 0;
    uint32_t levelCount = bytes[16];
    if (levelCount < 1 || levelCount > maxCrnLevels) return 0;
    uint32_t faceCount = bytes[17];
    if (faceCount != 1 && faceCount != 6) return 0;
    uint32_t headerSize = loadBE16(bytes + 2);
    uint32_t fileSize = loadBE32(bytes + 6);
    // Room for one 4-byte offset per level after the first 70 bytes: three levels need at least
    // 82. The later reads of level offsets rely on this.
    if (headerSize >= fileSize || headerSize < crnMinHeaderSize + 4 * levelCount) return 0;
    if (bytes[20] & 1) return 0;
    return headerSize;
}

// Checks one region that must start at next and fit in the file; advances next past it.
static int placeRegion(uint32_t offset, uint32_t size, uint32_t fileSize, uint32_t* next) {
    // next never exceeds fileSize, so the subtraction cannot wrap, and neither can offset + size
    // below.
    if (size == 0 || offset != *next || size > fileSize - *next) return 0;
    *next = offset + size;
    return 1;
}

int validateCrnHeader(CrnLayout* layout, const uint8_t* bytes, uint64_t size) {
    if (size < crnFixedFieldsSize) return 0;
    uint32_t h = crnHeaderSize(bytes);
    // Only the header must be present in bytes; the regions are checked against the file size it
    // states, not against size.
    if (h == 0 || size < h) return 0;
    // The sum starts after its own field, at byte 6.
    if (crc16(bytes + 6, h - 6) != loadBE16(bytes + 4)) return 0;

    memset(layout, 0, sizeof *layout);
    layout->headerSize = h;
    layout->fileSize = loadBE32(bytes + 6);
    layout->width = loadBE16(bytes + 12);
    layout->height = loadBE16(bytes + 14);
    layout->levelCount = bytes[16];
    layout->faceCount = bytes[17];
    layout->format = bytes[18];
    // At 4096 pixels level 0 is 2 * (4103 >> 3) = 1024 blocks across, exactly maxBlocksAcross.
    if (layout->height < 1 || layout->height > crnMaxDimension) return 0;
    if (layout->width < 1 || layout->width > crnMaxDimension) return 0;

    uint32_t fileSize = layout->fileSize;
    uint32_t next = h;
    for (int kind = 0; kind < paletteKindCount; kind++) {
        const uint8_t* d = bytes + paletteDescriptorOffset + paletteDescriptorSize * kind;
        uint32_t offset = loadBE24(d), regionSize = loadBE24(d + 3), count = loadBE16(d + 6);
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

    uint32_t tablesSize = loadBE16(bytes + tablesSizeOffset);
    uint32_t tablesOffset = loadBE24(bytes + tablesOffsetOffset);
    if (!placeRegion(tablesOffset, tablesSize, fileSize, &next)) return 0;
    layout->tablesOffset = tablesOffset;
    layout->tablesSize = tablesSize;

    for (uint32_t j = 0; j < layout->levelCount; j++) {
        uint32_t offset = loadBE32(bytes + levelOffsetsOffset + 4 * j);
        if (offset != next) return 0;
        uint32_t end;
        if (j + 1 < layout->levelCount) {
            end = loadBE32(bytes + levelOffsetsOffset + 4 * (j + 1));
            if (offset >= end || end > fileSize) return 0;
        } else {
            if (offset >= fileSize) return 0;
            // No offset follows the last level, so it takes the rest of the file.
            end = fileSize;
        }
        layout->levels[j].offset = offset;
        layout->levels[j].size = end - offset;
        next = end;
        layout->totalBlocks += levelGeometry(layout, j).blockCount;
    }
    return 1;
}
