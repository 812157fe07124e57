// A large file's levels coded in parts, apart or in place, on one thread or several: the
// same bytes and the same failure record as the level coder alone, for palettes with
// repeated values (parts walked before they are coded) and without (starts guessed from
// values), damaged streams, and starts made wrong on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "container/rebuild_pool.h"
#include "crn/crn_header.h"
#include "rebuild/block_decoder.h"
#include "rebuild/block_model.h"
#include "rebuild/level_parts.h"
#include "rebuild/palette_sharing.h"
#include "support/decode_runs.h"

namespace {

struct PartsShape {
    CrnSampleShape shape;
    uint32_t duplicatePercent;
};

// DXT5 with and without repeated palette values, widths that are no multiple of 8 blocks,
// cube faces, several levels, palettes whose restores are shared; and a DXT1 file, whose
// levels are never offered.
const std::vector<CrnSample>& samples() {
    static const std::vector<CrnSample> made = [] {
        const PartsShape shapes[] = {
            {{crnFormatDxt5, 200, 120, 4, 1, 300, 21}, 10},
            {{crnFormatDxt5, 200, 120, 4, 1, 300, 22}, 0},
            {{crnFormatDxt5, 72, 40, 3, 6, 120, 23}, 15},
            {{crnFormatDxt5, 36, 100, 6, 1, 64, 24}, 0},
            {{crnFormatDxt5, 8, 8, 4, 6, 16, 25}, 30},
            // Palettes large enough that their restores are offered too.
            {{crnFormatDxt5, 128, 128, 2, 1, 1100, 27}, 10},
            {{crnFormatDxt1, 120, 72, 3, 1, 200, 26}, 10},
        };
        std::vector<CrnSample> out;
        for (const PartsShape& parts : shapes) {
            SynthParams params;
            crnSampleParams(parts.shape, &params);
            params.duplicatePercent = parts.duplicatePercent;
            CrnSample sample;
            EXPECT_TRUE(makeCrnSampleWith(params, &sample));
            out.push_back(sample);
        }
        return out;
    }();
    return made;
}

struct Damage {
    const char* name;
    void (*apply)(ContainerBlock* block);
};

// Stream 1 of DXT5: color endpoints, four bytes a block.
void copyEndpoints(ContainerBlock* block, size_t from, size_t to) {
    Bytes& endpoints = block->streams[streamEndpoints];
    for (int i = 0; i < 4; i++) endpoints[4 * to + i] = endpoints[4 * from + i];
}

const Damage damages[] = {
    {"none", [](ContainerBlock*) {}},
    // Values that contradict the reuse codes written for them.
    {"endpoints of a block copied onto the next",
     [](ContainerBlock* b) {
         size_t blocks = b->streams[streamEndpoints].size() / 4;
         copyEndpoints(b, blocks / 3, blocks / 3 + 1);
     }},
    {"endpoints of the first block copied far on",
     [](ContainerBlock* b) { copyEndpoints(b, 0, b->streams[streamEndpoints].size() / 4 / 2); }},
    {"ordinal stream cut", [](ContainerBlock* b) { b->streams[streamOrdinals].pop_back(); }},
    {"ordinal stream byte changed",
     [](ContainerBlock* b) {
         Bytes& ordinals = b->streams[streamOrdinals];
         ordinals[ordinals.size() * 2 / 3] ^= 0x03;
     }},
    {"ordinal stream cut short",
     [](ContainerBlock* b) { b->streams[streamOrdinals].resize(b->streams[streamOrdinals].size() / 2); }},
    {"stored stream cut", [](ContainerBlock* b) { b->streams[streamStored].pop_back(); }},
    // Parts are offered once the palettes are restored, and the encoding of the first
    // fails: they are passed over.
    {"first palette's table bits zero",
     [](ContainerBlock* b) {
         Bytes& stored = b->streams[streamStored];
         CrnLayout layout;
         ASSERT_TRUE(validateCrnHeader(&layout, stored.data(), stored.size()));
         stored[layout.headerSize + layout.tablesSize] = 0;
     }},
    {"last color selector cut", [](ContainerBlock* b) { b->streams[streamColorSelectors].pop_back(); }},
};

struct Rebuilt {
    int ok;
    Bytes output;
    DecodeFailure failure;
};

Rebuilt rebuild(const ContainerBlock& from, const PaletteSharing* sharing) {
    ContainerBlock block = from;
    StreamSet streams;
    for (int i = 0; i < streamsPerBlock; i++)
        streams.streams[i] = ByteCursor{block.streams[i].empty() ? zeroArea : block.streams[i].data(),
                                        block.streams[i].size(), 0, 0};
    CrnLayout layout;
    EXPECT_TRUE(validateCrnHeader(&layout, streams.streams[streamStored].data, streams.streams[streamStored].size));
    DecodeScratch scratch = {};
    Rebuilt out = {0, {}, noDecodeFailure()};
    GrowBuffer output = {};
    out.ok = decodeBlockSharing(&scratch, &layout, &streams, &output, sharing, &out.failure);
    out.output.assign(output.data, output.data + output.size);
    freeGrowBuffer(&output);
    releaseDecodeScratch(&scratch);
    return out;
}

// Lends `helpers` threads to every run offered, each with scratch of its own, and counts
// what the runs did. Restores stay with the file's own thread.
struct PartSharing {
    int testMode = 0;
    uint32_t helpers = 0;
    std::vector<std::thread> threads;
    std::vector<uint8_t*> scratch;
    uint32_t partBlocks = 1;
    uint32_t runs = 0, parts = 0, codedAgain = 0, serialLevels = 0, takenOver = 0;

