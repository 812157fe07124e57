// CRN block admission: charges, the file size limit, the room left; and CRN blocks going
// through the frame loop to the output.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "container/crn_admission.h"
#include "container/frame_loop.h"
#include "crn/crc16.h"
#include "pack/container_writer.h"
#include "support/tiny_crn.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Builds a 16x12 file with two levels and palettes of 2, 3, 2 and 2 entries. Each index pattern is
// taken modulo its palette's size, so it stays in range: block 7 gets 7 % 2 = 1, 7 % 3 = 1, 7 / 5
// % 2 = 1 and 7 / 2 % 2 = 1.
TinyCrn makeCrn(uint32_t format) {
    TinyCrnSpec spec;
    spec.format = format;
    spec.width = 16;
    spec.height = 12;
    spec.levelCount = 2;
    spec.palettes[0] = {0x11112222, 0x33334444};
    spec.palettes[1] = {0, 0xFFFFFFFF, 0x12345678};
    spec.palettes[2] = {0x0102, 0x0304};
    spec.palettes[3] = {0, 0x123456789ABCull};
    for (uint64_t b = 0; b < tinyCrnBlockCount(spec); b++)
        spec.blocks.push_back({(uint32_t)(b % 2), (uint32_t)(b % 3), (uint32_t)(b / 5 % 2), (uint32_t)(b / 2 % 2)});
    TinyCrn crn;
    // EXPECT is used because the fatal ASSERT macros return without a value and so can't stand in
    // a function that returns one.
    EXPECT_TRUE(writeTinyCrn(spec, &crn));
    return crn;
}

// For DXT1 the charge adds four bytes per block to the file size: 10000 + 4 * 528 = 12112. For
// DXT5 the same layout is charged the file size alone.
TEST(CrnAdmission, ChargeIsTheFileSizePlusTheDxt1EndpointArray) {
    CrnLayout layout = {};
    layout.fileSize = 10000;
    layout.totalBlocks = 528;
    layout.format = crnFormatDxt1;
    EXPECT_EQ(crnBlockCharge(&layout), 12112u);
    layout.format = crnFormatDxt5;
    EXPECT_EQ(crnBlockCharge(&layout), 10000u);
}

// Stream 8 with another file size in its header, the header CRC made to match.
Bytes withFileSize(Bytes stored, uint32_t fileSize) {
    // The header length is read from the header itself, high byte first, because the stream may go
    // on past the header.
    uint32_t headerSize = (uint32_t)stored[2] << 8 | stored[3];
    for (int i = 0; i < 4; i++) stored[6 + i] = (uint8_t)(fileSize >> (24 - 8 * i));
    // The CRC covers the header from byte 6 on, which includes the size just written, so it has to
    // be computed after that change. Its own bytes 4 and 5 lie outside the range.
    uint16_t crc = crc16(stored.data() + 6, headerSize - 6);
    stored[4] = (uint8_t)(crc >> 8);
    stored[5] = (uint8_t)crc;
    return stored;
}

TEST(CrnAdmission, AdmitsWithinTheSizeLimitAndTheRoomLeft) {
    for (uint32_t format : {crnFormatDxt1, crnFormatDxt5}) {
        TinyCrn crn = makeCrn(format);
        Bytes stored = crn.streams[8];
        CrnLayout probe;
        {
            // A first admission with unlimited room yields the layout, from which the expected
            // charges of the cases below are worked out.
            BlockJob job = {};
            job.streams = tinyCrnStreams(crn);
            uint64_t charge = 0;
            ASSERT_TRUE(admitCrnBlock(&job, ~0ull, &charge));
            probe = job.layout;
        }
        const uint64_t charge = crnBlockCharge(&probe);
        EXPECT_EQ(charge, crn.file.size() + (format == crnFormatDxt1 ? 4 * probe.totalBlocks : 0));
        Bytes badCrc = stored;
        // The CRC is left stale on purpose. The header tests accept this flag bit when the CRC
        // matches, so the mismatch is what gets the block rejected.
        badCrc[20] ^= 0x02;   // a flag bit inside the header CRC's range
        // The two room cases lie on either side of the exact charge, and the two size cases on
        // either side of maxCrnFileSize. Raising the file size leaves the block count alone, so
        // the expected charge swaps the old file size for the new one and keeps the DXT1 endpoint
        // part.
        const struct {
            const char* what;
            Bytes stored;
            uint64_t room;
            uint64_t charge;   // 0: rejected
        } cases[] = {
            {"room exactly the charge", stored, charge, charge},
            {"room one byte short", stored, charge - 1, 0},
            {"largest file size", withFileSize(stored, maxCrnFileSize), ~0ull,
             maxCrnFileSize + charge - crn.file.size()},
            {"file size over the limit", withFileSize(stored, maxCrnFileSize + 1), ~0ull, 0},
            {"header CRC does not match", badCrc, ~0ull, 0},
            {"stream 8 shorter than the header", Bytes(stored.begin(), stored.begin() + 40), ~0ull, 0},
        };
        for (const auto& c : cases) {
            BlockJob job = {};
            job.streams = tinyCrnStreams(crn);
            // Only stream 8 is replaced; the other streams stay those of the valid file, so the
            // outcome depends on the header bytes and the room alone.
            job.streams.streams[8] = ByteCursor{c.stored.data(), c.stored.size(), 0, 0};
            uint64_t got = 0;
            int ok = admitCrnBlock(&job, c.room, &got);
            EXPECT_EQ(ok, c.charge != 0) << format << " " << c.what;
            // The rebuild mark has to agree with the result: set for an admitted block and still 0
            // for a rejected one.
            EXPECT_EQ(job.rebuild, c.charge != 0 ? 1u : 0u) << format << " " << c.what;
            if (ok) {
                EXPECT_EQ(got, c.charge) << format << " " << c.what;
            }
        }
    }
}

