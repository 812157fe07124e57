// CRN header validation: every check on its own, with the header CRC kept right so
// that exactly the changed field is what fails, and the layout of accepted headers.
#include <gtest/gtest.h>
#include <functional>
#include <vector>
#include "crn/crc16.h"
#include "crn/crn_header.h"
#include "crn/static_tables.h"

namespace {

using Header = std::vector<uint8_t>;

// Writes high byte first and keeps only the low 16 bits of v, which put24 and put32 rely on when
// they pass v on unmasked. For example 4097 = 0x1001 is stored as 0x10, 0x01.
void put16(Header& h, size_t at, uint32_t v) {
    h[at] = (uint8_t)(v >> 8);
    h[at + 1] = (uint8_t)v;
}
void put24(Header& h, size_t at, uint32_t v) {
    h[at] = (uint8_t)(v >> 16);
    put16(h, at + 1, v);
}
void put32(Header& h, size_t at, uint32_t v) {
    put16(h, at, v >> 16);
    put16(h, at + 2, v);
}
// Takes the length from the header's own size field, not from the vector, so a case that changes
// the size gets a CRC over the new length. The vector must hold at least that many bytes, and the
// call has to come after the last change to the header.
void fixHeaderCrc(Header& h) {
    uint32_t size = ((uint32_t)h[2] << 8) | h[3];
    put16(h, 4, crc16(h.data() + 6, size - 6));
}

enum { regionSize = 10, paletteCount = 5, tablesSize = 20 };

// A valid header whose regions (palettes, tables, levels) are regionSize bytes each,
// tables tablesSize bytes, and the header exactly as long as its level count needs.
Header makeHeader(int format, uint32_t width, uint32_t height, uint32_t levels, uint32_t faces) {
    // The fixed part takes 70 bytes and each level adds a four-byte offset, so two levels give 78.
    uint32_t headerSize = 70 + 4 * levels;
    Header h(headerSize, 0);
    h[0] = 0x48;
    h[1] = 0x78;
    put16(h, 2, headerSize);
    put16(h, 12, width);
    put16(h, 14, height);
    h[16] = (uint8_t)levels;
    h[17] = (uint8_t)faces;
    h[18] = (uint8_t)format;
    // Running offset of the next region. The regions are laid back to back, as validation demands,
    // and what is left in it after the last level is the file size.
    uint32_t next = headerSize;
    // DXT1 has the two color palettes only; the records of the two alpha palettes then stay all
    // zero.
    int palettes = format == crnFormatDxt5 ? 4 : 2;
    for (int kind = 0; kind < palettes; kind++) {
        // A palette record takes eight bytes: a three-byte offset, a three-byte size and a
        // two-byte count. Palette 1 thus has its offset at 41, its size at 44 and its count at 47,
        // which are the positions the cases below change.
        put24(h, 33 + 8 * kind, next);
        put24(h, 36 + 8 * kind, regionSize);
        put16(h, 39 + 8 * kind, paletteCount);
        next += regionSize;
    }
    // For the tables the size comes before the offset, the other way round than in the palette
    // records.
    put16(h, 65, tablesSize);
    put24(h, 67, next);
    next += tablesSize;
    for (uint32_t j = 0; j < levels; j++) {
        put32(h, 70 + 4 * j, next);
        next += regionSize;
    }
    put32(h, 6, next);
    // This has to be the last step, because the CRC covers every field written from byte 6 on.
    fixHeaderCrc(h);
    return h;
}

// DXT5, 100 x 60, 2 levels: header 78, palettes at 78, 88, 98, 108, tables at 118,
// levels at 138 and 148, file size 158.
Header dxt5Header() { return makeHeader(crnFormatDxt5, 100, 60, 2, 1); }
// With two palettes fewer everything after them moves up by 20 bytes: palettes at 78 and 88,
// tables at 98, levels at 118 and 128, file size 138.
Header dxt1Header() { return makeHeader(crnFormatDxt1, 100, 60, 2, 1); }

// A case starts from a fresh valid header, changes it and states whether validation must still
// accept it.
struct HeaderCase {
    const char* name;
    Header (*base)();
    std::function<void(Header&)> change;
    bool accepted;
    bool keepCrc = true;        // recompute the header CRC after the change
    int64_t streamSize = -1;    // bytes offered, or -1 for the whole header
};

// Limits are tested from both sides where they have two: width and height 4096 and 4097, palette
// count 8192 and 8193, last level at 157 and 158 in a file of 158 bytes. The positions and values
// are those of the layout described above dxt5Header, so they have to follow any change to
// makeHeader, regionSize or tablesSize.
const HeaderCase headerCases[] = {
    {"valid DXT5", dxt5Header, [](Header&) {}, true},
    {"valid DXT1", dxt1Header, [](Header&) {}, true},
    {"second signature byte", dxt5Header, [](Header& h) { h[1] = 0x79; }, false},
    {"format 1", dxt1Header, [](Header& h) { h[18] = 1; }, false},
    {"format 3", dxt5Header, [](Header& h) { h[18] = 3; }, false},
    {"format 4", dxt1Header, [](Header& h) { h[18] = 4; }, false},
    {"DXT5 palettes under format 0", dxt5Header, [](Header& h) { h[18] = 0; }, false},
    {"level count 0", dxt5Header, [](Header& h) { h[16] = 0; }, false},
    {"level count 17", dxt5Header, [](Header& h) { h[16] = 17; }, false},
    {"face count 2", dxt5Header, [](Header& h) { h[17] = 2; }, false},
    {"face count 5", dxt5Header, [](Header& h) { h[17] = 5; }, false},
    {"face count 6", dxt5Header, [](Header& h) { h[17] = 6; }, true},
    {"header size one short", dxt5Header, [](Header& h) { put16(h, 2, 77); }, false},
    {"header size equal to file size", dxt5Header, [](Header& h) { put32(h, 6, 78); }, false},
    {"header size past stream", dxt5Header, [](Header& h) { h.push_back(0); put16(h, 2, 79); }, false,
     true, 78},
    {"stream of 20 bytes", dxt5Header, [](Header&) {}, false, true, 20},
    {"flags 0x0001", dxt5Header, [](Header& h) { h[20] = 1; }, false},
    {"flags 0x0002", dxt5Header, [](Header& h) { h[20] = 2; }, true},
    {"flags 0xFFFE", dxt5Header, [](Header& h) { put16(h, 19, 0xFFFE); }, true},
    {"unexamined bytes changed", dxt5Header, [](Header& h) { h[21] = 0xAB; h[32] = 0xCD; }, true},
    {"header CRC stale after a change", dxt5Header, [](Header& h) { h[21] = 0xAB; }, false, false},
    {"header CRC stale after the last level offset", dxt5Header, [](Header& h) { h[77] ^= 1; }, false,
     false},
    {"data CRC not examined", dxt5Header, [](Header& h) { put16(h, 10, 0x1234); }, true},
    {"width 0", dxt5Header, [](Header& h) { put16(h, 12, 0); }, false},
    {"width 4097", dxt5Header, [](Header& h) { put16(h, 12, 4097); }, false},
    {"width 4096", dxt5Header, [](Header& h) { put16(h, 12, 4096); }, true},
    {"height 0", dxt5Header, [](Header& h) { put16(h, 14, 0); }, false},
    {"height 4097", dxt5Header, [](Header& h) { put16(h, 14, 4097); }, false},
    {"height 4096", dxt5Header, [](Header& h) { put16(h, 14, 4096); }, true},
    {"DXT1 alpha offsets set, sizes and counts 0", dxt1Header,
     [](Header& h) { put24(h, 49, 500); put24(h, 57, 0xFFFFFF); }, true},
    {"DXT1 alpha endpoint count 1", dxt1Header, [](Header& h) { put16(h, 55, 1); }, false},
    {"DXT1 alpha endpoint size 1", dxt1Header, [](Header& h) { put24(h, 52, 1); }, false},
    {"DXT1 alpha selector count 1", dxt1Header, [](Header& h) { put16(h, 63, 1); }, false},
    {"DXT1 alpha selector size 1", dxt1Header, [](Header& h) { put24(h, 60, 1); }, false},
    {"first palette not at header end", dxt5Header, [](Header& h) { put24(h, 33, 79); }, false},
    {"palette one byte after the previous", dxt5Header, [](Header& h) { put24(h, 41, 89); }, false},
    {"palette count 0", dxt5Header, [](Header& h) { put16(h, 47, 0); }, false},
    {"palette count 8192", dxt5Header, [](Header& h) { put16(h, 47, 8192); }, true},
    {"palette count 8193", dxt5Header, [](Header& h) { put16(h, 47, 8193); }, false},
    {"palette size 0", dxt5Header, [](Header& h) { put24(h, 60, 0); }, false},
    {"palette past file end", dxt5Header, [](Header& h) { put24(h, 60, 0xFFFFF0); }, false},
    {"tables not after last palette", dxt5Header, [](Header& h) { put24(h, 67, 117); }, false},
    {"tables size 0", dxt5Header, [](Header& h) { put16(h, 65, 0); }, false},
    {"tables past file end", dxt5Header, [](Header& h) { put16(h, 65, 0xFFFF); }, false},
    {"level 0 not after tables", dxt5Header, [](Header& h) { put32(h, 70, 139); }, false},
    {"two levels at one offset", dxt5Header, [](Header& h) { put32(h, 74, 138); }, false},
    {"last level starts at file size", dxt5Header, [](Header& h) { put32(h, 74, 158); }, false},
    {"last level starts one byte before file size", dxt5Header, [](Header& h) { put32(h, 74, 157); },
     true},
    {"level ends past file size", dxt5Header, [](Header& h) { put32(h, 74, 159); }, false},
    {"levels out of order", dxt5Header, [](Header& h) { put32(h, 74, 100); }, false},
};

class CrnHeader : public ::testing::Test {
};

TEST_F(CrnHeader, EachCheckOnItsOwn) {
    for (const HeaderCase& c : headerCases) {
        Header h = c.base();
        c.change(h);
        // With the CRC made right again the changed field is the only thing left to reject. The
        // cases that test the CRC itself skip this step.
        if (c.keepCrc) fixHeaderCrc(h);
        // The offered size can be smaller than the vector. The case "header size past stream" has
        // 79 real bytes, so its CRC can be computed, but offers only 78.
        uint64_t size = c.streamSize < 0 ? h.size() : (uint64_t)c.streamSize;
        CrnLayout layout;
        EXPECT_EQ(validateCrnHeader(&layout, h.data(), size), c.accepted ? 1 : 0) << c.name;
    }
}

TEST_F(CrnHeader, HeaderSizeFromFixedFields) {
    Header h = dxt5Header();
    EXPECT_EQ(crnHeaderSize(h.data()), 78u);
    // Without the right signature the size is reported as 0, although the size field itself still
    // holds 78.
    h[0] = 0;
    EXPECT_EQ(crnHeaderSize(h.data()), 0u);
}

TEST_F(CrnHeader, LayoutOfAcceptedHeader) {
    Header h = dxt5Header();
    // The vector is also longer than the file size of 158 in the header, so the layout must come
    // from the header fields and not from the number of bytes offered.
    h.resize(200, 0xEE);   // stream 8 goes on past the header
    CrnLayout layout;
    ASSERT_EQ(validateCrnHeader(&layout, h.data(), h.size()), 1);
    EXPECT_EQ(layout.headerSize, 78u);
    EXPECT_EQ(layout.fileSize, 158u);
    EXPECT_EQ(layout.width, 100u);
    EXPECT_EQ(layout.height, 60u);
    EXPECT_EQ(layout.levelCount, 2u);
    EXPECT_EQ(layout.faceCount, 1u);
    EXPECT_EQ(layout.format, (uint32_t)crnFormatDxt5);
    for (int kind = 0; kind < 4; kind++) {
        EXPECT_EQ(layout.palettes[kind].offset, 78u + 10 * kind);
        EXPECT_EQ(layout.palettes[kind].size, 10u);
        EXPECT_EQ(layout.palettes[kind].count, 5u);
    }
    EXPECT_EQ(layout.tablesOffset, 118u);
    EXPECT_EQ(layout.tablesSize, 20u);
    EXPECT_EQ(layout.levels[0].offset, 138u);
    EXPECT_EQ(layout.levels[0].size, 10u);
    EXPECT_EQ(layout.levels[1].offset, 148u);
    EXPECT_EQ(layout.levels[1].size, 10u);
    // The layout was not initialized before the call, so validation itself has to clear the levels
    // past the level count.
    EXPECT_EQ(layout.levels[2].offset, 0u);
    // Level 0 is 25 x 15 blocks, rounded up to 26 x 16 = 416. Level 1 is 50 x 30 pixels, so 13 x 8
    // blocks, rounded up to 14 x 8 = 112.
    EXPECT_EQ(layout.totalBlocks, 528u);
}

TEST_F(CrnHeader, DXT1LeavesAlphaPalettesEmpty) {
    Header h = dxt1Header();
    // Sets the offset of palette 2 while its size and count stay 0. The header is accepted, but
    // the offset must not get into the layout.
    put24(h, 49, 500);
    fixHeaderCrc(h);
    CrnLayout layout;
    ASSERT_EQ(validateCrnHeader(&layout, h.data(), h.size()), 1);
    // The tables follow the second palette directly: 78 + 2 * 10.
    EXPECT_EQ(layout.tablesOffset, 98u);
    for (int kind = 2; kind < 4; kind++) {
        EXPECT_EQ(layout.palettes[kind].offset, 0u);
        EXPECT_EQ(layout.palettes[kind].size, 0u);
        EXPECT_EQ(layout.palettes[kind].count, 0u);
    }
}

TEST_F(CrnHeader, BlocksCountInWholeChunks) {
    // Each side is divided by 4, rounding up, and then rounded up to an even number, since a chunk
    // is 2 x 2 blocks. In the 4096 case level 8 is 16 pixels wide and has 4 x 4 blocks; the seven
    // levels from 9 to 15 take one chunk each, which is the 4 * 7.
    struct BlockCase {
        uint32_t width, height, levels, faces;
        uint64_t blocks;
    } cases[] = {
        {100, 60, 2, 1, 528},   // 26 x 16 + 14 x 8
        {1, 1, 1, 6, 24},       // a chunk is four blocks, on each face
        {4, 4, 1, 1, 4},
        {4096, 4096, 16, 1, 1024 * 1024 + 512 * 512 + 256 * 256 + 128 * 128 + 64 * 64 + 32 * 32 +
                                16 * 16 + 8 * 8 + 4 * 4 + 4 * 7},
    };
    for (const BlockCase& c : cases) {
        // The level regions are 10 bytes long whatever the number of blocks, so header validation
        // does not weigh a level's size against its block count.
        Header h = makeHeader(crnFormatDxt1, c.width, c.height, c.levels, c.faces);
        CrnLayout layout;
        ASSERT_EQ(validateCrnHeader(&layout, h.data(), h.size()), 1) << c.width << "x" << c.height;
        EXPECT_EQ(layout.totalBlocks, c.blocks) << c.width << "x" << c.height;
    }
}

}  // namespace