    static void offer(void*, PaletteRestoreOffer*) {}
    static int takeFront(void*, PaletteRestoreOffer* offer) {
        return offer->front < offer->back ? (int)offer->front++ : -1;
    }
    static void settle(void*, PaletteRestoreOffer*) {}
    static void offerParts(void* context, LevelPartsRun* run) {
        PartSharing* self = static_cast<PartSharing*>(context);
        run->testMode = self->testMode;
        self->runs++;
        for (uint32_t i = 0; i < self->helpers; i++) {
            uint8_t* bytes = static_cast<uint8_t*>(malloc(levelPartScratchMinimum));
            ASSERT_NE(bytes, nullptr);
            self->scratch.push_back(bytes);
            self->threads.emplace_back([run, bytes] { codeLevelParts(run, bytes, levelPartScratchMinimum); });
        }
    }
    static void settleParts(void* context, LevelPartsRun* run) {
        PartSharing* self = static_cast<PartSharing*>(context);
        for (std::thread& thread : self->threads) thread.join();
        self->threads.clear();
        for (uint8_t* bytes : self->scratch) free(bytes);
        self->scratch.clear();
        self->parts += run->partCount;
        self->codedAgain += run->codedAgain;
        self->serialLevels += run->layout->levelCount - run->serialFrom;
        self->takenOver += run->takenOver.load(std::memory_order_relaxed);
    }
    // Every file offered, in parts of about partBlocks blocks (1: two rows).
    PaletteSharing sharing() {
        return PaletteSharing{this, offer, takeFront, settle, offerParts, settleParts, 0, partBlocks};
    }
};

void expectSameRebuild(const Rebuilt& got, const Rebuilt& expected) {
    EXPECT_EQ(got.ok, expected.ok);
    EXPECT_EQ(got.output, expected.output);
    EXPECT_EQ(got.failure.cause, expected.failure.cause);
    EXPECT_EQ(got.failure.stream, expected.failure.stream);
}

TEST(LevelParts, PartsWriteWhatTheLevelCoderWritesAlone) {
    struct Mode {
        const char* name;
        int testMode;
        uint32_t helpers;
        uint32_t partBlocks;   // 80: the last levels of the multi-level files coded after the parts
    };
    const Mode modes[] = {{"in place, one thread", 0, 0, 1},
                          {"apart, one thread", 1, 0, 1},
                          {"apart from wrong starts, one thread", 2, 0, 1},
                          {"three helpers", 0, 3, 1},
                          {"three helpers, apart", 1, 3, 1},
                          {"two helpers, apart from wrong starts", 2, 2, 1},
                          {"three helpers, small levels after the parts", 0, 3, 80},
                          {"two helpers, apart from wrong starts, small levels after", 2, 2, 80}};
    uint32_t takenOverByHelpers = 0;
    for (size_t f = 0; f < samples().size(); f++) {
        for (const Damage& damage : damages) {
            ContainerBlock block = samples()[f].block;
            damage.apply(&block);
            const Rebuilt expected = rebuild(block, nullptr);
            if (damage.apply == damages[0].apply) {
                EXPECT_EQ(expected.ok, 1);
                EXPECT_EQ(expected.output, samples()[f].file);
            }
            for (const Mode& mode : modes) {
                SCOPED_TRACE("file " + std::to_string(f) + ", " + damage.name + ", " + mode.name);
                PartSharing parts;
                parts.testMode = mode.testMode;
                parts.helpers = mode.helpers;
                parts.partBlocks = mode.partBlocks;
                const PaletteSharing sharing = parts.sharing();
                expectSameRebuild(rebuild(block, &sharing), expected);
                // Alone, a thread has no one's part to take over; with helpers, whoever
                // has a turn follows and places the parts ready after it.
                if (mode.helpers == 0) {
                    EXPECT_EQ(parts.takenOver, 0u);
                }
                takenOverByHelpers += parts.takenOver;
                // The sound DXT5 files are coded in parts; where starts were made wrong,
                // every part after a level's first one is coded again.
                if (damage.apply == damages[0].apply && f != samples().size() - 1) {
                    EXPECT_EQ(parts.runs, 1u);
                    EXPECT_GT(parts.parts, mode.partBlocks == 1 ? 4u : 2u);
                    if (mode.testMode == 2) EXPECT_GT(parts.codedAgain, 0u);
                    else EXPECT_EQ(parts.codedAgain, 0u);
                    // Levels that with those after them have fewer blocks than half a part
                    // follow the parts: the first file's last one of 8x4 blocks.
                    if (mode.partBlocks == 1) {
                        EXPECT_EQ(parts.serialLevels, 0u);
                    } else if (f == 0) {
                        EXPECT_EQ(parts.serialLevels, 1u);
                    }
                }
            }
        }
    }
    EXPECT_GT(takenOverByHelpers, 0u);
}

// Bytes changed at random in the block values and stream 7: whatever they make of the
// reuse codes, the lookups and the ordinals, the parts come out as the coder alone.
TEST(LevelParts, RandomDamageRebuildsAsTheLevelCoderAlone) {
    const int streams[] = {streamChunkBytesOrAlpha, streamEndpoints, streamColorSelectors, streamOrdinals};
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 120; round++) {
        const size_t f = next() % (samples().size() - 1);   // the DXT5 files
        ContainerBlock block = samples()[f].block;
        for (int change = 0, changes = 1 + (int)(next() % 3); change < changes; change++) {
            // Mostly stream 7, which the palettes do not read, so that the levels are reached.
            Bytes& stream = block.streams[next() % 4 ? streamOrdinals : streams[next() % 4]];
            if (!stream.empty()) stream[next() % stream.size()] ^= (uint8_t)(1 + next() % 255);
        }
        SCOPED_TRACE("round " + std::to_string(round) + ", file " + std::to_string(f));
        const Rebuilt expected = rebuild(block, nullptr);
        PartSharing parts;
        parts.testMode = round % 2 ? 1 : 2;
        parts.helpers = 2;
        parts.partBlocks = round % 3 ? 1 : 80;   // now and then small levels after the parts
        const PaletteSharing sharing = parts.sharing();
        expectSameRebuild(rebuild(block, &sharing), expected);
    }
}

