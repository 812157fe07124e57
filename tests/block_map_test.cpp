// DXT1 block reference map: endpoint values of every block from reuse codes and literals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rebuild/block_map.h"
#include "support/rebuild_fixture.h"

namespace {

CrnLayout dxt1Layout(uint32_t width, uint32_t height, uint32_t levels, uint32_t faces) {
    return layoutOf(crnFormatDxt1, width, height, levels, faces);
}

std::vector<uint8_t> literalsOf(const std::vector<uint32_t>& values) {
    std::vector<uint8_t> bytes;
    for (uint32_t v : values) appendLE(bytes, v, 4);
    return bytes;
}

struct MapResult {
    int ok;
    std::vector<uint32_t> values;
    ByteCursor chunks, literals;
};

// Copies of both cursors are returned in their final state, so that tests can check how much was
// read and which one failed. `values` is filled even when the call fails.
MapResult runMap(const CrnLayout& layout, const std::vector<uint8_t>& chunkBytes,
                 const std::vector<uint8_t>& literalBytes) {
    MapResult result;
    // The filler shows up as 0xCCCCCCCC in a block that was never written, which differs from the
    // 0 stored when literals run out.
    std::vector<uint8_t> endpoints(4 * layout.totalBlocks, 0xCC);
    result.chunks = cursorOver(chunkBytes);
    result.literals = cursorOver(literalBytes);
    result.ok = codeBlockMap(&layout, &result.chunks, &result.literals, endpoints.data());
    for (uint64_t b = 0; b < layout.totalBlocks; b++) {
        uint32_t v;
        memcpy(&v, &endpoints[4 * b], 4);
        result.values.push_back(v);
    }
    return result;
}

// Each value repeats one byte, so comparisons come out the same in any byte order.
const uint32_t A = 0xA0A0A0A0, B = 0xB0B0B0B0, C = 0xC0C0C0C0, D = 0xD0D0D0D0, E = 0xE0E0E0E0,
               F = 0xF0F0F0F0;

TEST(BlockMap, RestoresEndpointsOfValidMaps) {
    // A chunk byte holds four 2-bit codes, lowest bits first, for top left, bottom left, top right
    // and bottom right. Code 0 reads a literal, 1 copies the block to the left, 2 the one above.
    // 0x18 splits into 0, 2, 1, 0: A is read, copied down and to the right, then B is read.
    // Literals are taken row by row and not in code order, as 0x00 shows by giving A, B, C, D.
    const struct {
        const char* what;
        CrnLayout layout;
        std::vector<uint8_t> chunks;
        std::vector<uint32_t> literals, expected;
    } cases[] = {
        {"all new", dxt1Layout(8, 8, 1, 1), {0x00}, {A, B, C, D}, {A, B, C, D}},
        {"one literal for the chunk", dxt1Layout(8, 8, 1, 1), {0x58}, {A}, {A, A, A, A}},
        {"two literals", dxt1Layout(8, 8, 1, 1), {0x18}, {A, B}, {A, A, A, B}},
        {"second face reaches back into the first", dxt1Layout(8, 8, 1, 2), {0x00, 0x0A},
         {A, B, C, D, E, F}, {A, B, C, D, C, E, C, F}},
        // Chunk 1 of a 2 x 4 face: code 1 at column 0 takes the row above's last block,
        // code 3 acts as code 2.
        {"previous row and code 3", dxt1Layout(8, 16, 1, 1), {0x00, 0x4D}, {A, B, C, D, E},
         {A, B, C, D, D, E, D, D}},
        {"code 1 at the first block reads a literal", dxt1Layout(8, 8, 1, 1), {0x01}, {A, B, C, D},
         {A, B, C, D}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> literals = literalsOf(c.literals);
        MapResult r = runMap(c.layout, c.chunks, literals);
        EXPECT_EQ(r.ok, 1) << c.what;
        EXPECT_EQ(r.values, c.expected) << c.what;
        // Equal values alone would not reveal a chunk or literal left unread.
        EXPECT_TRUE(fullyConsumed(&r.chunks)) << c.what;
        EXPECT_TRUE(fullyConsumed(&r.literals)) << c.what;
    }
}

TEST(BlockMap, AllCodesOneReadOneLiteralPerLevel) {
    // 16 x 16, three levels: 16, 4 and 4 blocks.
    CrnLayout layout = dxt1Layout(16, 16, 3, 1);
    ASSERT_EQ(layout.totalBlocks, 24u);
    // Four blocks per byte: 24 blocks take 6 bytes, and 0x55 is code 1 four times.
    std::vector<uint8_t> chunks(6, 0x55);
    // The first block of a level has no earlier block there to copy, so code 1 reads a literal
    // instead; every later block then repeats it.
    std::vector<uint8_t> literals = literalsOf({A, B, C});
    MapResult r = runMap(layout, chunks, literals);
    EXPECT_EQ(r.ok, 1);
    std::vector<uint32_t> expected(16, A);
    expected.insert(expected.end(), 4, B);
    expected.insert(expected.end(), 4, C);
    EXPECT_EQ(r.values, expected);
    EXPECT_TRUE(fullyConsumed(&r.literals));
}

TEST(BlockMap, UpperReuseInTheTopRowOfTheFirstFaceFails) {
    // 0x02 and 0x03 put the code in the top left block, 0x20 and 0x30 in the top right. Neither
    // has a row above it.
    for (uint8_t chunk : {0x02, 0x03, 0x20, 0x30}) {
        std::vector<uint8_t> literals = literalsOf({A, B, C, D});
        MapResult r = runMap(dxt1Layout(8, 8, 1, 1), {chunk}, literals);
        EXPECT_EQ(r.ok, 0) << int(chunk);
        // The same code at a later level fails as well.
        std::vector<uint8_t> more = literalsOf({A, B, C, D, E, F, A, B, C, D});
        MapResult later = runMap(dxt1Layout(16, 8, 2, 1), {0x00, 0x00, chunk}, more);
        EXPECT_EQ(later.ok, 0) << int(chunk);
    }
    // Codes 2 and 3 for the lower blocks are fine.
    std::vector<uint8_t> literals = literalsOf({A, B});
    // 0xC8 splits into 0, 2, 0, 3: both top blocks read a literal, and both lower ones copy the
    // block above.
    EXPECT_EQ(runMap(dxt1Layout(8, 8, 1, 1), {0xC8}, literals).ok, 1);
}

TEST(BlockMap, LiteralsRunningOutGiveZeroAndFail) {
    std::vector<uint8_t> literals = literalsOf({A, B});
    literals.push_back(0x11);   // a partial literal is not read
    MapResult r = runMap(dxt1Layout(8, 8, 1, 1), {0x00}, literals);
    EXPECT_EQ(r.ok, 0);
    // Four new blocks need 16 bytes and only 9 are there. The third read fails, and the blocks
    // from there on are set to 0 instead of keeping the filler.
    EXPECT_EQ(r.values, (std::vector<uint32_t>{A, B, 0, 0}));
    EXPECT_EQ(r.literals.error, 1u);
}

TEST(BlockMap, MissingChunkBytesFailAndFlagTheChunkCursor) {
    std::vector<uint8_t> literals = literalsOf({A, B, C, D, E});
    // Two levels need two chunk bytes.
    MapResult r = runMap(dxt1Layout(8, 8, 2, 1), {0x00}, literals);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.chunks.error, 1u);
}

}  // namespace
