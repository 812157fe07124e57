// unqvtx on damaged containers: every truncation and thousands of byte mutations of small
// valid containers (CRN blocks of both formats, raw blocks, stored chunks, two container
// streams back to back). Each run must end with status 0 or 1, and a failed run must have
// written whole outputs of the frames before the damage and nothing of what failed.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crn/crn_layout.h"
#include "support/container_builder.h"
#include "support/decode_runs.h"

namespace {

const std::string unqvtx = UNQVTX_PATH;
// Small enough that a damaged size table cannot make a run allocate much.
const uint64_t memoryLimit = 16u << 20;
const uint32_t threads = 3;

// One piece of a container with what it writes: a signature, a frame or an end marker.
struct Piece {
    Bytes bytes;
    Bytes output;
    bool crnData = false;   // the stream data of a group of CRN blocks only
    size_t dataOffset = 0;  // where that stream data starts in `bytes`
};

struct Sample {
    std::vector<Piece> pieces;
    Bytes bytes;
    std::vector<size_t> ends;   // end offset of each piece
    Bytes output;
};

Sample assemble(std::vector<Piece> pieces) {
    Sample sample;
    sample.pieces = std::move(pieces);
    for (const Piece& piece : sample.pieces) {
        appendAll(sample.bytes, piece.bytes);
        appendAll(sample.output, piece.output);
        sample.ends.push_back(sample.bytes.size());
    }
    return sample;
}

Piece signaturePiece() { return {buildContainer({}, false), {}}; }
Piece endPiece() { return {endMarkerFrame().bytes, {}}; }
Piece chunkPiece(const std::string& text) { return {storedChunkFrame(bytesOf(text)).bytes, bytesOf(text)}; }

Piece groupPiece(const std::vector<ContainerBlock>& blocks, const Bytes& output, bool crnOnly) {
    Piece piece = {blockGroupFrame(blocks).bytes, output};
    piece.crnData = crnOnly;
    piece.dataOffset = 4 + 36 * blocks.size();
    return piece;
}

CrnSample crnSample(uint32_t format, uint32_t width, uint32_t height, uint32_t levels, uint64_t seed) {
    CrnSample sample;
    const CrnSampleShape shape = {format, width, height, levels, 1, 8, seed};
    EXPECT_TRUE(makeCrnSample(shape, &sample));
    return sample;
}

std::vector<Sample> samples() {
    const CrnSample dxt1 = crnSample(crnFormatDxt1, 16, 16, 2, 3);
    const CrnSample dxt5 = crnSample(crnFormatDxt5, 24, 8, 2, 4);
    const CrnSample dxt1b = crnSample(crnFormatDxt1, 8, 24, 1, 5);
    Bytes mixedOutput = dxt1b.file;
    appendAll(mixedOutput, bytesOf("raw"));
    return {
        assemble({signaturePiece(), chunkPiece("head"), groupPiece({dxt1.block}, dxt1.file, true),
                  chunkPiece("middle"), groupPiece({dxt5.block}, dxt5.file, true), endPiece()}),
        assemble({signaturePiece(), groupPiece({dxt5.block, dxt1.block}, [&] {
                      Bytes both = dxt5.file;
                      appendAll(both, dxt1.file);
                      return both;
                  }(), true),
                  groupPiece({dxt1b.block, rawBlock(bytesOf("raw"))}, mixedOutput, false), endPiece()}),
        assemble({signaturePiece(), groupPiece({rawBlock(bytesOf("ab")), rawBlock(bytesOf("cde"))},
                                               bytesOf("abcde"), false),
                  endPiece(), signaturePiece(), chunkPiece("second stream"), endPiece()}),
    };
}

// Output of the pieces that end at or before `offset`.
Bytes outputBefore(const Sample& sample, size_t offset) {
    Bytes out;
    for (size_t i = 0; i < sample.pieces.size() && sample.ends[i] <= offset; i++)
        appendAll(out, sample.pieces[i].output);
    return out;
}

size_t pieceAt(const Sample& sample, size_t offset) {
    size_t i = 0;
    while (sample.ends[i] <= offset) i++;
    return i;
}

bool startsWith(const Bytes& bytes, const Bytes& prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

struct Mutation {
    Bytes bytes;
    size_t first;   // lowest changed offset
};

// One byte replaced, or two to eight bytes of a short window, by other values.
Mutation mutate(const Bytes& original, std::mt19937_64& random, bool several) {
    Mutation m = {original, original.size()};
    const size_t count = several ? 2 + random() % 7 : 1;
    const size_t window = several ? 1 + random() % 64 : 1;
    const size_t start = random() % original.size();
    for (size_t i = 0; i < count; i++) {
        size_t at = start + random() % window;
        if (at >= original.size()) at = original.size() - 1;
        m.bytes[at] = (uint8_t)(m.bytes[at] + 1 + random() % 255);
        if (at < m.first) m.first = at;
    }
    return m;
}

// What any damaged run may write: the frames before the damage whole, and for damage
// inside the stream data of a CRN group, either that group whole (when the damage
// happens to rebuild the same files) or nothing of it, and nothing after it.
void expectContained(const Sample& sample, const Mutation& m, const MemoryDecode& decoded) {
    const size_t at = pieceAt(sample, m.first);
    const Bytes before = outputBefore(sample, at == 0 ? 0 : sample.ends[at - 1]);
    ASSERT_TRUE(startsWith(decoded.output, before)) << "damage at " << m.first;
    const Piece& piece = sample.pieces[at];
    const size_t pieceStart = at == 0 ? 0 : sample.ends[at - 1];
    size_t last = m.first;
    for (size_t i = m.first; i < m.bytes.size(); i++)
        if (m.bytes[i] != sample.bytes[i]) last = i;
    const bool withinCrnData = piece.crnData && m.first >= pieceStart + piece.dataOffset &&
                               last < sample.ends[at];
    if (!withinCrnData) return;
    if (decoded.ok) {
        EXPECT_TRUE(decoded.output == sample.output) << "damage at " << m.first;
    } else {
        EXPECT_TRUE(decoded.output == before) << "damage at " << m.first;
    }
}

}  // namespace

TEST(Mutation, EveryTruncationKeepsTheCompletedFrames) {
    for (const Sample& sample : samples()) {
        for (size_t keep = 0; keep <= sample.bytes.size(); keep++) {
            const Bytes cut(sample.bytes.begin(), sample.bytes.begin() + keep);
            const MemoryDecode decoded = decodeInMemory(cut, threads, memoryLimit);
            // Only a cut right after an end marker is a complete input.
            bool complete = false;
            for (size_t i = 0; i < sample.pieces.size(); i++)
                if (sample.ends[i] == keep && sample.pieces[i].bytes == endPiece().bytes) complete = true;
            ASSERT_EQ(decoded.ok, complete ? 1 : 0) << "cut at " << keep;
            ASSERT_TRUE(decoded.output == outputBefore(sample, keep)) << "cut at " << keep;
        }
    }
}

TEST(Mutation, DamagedBytesFailWithoutWritingWhatFailed) {
    std::mt19937_64 random(20240611);
    for (const Sample& sample : samples()) {
        const MemoryDecode clean = decodeInMemory(sample.bytes, threads, memoryLimit);
        ASSERT_EQ(clean.ok, 1);
        ASSERT_TRUE(clean.output == sample.output);
        for (int round = 0; round < 1500; round++) {
            const Mutation m = mutate(sample.bytes, random, round % 3 == 2);
            const MemoryDecode decoded = decodeInMemory(m.bytes, threads, memoryLimit);
            expectContained(sample, m, decoded);
            if (HasFatalFailure()) return;
        }
    }
}

// One flipped bit anywhere in the CRN streams: the group is written as it was or not at
// all. (A few flips are harmless: a rank between equal palette entries, or a bit after the
// stored table bits that the entry codes set anyway.)
TEST(Mutation, DamagedModelStreamsNeverReachTheOutput) {
    std::mt19937_64 random(77);
    const Sample sample = samples()[0];
    int failures = 0;
    for (size_t i = 0; i < sample.pieces.size(); i++) {
        const Piece& piece = sample.pieces[i];
        if (!piece.crnData) continue;
        const size_t start = (i == 0 ? 0 : sample.ends[i - 1]) + piece.dataOffset;
        for (size_t at = start; at < sample.ends[i]; at += 1 + random() % 3) {
            Mutation m = {sample.bytes, at};
            m.bytes[at] ^= (uint8_t)(1u << (random() % 8));
            const MemoryDecode decoded = decodeInMemory(m.bytes, threads, memoryLimit);
            expectContained(sample, m, decoded);
            failures += !decoded.ok;
        }
    }
    EXPECT_GT(failures, 0);
}

TEST(Mutation, TheProgramEndsWithAStatusOnDamagedInput) {
    std::mt19937_64 random(5);
    const std::vector<Sample> all = samples();
    int runs = 0;
    for (const Sample& sample : all) {
        for (int round = 0; round < 100; round++, runs++) {
            const Mutation m = mutate(sample.bytes, random, round % 2 == 1);
            const Bytes input = round % 5 == 4 ? Bytes(m.bytes.begin(), m.bytes.begin() + random() % m.bytes.size())
                                               : m.bytes;
            const ChildRun run = runChildOnBytes(unqvtx, {"-t", "4", "-m", "16"}, input, 30);
            ASSERT_FALSE(run.timedOut) << "run " << runs;
            ASSERT_EQ(run.signal, 0) << "run " << runs;
            ASSERT_TRUE(run.status == 0 || run.status == 1) << "run " << runs;
        }
    }
}
