// Whole CRN files rebuilt from their nine model streams: exact bytes, and rejection of
// every kind of damage to the streams.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crn/crc16.h"
#include "crn/crn_header.h"
#include "crn/static_tables.h"
#include "rebuild/block_decoder.h"
#include "support/tiny_crn.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Indexes below `choices`, often repeating the previous block's, so that reuse codes occur.
uint32_t pickIndex(std::mt19937& random, uint32_t previous, uint32_t choices) {
    // About one call in three returns `previous` unchecked, so it must already be below `choices`;
    // both start at 0 in the caller here. `choices` is an exclusive bound and must not be 0, since
    // it is a divisor.
    return random() % 3 == 0 ? previous : random() % choices;
}

// Two levels need 12 blocks, not 10: the 16 x 8 level has 4 x 2 blocks, and the 8 x 4 level has 2
// x 1, padded to a 2 x 2 chunk. A change of size or level count must change the block list with
// it.
TinyCrnSpec dxt1Spec(bool noisy) {
    TinyCrnSpec spec;
    spec.format = crnFormatDxt1;
    spec.width = 16;
    spec.height = 8;
    spec.levelCount = 2;
    // Entry 2 repeats entry 0; the last entry of each palette is used by no block.
    spec.palettes[0] = {0x11112222, 0x33334444, 0x11112222, 0x55556666, 0x77778888};
    spec.palettes[1] = {0x00000000, 0xFFFFFFFF, 0x12345678, 0x0F0F0F0F};
    // Index 2 names the copy of entry 0, so both copies are in use. Index 4 is left out here, as
    // is index 3 in the selectors.
    const uint32_t colors[12] = {0, 0, 1, 2, 0, 3, 1, 2, 3, 3, 0, 2};
    const uint32_t selectors[12] = {0, 1, 2, 0, 1, 1, 0, 2, 0, 0, 1, 2};
    // The four indexes of a block follow the order of `palettes`; DXT1 has no use for the last
    // two.
    for (int b = 0; b < 12; b++) spec.blocks.push_back({colors[b], selectors[b], 0, 0});
    spec.noisyTails = noisy;
    return spec;
}

TinyCrnSpec dxt5Spec(bool noisy) {
    TinyCrnSpec spec;
    spec.format = crnFormatDxt5;
    spec.width = 8;
    spec.height = 8;
    spec.levelCount = 2;
    spec.faceCount = 6;
    spec.palettes[0] = {0x11112222, 0x33334444, 0x11112222, 0x55556666, 0x0000FFFF, 0x77778888};
    spec.palettes[1] = {0x00000000, 0xFFFFFFFF, 0x12345678, 0xAAAA5555, 0x0F0F0F0F};
    spec.palettes[2] = {0x0102, 0x0A0A, 0x0102, 0xFF00};
    spec.palettes[3] = {0, 0x123456789ABCull, 0xFFFFFFFFFFFFull, 0x000000FFFFFFull};
    // The seed is fixed and the standard defines the generator's output, so the plain and noisy
    // variants get the same blocks on every run.
    std::mt19937 random(11);
    std::array<uint32_t, 4> previous = {0, 0, 0, 0};
    // The count depends on the size, levels and faces, which must therefore be set before this
    // loop.
    for (uint64_t b = 0; b < tinyCrnBlockCount(spec); b++) {
        // Passing the size less one keeps the last entry of each palette unused: six color
        // endpoints give choices 0 to 4, four alpha endpoints 0 to 2.
        for (int k = 0; k < 4; k++)
            previous[k] = pickIndex(random, previous[k], (uint32_t)spec.palettes[k].size() - 1);
        spec.blocks.push_back(previous);
    }
    spec.noisyTails = noisy;
    return spec;
}

// `ok` is 0 both when the header is refused and when decoding fails. Only the second can set a
// cause: a refused header leaves `failure` at its initial value and `file` empty.
struct Rebuilt {
    int ok;
    Bytes file;
    uint64_t outputSize;
    DecodeFailure failure;
};

// As the container does it: validate the stored header, then rebuild.
Rebuilt rebuild(const Bytes (&streams)[streamsPerBlock]) {
    TinyCrn crn;
    for (int i = 0; i < streamsPerBlock; i++) crn.streams[i] = streams[i];
    StreamSet set = tinyCrnStreams(crn);
    Rebuilt result = {0, {}, 0, noDecodeFailure()};
    CrnLayout layout;
    // Stream 8 begins with the stored header. This return comes before the output buffer exists,
    // so there is nothing to free.
    if (!validateCrnHeader(&layout, set.streams[8].data, set.streams[8].size)) return result;
    GrowBuffer output = {};
    result.ok = decodeBlock(&layout, &set, &output, &result.failure);
    // Taken on failure too, before the buffer is freed, so that a test can require a failed decode
    // to leave no output behind.
    result.outputSize = output.size;
    // The bytes are copied out because the buffer is freed just below, whatever the outcome.
    if (result.ok) result.file.assign(output.data, output.data + output.size);
    freeGrowBuffer(&output);
    return result;
}