// Runs the frame loop over a container made by `write`; returns its result and output.
template <typename Write>
int decodeContainer(Write write, Bytes* output, uint32_t threads) {
    FILE* in = tmpfile();
    FILE* out = tmpfile();
    // The container and the output both live in temporary files, which the C library removes when
    // they are closed.
    ContainerWriter writer = {in, 0, 0};
    writeContainerSignature(&writer);
    write(&writer);
    writeEndMarker(&writer);
    EXPECT_EQ(writer.failed, 0u);
    // The same stream is written and then read, and C requires a repositioning call between the
    // two.
    rewind(in);
    int ok = runFrameLoop(in, out, threads, 64ull << 20);
    // The position of the output stream after the loop is taken as the output's length, so this
    // must come before the rewind.
    long n = ftell(out);
    output->assign((size_t)n, 0);
    rewind(out);
    // With no output there is nothing to read back, and data() of an empty vector may be null.
    if (n > 0) {
        EXPECT_EQ(fread(output->data(), 1, (size_t)n, out), (size_t)n);
    }
    fclose(in);
    fclose(out);
    return ok;
}

// The block only points into the streams of crn, so crn must stay alive until the group has been
// written.
GroupBlock crnGroupBlock(const TinyCrn& crn) {
    GroupBlock block = {};
    for (int s = 0; s < streamsPerBlock; s++) {
        block.data[s] = crn.streams[s].data();
        block.size[s] = crn.streams[s].size();
    }
    return block;
}

TEST(CrnAdmission, FrameLoopWritesRebuiltFilesInBlockOrder) {
    TinyCrn dxt1 = makeCrn(crnFormatDxt1), dxt5 = makeCrn(crnFormatDxt5);
    const Bytes chunk = {'c', 'h', 'u', 'n', 'k'}, raw = {'r', 'a', 'w'};
    // One and four threads must give the same bytes, so the order in which blocks get finished
    // must not show in the output.
    for (uint32_t threads : {1u, 4u}) {
        Bytes output;
        int ok = decodeContainer(
            [&](ContainerWriter* w) {
                writeStoredChunks(w, chunk.data(), chunk.size());
                // The raw block sits between rebuilt ones and the DXT5 file occurs twice, so a
                // block that is dropped, swapped or written twice changes the output.
                GroupBlock blocks[4] = {crnGroupBlock(dxt5), rawGroupBlock(raw.data(), raw.size()),
                                        crnGroupBlock(dxt1), crnGroupBlock(dxt5)};
                writeBlockGroup(w, blocks, 4);
            },
            &output, threads);
        EXPECT_EQ(ok, 1) << threads;
        Bytes expected = chunk;
        const Bytes* parts[] = {&dxt5.file, &raw, &dxt1.file, &dxt5.file};
        for (const Bytes* part : parts) expected.insert(expected.end(), part->begin(), part->end());
        EXPECT_EQ(output, expected) << threads;
    }
}

// The first block of the group is valid, yet it must not appear in the output either: a group is
// written whole or not at all. The chunk stored before the group stays.
TEST(CrnAdmission, GroupWithABlockThatCannotBeRebuiltWritesNothingOfIt) {
    TinyCrn good = makeCrn(crnFormatDxt1), bad = makeCrn(crnFormatDxt5);
    bad.streams[7].push_back(0);   // left over: the file is not accepted
    const Bytes chunk = {'c'};
    Bytes output;
    int ok = decodeContainer(
        [&](ContainerWriter* w) {
            writeStoredChunks(w, chunk.data(), chunk.size());
            GroupBlock blocks[2] = {crnGroupBlock(good), crnGroupBlock(bad)};
            writeBlockGroup(w, blocks, 2);
        },
        &output, 2);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(output, chunk);
}

}  // namespace
