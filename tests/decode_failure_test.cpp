// The first failure of a decode names its cause and where it is: the frame's offset in the
// input, counted across concatenated containers, and the block within a group.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "container/frame_loop.h"
#include "container/memory_budget.h"
#include "crn/crn_layout.h"
#include "support/container_builder.h"
#include "support/decode_runs.h"
#include "support/program_run.h"

namespace {

// Negative values mark the expectations that are not block numbers, so they cannot collide with a
// real index. With this one neither branch of the block check runs, which leaves the failing block
// open.
const int anyBlock = -2;
// Expects decodeNoBlock, for failures that belong to a whole frame or container and not to one
// block.
const int noBlock = -1;

// Builds a one-level, one-face DXT1 sample. A build failure is recorded by EXPECT_TRUE without
// stopping the test, because ASSERT macros cannot be used in a function that returns a value.
CrnSample sample(uint32_t width, uint32_t height, uint64_t seed) {
    CrnSample made;
    EXPECT_TRUE(makeCrnSample({crnFormatDxt1, width, height, 1, 1, 16, seed}, &made));
    return made;
}

// The block is taken by value, so the caller's sample stays intact and can stand undamaged beside
// its damaged copy in the same group.
ContainerBlock withExtraByte(ContainerBlock block, int stream) {
    block.streams[stream].push_back(0);
    return block;
}

// Appends the parts in order with nothing between them, so an offset in a later part is its own
// offset plus the sizes of all parts before it.
Bytes joined(std::vector<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) appendAll(all, part);
    return all;
}

// A group frame of one block whose size table holds these sizes and no stream data.
ContainerFrame sizeTableOnly(const std::vector<uint32_t>& sizes) {
    // The block count, 1, comes first and the sizes follow in stream order. A size of 15 MiB in
    // the ninth place is therefore reported as stream 8. As no stream data follows, a decoder that
    // read the data before judging the sizes would report the end of input instead.
    Bytes bytes;
    appendU32(bytes, 1);
    for (uint32_t size : sizes) appendU32(bytes, size);
    return bytesFrame(bytes);
}