// The pool lends its idle threads to every DXT5 file of a group, split into parts of two
// rows: each file as it was made, never more rebuilding at once than allowed. Which thread
// takes what is up to timing, so a few rounds may pass before another thread codes parts.
TEST(LevelParts, ThePoolLendsIdleThreadsToLevelParts) {
    for (uint32_t threads : {2u, 6u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        uint32_t helped = 0;
        for (int round = 0; round < 20 && helped == 0; round++) {
            std::vector<ContainerBlock> blocks;
            std::vector<BlockJob> jobs;
            for (const CrnSample& sample : samples()) blocks.push_back(sample.block);
            for (ContainerBlock& block : blocks) {
                BlockJob job = {};
                for (int i = 0; i < streamsPerBlock; i++)
                    job.streams.streams[i] = ByteCursor{block.streams[i].empty() ? zeroArea : block.streams[i].data(),
                                                        block.streams[i].size(), 0, 0};
                const ByteCursor* stored = &job.streams.streams[streamStored];
                job.rebuild = validateCrnHeader(&job.layout, stored->data, stored->size);
                ASSERT_TRUE(job.rebuild);
                jobs.push_back(job);
            }
            RebuildPool* pool = createRebuildPool(threads);
            ASSERT_NE(pool, nullptr);
            setLevelPartsForTesting(pool, 0, 1);
            GroupRebuild rebuild;
            ASSERT_TRUE(submitGroupRebuild(pool, &rebuild, jobs.data(), (uint32_t)jobs.size()));
            // As at the end of an input every other round: idle threads must keep their
            // workspaces while parts may still be offered.
            if (round % 2) releaseIdleWorkspaces(pool);
            EXPECT_EQ(finishGroupRebuild(pool, &rebuild), 1);
            for (size_t i = 0; i < jobs.size(); i++) {
                const Bytes& file = samples()[i].file;
                ASSERT_EQ(jobs[i].output.size, file.size()) << "block " << i;
                EXPECT_TRUE(std::equal(file.begin(), file.end(), jobs[i].output.data)) << "block " << i;
                freeGrowBuffer(&jobs[i].output);
            }
            helped = helpedLevelPartsForTesting(pool);
            EXPECT_LE(peakRebuildingForTesting(pool), threads);
            destroyRebuildPool(pool);
        }
        EXPECT_GT(helped, 0u);
    }
}

}  // namespace
