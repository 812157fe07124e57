// Shared pieces of the rebuild tests.
#include "support/rebuild_fixture.h"

#include "bits/huffman.h"
#include "crn/static_tables.h"
#include "rebuild/palette_table.h"

// Puts decoder structures into known states and builds the byte strings that tests feed them.
// Tables and palettes are filled first and then indexed by the decoder's own builders, so lookups
// work on them as usual.
WorkspacePtr makeWorkspace() {
    return WorkspacePtr((DecodeWorkspace*)calloc(1, sizeof(DecodeWorkspace)));
}

void setByteCodeTable(HuffmanTable* table, uint32_t symbolCount) {
    table->symbolCount = symbolCount;
    for (uint32_t s = 0; s < symbolCount; s++) table->codeLengths[s] = 8;
    // Codes of equal length are handed out in symbol order, starting from 0.
    buildHuffmanTable(table);
}

void setPalette(PaletteTable* table, std::initializer_list<uint64_t> values) {
    uint32_t i = 0;
    for (uint64_t v : values) table->values[i++] = v;
    table->count = i;
    indexPalette(table);
}

CrnLayout layoutOf(uint32_t format, uint32_t width, uint32_t height, uint32_t levels, uint32_t faces) {
    CrnLayout layout = {};
    layout.format = format;
    layout.width = width;
    layout.height = height;
    layout.levelCount = levels;
    layout.faceCount = faces;
    // levelGeometry reads the layout, so the fields above must be set first.
    for (uint32_t j = 0; j < levels; j++) layout.totalBlocks += levelGeometry(&layout, j).blockCount;
    return layout;
}

ByteCursor cursorOver(const std::vector<uint8_t>& bytes) {
    // The cursor borrows the vector's bytes, so the vector must outlive it unchanged.
    return ByteCursor{bytes.empty() ? zeroArea : bytes.data(), bytes.size(), 0, 0};
}

void appendLE(std::vector<uint8_t>& bytes, uint64_t value, unsigned n) {
    for (unsigned i = 0; i < n; i++) bytes.push_back((uint8_t)(value >> (8 * i)));
}

void appendVarintTo(std::vector<uint8_t>& bytes, uint32_t value) {
    // Seven bits go out at a time, lowest first: 300 becomes 0xAC 0x02.
    while (value >= 0x80) {
        bytes.push_back((uint8_t)(value | 0x80));
        value >>= 7;
    }
    bytes.push_back((uint8_t)value);
}