TEST(DecodeFailure, NamesCauseFrameOffsetAndBlock) {
    const CrnSample crn = sample(32, 16, 1);
    // With no frames and no end marker only the 8 signature bytes remain, which is why the first
    // frame of a container is expected at offset 8.
    const Bytes signature = buildContainer({}, false);
    const Bytes hello = buildContainer({storedChunkFrame(bytesOf("hello"))});   // 25 bytes
    Bytes cutChunk = storedChunkFrame(bytesOf("abc")).bytes;
    // The chunk still declares 3 bytes but now carries 2, so the input ends inside it.
    cutChunk.pop_back();
    Bytes notSignature = signature;
    // Flips one bit and keeps the length, so the cause must be a wrong signature and not an input
    // that ends early.
    notSignature[3] ^= 0x20;
    // A raw block with stream 0 filled as well fits neither kind of block.
    ContainerBlock notRawNorCrn = rawBlock(bytesOf("x"));
    notRawNorCrn.streams[0] = bytesOf("y");
    // With stream 2 filled too, this block is expected to be taken as CRN, and its 80 bytes of
    // 0x5A to be rejected as a header.
    ContainerBlock badHeader = rawBlock(Bytes(80, 0x5A));
    badHeader.streams[2] = bytesOf("z");

    // Enough copies of one CRN block that their streams fit the 16 MiB limit's budget and
    // their files do not: a DXT1 file costs 4 bytes a block more than its size.
    const CrnSample large = sample(256, 256, 3);
    const uint64_t budget = computeMemoryBudget(1, 16u << 20).groupBudget;
    // What one copy takes from the budget: the fixed charge for its record plus the bytes of all
    // its streams.
    uint64_t blockBytes = blockRecordCharge;
    for (const Bytes& stream : large.block.streams) blockBytes += stream.size();
    // The division rounds down, so the copies take at most three quarters of the group budget and
    // the streams alone cannot exceed it.
    const std::vector<ContainerBlock> tooMany(budget * 3 / 4 / blockBytes, large.block);

    // Offsets follow from the sizes: signature 8, count 4, chunk length 4, "hello" 5, end marker
    // 4. A missing end marker is thus reported at 8 + 4 + 4 + 5 = 21, and the first frame of a
    // container placed after hello at 25 + 8 = 33.
    const struct {
        const char* name;
        Bytes input;
        uint64_t memoryLimit;
        DecodeCause cause;
        DecodeFrame frame;
        uint64_t offset;
        int block;
        int stream;
    } cases[] = {
        {"empty input", {}, 64u << 20, decodeCauseInputEnds, decodeFrameContainer, 0, noBlock,
         decodeNoStream},
        {"half a signature", Bytes(signature.begin(), signature.begin() + 5), 64u << 20,
         decodeCauseInputEnds, decodeFrameContainer, 0, noBlock, decodeNoStream},
        {"wrong signature", notSignature, 64u << 20, decodeCauseNotContainer, decodeFrameContainer, 0,
         noBlock, decodeNoStream},
        {"no end marker", buildContainer({storedChunkFrame(bytesOf("hello"))}, false), 64u << 20,
         decodeCauseInputEnds, decodeFrameCount, 21, noBlock, decodeNoStream},
        {"count above the largest group", buildContainer({bytesFrame({0x01, 0x20, 0, 0})}), 64u << 20,
         decodeCauseFrameCount, decodeFrameCount, 8, noBlock, decodeNoStream},
        {"stored chunk of no bytes", buildContainer({bytesFrame({0, 0, 0, 0, 0, 0, 0, 0})}), 64u << 20,
         decodeCauseChunkLength, decodeFrameStoredChunk, 8, noBlock, decodeNoStream},
        {"stored chunk cut short", joined({hello, signature, cutChunk}),
         64u << 20, decodeCauseInputEnds, decodeFrameStoredChunk, 33, noBlock, decodeNoStream},
        {"a stray byte after the end marker", joined({hello, bytesOf("Q")}), 64u << 20,
         decodeCauseInputEnds, decodeFrameContainer, 25, noBlock, decodeNoStream},
        {"another file after the end marker", joined({hello, bytesOf("PNG image")}), 64u << 20,
         decodeCauseNotContainer, decodeFrameContainer, 25, noBlock, decodeNoStream},
        {"second container, block 1 neither raw nor CRN",
         joined({hello, buildContainer({blockGroupFrame({rawBlock(bytesOf("a")), notRawNorCrn})})}),
         64u << 20, decodeCauseBlockKind, decodeFrameGroup, 33, 1, decodeNoStream},
        {"group without stream bytes", buildContainer({blockGroupFrame({ContainerBlock{}})}), 64u << 20,
         decodeCauseEmptyGroup, decodeFrameGroup, 8, noBlock, decodeNoStream},
        {"size table over the budget",
         buildContainer({sizeTableOnly({0, 0, 0, 0, 0, 0, 0, 0, 15u << 20})}, false), 16u << 20,
         decodeCauseGroupOverLimit, decodeFrameGroup, 8, 0, 8},
        {"CRN header rejected", buildContainer({blockGroupFrame({crn.block, badHeader})}), 64u << 20,
         decodeCauseCrnHeader, decodeFrameGroup, 8, 1, decodeNoStream},
        {"CRN files over the room left", buildContainer({blockGroupFrame(tooMany)}), 16u << 20,
         decodeCauseCrnOverRoom, decodeFrameGroup, 8, anyBlock, decodeNoStream},
        // Two damaged blocks: the first in block order is named, however the threads ran.
        {"CRN data CRC, then a malformed stream",
         joined({hello, buildContainer({blockGroupFrame({crn.block, crn.block, withWrongDataCrc(crn.block),
                                                         withExtraByte(crn.block, 8), crn.block})})}),
         64u << 20, decodeCauseCrnDataCrc, decodeFrameGroup, 33, 2, decodeNoStream},
        {"a byte left over in stream 7",
         buildContainer({blockGroupFrame({rawBlock(bytesOf("a")), withExtraByte(crn.block, 7)})}),
         64u << 20, decodeCauseCrnStreams, decodeFrameGroup, 8, 1, 7},
    };
    for (const auto& c : cases) {
        // The reported failure must not depend on the number of threads, so each case has to give
        // the same result with one and with four.
        for (uint32_t threads : {1u, 4u}) {
            const MemoryDecode decoded = decodeInMemory(c.input, threads, c.memoryLimit);
            const DecodeFailure& failure = decoded.failure;
            char text[160];
            // The formatted failure goes into the trace, so a failed check shows what the decoder
            // actually reported.
            formatDecodeFailure(&failure, text, sizeof text);
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads: " + text);
            EXPECT_EQ(decoded.ok, 0);
            EXPECT_EQ(failure.cause, c.cause);
            EXPECT_EQ(failure.frame, c.frame);
            EXPECT_EQ(failure.offset, c.offset);
            // The table holds signed numbers while the record holds an unsigned block, so noBlock
            // is translated to decodeNoBlock before comparing.
            if (c.block == noBlock) {
                EXPECT_EQ(failure.block, decodeNoBlock);
            } else if (c.block >= 0) {
                EXPECT_EQ(failure.block, (uint32_t)c.block);
            }
            EXPECT_EQ(failure.stream, c.stream);
        }
    }
}

