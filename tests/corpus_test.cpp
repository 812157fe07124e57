// Real CRN files of an older format revision: their headers, data CRC and stored
// Huffman tables must be accepted as they are.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "bits/bit_writer.h"
#include "bits/huffman.h"
#include "bits/huffman_writer.h"
#include "crn/crc16.h"
#include "crn/crn_header.h"
#include "crn/static_tables.h"

namespace {

// Appends to whatever the vector already holds and returns false when the file can't be opened or
// a read fails. After a failed read the vector keeps the bytes read up to then.
bool readWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t piece[1 << 16];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, f)) != 0) bytes->insert(bytes->end(), piece, piece + got);
    // fread returns 0 at the end of the file and on an error alike, so ferror has to tell them
    // apart, and it must be asked while the stream is still open.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Our own description of a real table's lengths reads back to the same lengths.
void expectRedescribed(const HuffmanTable* real) {
    BitWriter w = {};
    ASSERT_EQ(writeHuffmanTable(&w, real->codeLengths, real->symbolCount), 1);
    auto table = std::make_unique<HuffmanTable>();
    auto scratch = std::make_unique<HuffmanTable>();
    BitBuffer bits = {w.bytes.data, nullptr, w.bytes.size, 0, 0};
    EXPECT_EQ(readHuffmanTable(&bits, table.get(), scratch.get()), 1);
    // The reader has to stop at the very bit where the writer stopped. Equal lengths alone would
    // not show a description that is read too far or not far enough.
    EXPECT_EQ(bits.bitPos, w.bitCount);
    EXPECT_EQ(table->symbolCount, real->symbolCount);
    EXPECT_EQ(memcmp(table->codeLengths, real->codeLengths, real->symbolCount), 0);
    freeGrowBuffer(&w.bytes);
}

struct CorpusFile {
    const char* name;
    uint32_t format;
    int tableCount;
};

class Corpus : public ::testing::TestWithParam<CorpusFile> {
};

TEST_P(Corpus, HeaderAndTablesAreAccepted) {
    const CorpusFile& file = GetParam();
    std::vector<uint8_t> bytes;
    // A corpus file that can't be read skips the test instead of failing it.
    if (!readWholeFile(std::string(QVTX_CORPUS_DIR) + "/" + file.name, &bytes)) GTEST_SKIP() << "no " << file.name;

    CrnLayout layout;
    ASSERT_EQ(validateCrnHeader(&layout, bytes.data(), bytes.size()), 1);
    EXPECT_EQ(layout.fileSize, bytes.size());
    EXPECT_EQ(layout.format, file.format);
    EXPECT_EQ(layout.width, 512u);
    EXPECT_EQ(layout.height, 512u);
    EXPECT_EQ(layout.levelCount, 10u);
    // The data CRC is stored high byte first in bytes 10 and 11 and covers everything from the end
    // of the header to the end of the file.
    uint32_t dataCrc = ((uint32_t)bytes[10] << 8) | bytes[11];
    EXPECT_EQ(crc16(bytes.data() + layout.headerSize, layout.fileSize - layout.headerSize), dataCrc);

    auto table = std::make_unique<HuffmanTable>();
    auto scratch = std::make_unique<HuffmanTable>();
    // The tables follow one another in one bit stream without an index, so a single cursor runs
    // through them all and each table starts where the previous one ended.
    BitBuffer bits = {bytes.data() + layout.tablesOffset, nullptr, layout.tablesSize, 0, 0};
    for (int i = 0; i < file.tableCount; i++) {
        // A table that fails to read leaves no known start for the next one, so the test stops
        // here.
        ASSERT_EQ(readHuffmanTable(&bits, table.get(), scratch.get()), 1) << "table " << i;
        if (i == 0) {
            EXPECT_EQ(table->symbolCount, 512u);   // the chunk table
        }
        expectRedescribed(table.get());
    }
    EXPECT_EQ(bits.error, 0u);
    // With eight or more bits left there would be a whole byte of the region that no table
    // accounts for.
    EXPECT_LT(bitsLeft(&bits), 8u) << "the tables fill their region up to the last byte";
}

INSTANTIATE_TEST_SUITE_P(RealFiles, Corpus,
                         ::testing::Values(CorpusFile{"test-dxt1.crn", crnFormatDxt1, 3},
                                           CorpusFile{"test-dxt5.crn", crnFormatDxt5, 5}),
                         [](const ::testing::TestParamInfo<CorpusFile>& info) {
                             return std::string(info.param.format == crnFormatDxt1 ? "Dxt1" : "Dxt5");
                         });

}  // namespace