TinyCrn written(const TinyCrnSpec& spec) {
    TinyCrn crn;
    // ASSERT_TRUE would not compile here, as it returns no value from a function that must return
    // one. A failed write is reported and the test goes on.
    EXPECT_TRUE(writeTinyCrn(spec, &crn));
    return crn;
}

// Holds builder functions instead of finished specs, so each test makes its own spec by calling
// `spec(noisy)`.
const struct Variant {
    const char* name;
    TinyCrnSpec (*spec)(bool);
    bool noisy;
} variants[] = {
    {"DXT1", dxt1Spec, false}, {"DXT1 noisy tails", dxt1Spec, true},
    {"DXT5", dxt5Spec, false}, {"DXT5 noisy tails", dxt5Spec, true},
};

TEST(BlockDecoder, RebuildsTheFileExactly) {
    for (const Variant& v : variants) {
        TinyCrn crn = written(v.spec(v.noisy));
        Rebuilt r = rebuild(crn.streams);
        ASSERT_EQ(r.ok, 1) << v.name;
        EXPECT_EQ(r.file, crn.file) << v.name;
        EXPECT_EQ(r.outputSize, crn.file.size()) << v.name;
    }
}

TEST(BlockDecoder, RebuildsTinyTexturesAndCubeMaps) {
    // 20 x 12 is 5 x 3 blocks, odd both ways, so padding to whole chunks matters. 12 x 20 with
    // five levels goes on after the width has reached 1: 12 >> 4 is 0, which has to count as 1.
    const struct { uint32_t format, width, height, levels, faces; } shapes[] = {
        {crnFormatDxt1, 1, 1, 1, 1}, {crnFormatDxt1, 1, 1, 1, 6}, {crnFormatDxt1, 20, 12, 3, 1},
        {crnFormatDxt5, 4, 4, 1, 1}, {crnFormatDxt5, 12, 20, 5, 1}, {crnFormatDxt5, 8, 8, 1, 6}};
    for (const auto& s : shapes) {
        TinyCrnSpec spec;
        spec.format = s.format;
        spec.width = s.width;
        spec.height = s.height;
        spec.levelCount = s.levels;
        spec.faceCount = s.faces;
        spec.palettes[0] = {0xF800001F, 0x07E0F800};
        // With a single entry here and in the next palette, 0 is the one valid index, so only the
        // first and last index of a block vary.
        spec.palettes[1] = {0x55555555};
        spec.palettes[2] = {0x00FF};
        spec.palettes[3] = {0x249249249249ull, 0};
        std::mt19937 random(s.width * 31 + s.levels);
        // Elements of a braced list are evaluated left to right, so the two draws per block have a
        // fixed order.
        for (uint64_t b = 0; b < tinyCrnBlockCount(spec); b++)
            spec.blocks.push_back({(uint32_t)(random() % 2), 0, 0, (uint32_t)(random() % 2)});
        TinyCrn crn = written(spec);
        Rebuilt r = rebuild(crn.streams);
        ASSERT_EQ(r.ok, 1) << s.width << "x" << s.height << " faces " << s.faces;
        EXPECT_EQ(r.file, crn.file);
    }
}

// A changed byte may leave the file as it was: a rank that picks the other copy of a
// duplicated entry, or a padding bit after the table bits that an entry code sets anyway.
// Such streams may be accepted, since they rebuild the same bytes; any other change fails.
TEST(BlockDecoder, RejectsEveryChangedDroppedOrAddedByte) {
    for (const Variant& v : variants) {
        TinyCrn crn = written(v.spec(v.noisy));
        for (int s = 0; s < streamsPerBlock; s++) {
            Bytes original = crn.streams[s];
            // `pos` runs one past the last byte to cover insertion at the end. An empty stream
            // thus still gets one test, while changing and dropping are guarded by the inner
            // check.
            for (size_t pos = 0; pos <= original.size(); pos++) {
                if (pos < original.size()) {
                    for (uint8_t flip : {0x01, 0x80}) {
                        crn.streams[s] = original;
                        crn.streams[s][pos] ^= flip;
                        Rebuilt r = rebuild(crn.streams);
                        EXPECT_TRUE(!r.ok || r.file == crn.file)
                            << v.name << " stream " << s << " byte " << pos << " ^ " << int(flip);
                    }
                    crn.streams[s] = original;
                    crn.streams[s].erase(crn.streams[s].begin() + pos);
                    // Dropping or inserting a byte gets no allowance for an equal result, unlike a
                    // changed byte: it must fail even beside a byte of the same value.
                    EXPECT_EQ(rebuild(crn.streams).ok, 0) << v.name << " stream " << s << " without byte " << pos;
                }
                crn.streams[s] = original;
                crn.streams[s].insert(crn.streams[s].begin() + pos, 0x00);
                EXPECT_EQ(rebuild(crn.streams).ok, 0) << v.name << " stream " << s << " with a byte at " << pos;
            }
            // The last insertion is still in place here; without this, it would spoil the tests of
            // the streams that follow.
            crn.streams[s] = original;
        }
    }
}