TEST(DecodeFailure, SuccessRecordsNothing) {
    const CrnSample crn = sample(16, 16, 2);
    // Two containers, one with a group and one with a stored chunk, so crossing from one to the
    // next must not leave a failure behind either.
    const Bytes two = joined({buildContainer({blockGroupFrame({crn.block})}),
                              buildContainer({storedChunkFrame(bytesOf("tail"))})});
    const MemoryDecode decoded = decodeInMemory(two, 2, 64u << 20);
    EXPECT_EQ(decoded.ok, 1);
    EXPECT_EQ(decoded.failure.cause, decodeCauseNone);
}

// The streams themselves failing: reading from a stream opened for writing only, and
// writing to a full device without buffering, so the first write fails at once.
TEST(DecodeFailure, ReadAndWriteErrorsOfTheStreams) {
    const Bytes input = buildContainer({storedChunkFrame(bytesOf("hello"))});
    const std::string dir = makeTempDir();
    const std::string path = dir + "/in";
    writeFileBytes(path, input);

    // Append mode refuses reads but keeps the contents, which the second half of the test reads
    // again. Mode "wb" would empty the file.
    FILE* writeOnly = fopen(path.c_str(), "ab");
    FILE* sink = tmpfile();
    ASSERT_TRUE(writeOnly && sink);
    DecodeFailure failure = noDecodeFailure();
    EXPECT_EQ(runFrameLoop(writeOnly, sink, 1, 64u << 20, &failure), 0);
    EXPECT_EQ(failure.cause, decodeCauseReadError);
    // Reading fails at the signature, before any frame has begun.
    EXPECT_EQ(failure.frame, decodeFrameContainer);
    fclose(writeOnly);
    fclose(sink);

    FILE* in = fopen(path.c_str(), "rb");
    // On Linux, writes to this device fail with "no space left".
    FILE* full = fopen("/dev/full", "wb");
    ASSERT_TRUE(in && full);
    // Must come before any other operation on the stream. With buffering, the 5 bytes would fit in
    // the buffer and the error would surface only at a flush.
    setvbuf(full, nullptr, _IONBF, 0);
    // Cleared so that the read error of the first run cannot be mistaken for the result of the
    // second.
    failure = noDecodeFailure();
    EXPECT_EQ(runFrameLoop(in, full, 1, 64u << 20, &failure), 0);
    EXPECT_EQ(failure.cause, decodeCauseWriteError);
    EXPECT_EQ(failure.frame, decodeFrameStoredChunk);
    EXPECT_EQ(failure.offset, 8u);
    fclose(in);
    fclose(full);
    // The file goes first, as rmdir removes only empty directories.
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(DecodeFailure, TextNamesFrameBlockAndStream) {
    // The initializers run cause, frame, stream, block, offset. Block 0 must be printed like any
    // other number, while an absent block or stream, or decodeFrameNone, drops its part of the
    // text.
    const struct {
        DecodeFailure failure;
        const char* text;
    } cases[] = {
        {{decodeCauseCrnDataCrc, decodeFrameGroup, decodeNoStream, 3, 8},
         "group at offset 8, block 3: CRN data CRC does not match"},
        {{decodeCauseCrnStreams, decodeFrameGroup, 7, 0, 4096}, "group at offset 4096, block 0: CRN streams malformed (stream 7)"},
        {{decodeCauseChunkLength, decodeFrameStoredChunk, decodeNoStream, decodeNoBlock, 21},
         "stored chunk at offset 21: bad stored chunk length"},
        {{decodeCauseOutOfMemory, decodeFrameNone, decodeNoStream, decodeNoBlock, 0}, "out of memory"},
    };
    for (const auto& c : cases) {
        char text[160];
        // The return value is the text's length without the terminating null.
        EXPECT_EQ(formatDecodeFailure(&c.failure, text, sizeof text), (int)strlen(c.text));
        EXPECT_STREQ(text, c.text);
    }
    // Every cause has a phrase of its own.
    for (int i = decodeCauseNone + 1; i < decodeCauseCount; i++)
        for (int j = i + 1; j < decodeCauseCount; j++)
            EXPECT_STRNE(decodeCauseText((DecodeCause)i), decodeCauseText((DecodeCause)j));
}

}  // namespace