// The header CRC covers byte 6 to the end of the header and is stored high byte first: 0x1234
// becomes 0x12 at 4 and 0x34 at 5. `headerSize` must be at least 6, or the unsigned length wraps
// round.
void setHeaderCrc(Bytes& stored, uint32_t headerSize) {
    uint16_t crc = crc16(stored.data() + 6, headerSize - 6);
    stored[4] = (uint8_t)(crc >> 8);
    stored[5] = (uint8_t)crc;
}

TEST(BlockDecoder, RejectsInconsistentStreams) {
    for (const Variant& v : variants) {
        const TinyCrn crn = written(v.spec(v.noisy));
        // Bytes 2 and 3 hold the header size, high byte first: 0x00 0x4A gives 74.
        const uint32_t headerSize = (uint32_t)crn.file[2] << 8 | crn.file[3];
        // The cause, and the stream named when the damage leaves no doubt which it is.
        const int anyStream = -1;
        const struct {
            const char* what;
            void (*damage)(TinyCrn&, uint32_t headerSize);
            DecodeCause cause;
            int stream;
        } cases[] = {
            {"data CRC off by one, header CRC updated",
             [](TinyCrn& c, uint32_t h) {
                 c.streams[8][11] ^= 1;
                 // With a stale header CRC the damage could be refused as a bad header, before
                 // decodeBlock gets to compare the data CRC.
                 setHeaderCrc(c.streams[8], h);
             },
             decodeCauseCrnDataCrc, decodeNoStream},
            {"last tail one bit longer", [](TinyCrn& c, uint32_t) { c.streams[8][c.lastTailOffset] += 1; },
             decodeCauseCrnStreams, anyStream},
            {"last tail one bit shorter", [](TinyCrn& c, uint32_t) { c.streams[8][c.lastTailOffset] -= 1; },
             decodeCauseCrnStreams, anyStream},
            {"missing-entry count plus one", [](TinyCrn& c, uint32_t) { c.streams[3][0] += 1; },
             decodeCauseCrnStreams, anyStream},
            {"missing-entry count minus one", [](TinyCrn& c, uint32_t) { c.streams[4][0] -= 1; },
             decodeCauseCrnStreams, anyStream},
            // The last rank always picks from a single entry left.
            {"last rank out of range", [](TinyCrn& c, uint32_t) { c.streams[3].back() = 1; },
             decodeCauseCrnStreams, anyStream},
            // DXT1: an endpoint literal cut short; DXT5: the color endpoints.
            {"stream 1 one byte short", [](TinyCrn& c, uint32_t) { c.streams[1].pop_back(); },
             decodeCauseCrnStreams, 1},
            {"a byte left over in stream 1", [](TinyCrn& c, uint32_t) { c.streams[1].push_back(0); },
             decodeCauseCrnStreams, 1},
            {"an extra byte after the last tail", [](TinyCrn& c, uint32_t) { c.streams[8].push_back(0); },
             decodeCauseCrnStreams, 8},
            // DXT1 leaves streams 5 and 6 empty; in DXT5 the byte is left over.
            {"a byte in stream 5", [](TinyCrn& c, uint32_t) { c.streams[5].push_back(0); },
             decodeCauseCrnStreams, 5},
            {"a byte in stream 6", [](TinyCrn& c, uint32_t) { c.streams[6].push_back(0); },
             decodeCauseCrnStreams, 6},
        };
        for (const auto& c : cases) {
            TinyCrn damaged = crn;
            c.damage(damaged, headerSize);
            Rebuilt r = rebuild(damaged.streams);
            EXPECT_EQ(r.ok, 0) << v.name << ": " << c.what;
            EXPECT_EQ(r.outputSize, 0u) << v.name << ": " << c.what;
            // A cause is set only by decodeBlock, so this also proves that the damaged header
            // passed validation and that the decoder itself refused the streams.
            EXPECT_EQ(r.failure.cause, c.cause) << v.name << ": " << c.what << ": "
                                                << decodeCauseText(r.failure.cause);
            if (c.stream != anyStream) {
                EXPECT_EQ(r.failure.stream, c.stream) << v.name << ": " << c.what;
            }
        }
    }
}

TEST(BlockDecoder, ChunkTableOfMoreThan256SymbolsFails) {
    // 256 is the largest count that must pass and 257 the first that must fail; a chunk's code is
    // one byte, which has 256 values.
    for (uint32_t symbols : {256u, 257u}) {
        TinyCrnSpec spec = dxt1Spec(false);
        spec.chunkTableSymbols = symbols;
        TinyCrn crn = written(spec);
        EXPECT_EQ(rebuild(crn.streams).ok, symbols == 256 ? 1 : 0) << symbols;
    }
}

}  // namespace
