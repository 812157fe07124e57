// The frame loop with groups rebuilt behind each other (the next groups read and queued
// while the last files of one run) against the plain order, each group read, rebuilt on
// threads of its own and written before the next: the same output, status and first
// failure, for failures in any group, cut inputs, tight budgets, many small groups, any
// thread count and a producer that pauses behind a pipe; and the groups in flight never
// take more than the group budget together.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "container/frame_loop.h"
#include "container/memory_budget.h"
#include "crn/crn_layout.h"
#include "platform/threads.h"
#include "support/container_builder.h"
#include "support/decode_runs.h"
#include "support/piped_decode.h"

namespace {

CrnSample sample(uint32_t format, uint32_t width, uint32_t height, uint64_t seed) {
    CrnSample made;
    EXPECT_TRUE(makeCrnSample({format, width, height, 2, 1, 16, seed}, &made));
    return made;
}

// A block whose rebuild fails: a byte short in its endpoint stream.
ContainerBlock broken(ContainerBlock block) {
    block.streams[1].pop_back();
    return block;
}

MemoryDecode decodeSequentially(const Bytes& input, uint32_t threads, uint64_t limit) {
    useSequentialGroupsForTesting(1);
    MemoryDecode decoded = decodeInMemory(input, threads, limit);
    useSequentialGroupsForTesting(0);
    return decoded;
}

void expectSameDecode(const MemoryDecode& decoded, const MemoryDecode& plain) {
    EXPECT_EQ(decoded.ok, plain.ok);
    EXPECT_TRUE(decoded.output == plain.output) << decoded.output.size() << " bytes, not " << plain.output.size();
    EXPECT_EQ(decoded.failure.cause, plain.failure.cause);
    EXPECT_EQ(decoded.failure.frame, plain.failure.frame);
    EXPECT_EQ(decoded.failure.block, plain.failure.block);
    EXPECT_EQ(decoded.failure.offset, plain.failure.offset);
}

struct Case {
    std::string name;
    Bytes input;
};

// Many small groups behind one with a large file, all of them in flight at once while it
// is rebuilt: whole, with a failure deep among them, with a chunk between them, and cut.
std::vector<Case> manySmallGroups(const CrnSample& big, const CrnSample& mid, const CrnSample& small,
                                  const CrnSample& other) {
    std::vector<ContainerFrame> groups = {blockGroupFrame({big.block, small.block})};
    for (int g = 0; g < 40; g++) {
        if (g % 3 == 0) groups.push_back(blockGroupFrame({small.block}));
        else if (g % 3 == 1) groups.push_back(blockGroupFrame({rawBlock(Bytes(100 + g, (uint8_t)g))}));
        else groups.push_back(blockGroupFrame({other.block, mid.block}));
    }
    const Bytes whole = buildContainer(groups);
    std::vector<Case> cases = {{"many small groups", whole},
                               {"many small groups, cut", Bytes(whole.begin(), whole.end() - 300)}};
    for (size_t at : {5u, 29u}) {
        std::vector<ContainerFrame> frames = groups;
        frames[at] = blockGroupFrame({small.block, broken(other.block)});
        cases.push_back({"group " + std::to_string(at) + " of many fails", buildContainer(frames)});
        frames[at] = storedChunkFrame(bytesOf("between"));
        cases.push_back({"a chunk at " + std::to_string(at) + " among many small groups", buildContainer(frames)});
    }
    return cases;
}

}  // namespace

TEST(GroupOverlap, DecodesAsGroupsOneAfterAnother) {
    const CrnSample big = sample(crnFormatDxt5, 128, 128, 1);
    const CrnSample mid = sample(crnFormatDxt1, 64, 128, 2);
    const CrnSample small = sample(crnFormatDxt1, 16, 16, 3);
    const CrnSample other = sample(crnFormatDxt5, 32, 16, 4);
    const ContainerFrame first = blockGroupFrame({small.block, big.block, mid.block, other.block});
    const ContainerFrame second = blockGroupFrame({mid.block, small.block, rawBlock(bytesOf("raw")), big.block});
    const ContainerFrame third = blockGroupFrame({other.block, other.block, small.block});
    const ContainerFrame raw = blockGroupFrame({rawBlock(Bytes(5000, 9))});
    const ContainerFrame chunk = storedChunkFrame(bytesOf("between"));
    // A group larger than half the smallest budget: it never shares the budget.
    const ContainerFrame large = blockGroupFrame({rawBlock(Bytes(6u << 20, 3)), big.block});

    std::vector<Case> cases = {
        {"groups back to back", buildContainer({first, second, third, raw, first})},
        {"chunks between groups", buildContainer({first, chunk, second, chunk, third})},
        {"a large group between", buildContainer({first, large, second, large})},
        {"the next group fails while the first is written",
         buildContainer({first, blockGroupFrame({small.block, broken(mid.block), big.block}), third})},
        {"the first group fails, the next is sound", buildContainer({blockGroupFrame({broken(big.block), small.block}), second})},
        {"both fail", buildContainer({blockGroupFrame({mid.block, broken(small.block)}),
                                      blockGroupFrame({broken(big.block)})})},
        {"a late small block fails after a large one", buildContainer({second, blockGroupFrame({big.block, mid.block, broken(small.block)})})},
        {"the next group's kind is invalid", buildContainer({first, blockGroupFrame({[&] {
                                                                 ContainerBlock bad = rawBlock(bytesOf("x"));
                                                                 bad.streams[0] = bytesOf("y");
                                                                 return bad;
                                                             }()})})},
        {"two containers", [&] {
             Bytes both = buildContainer({first, second});
             appendAll(both, buildContainer({third, first}));
             return both;
         }()},
    };
    // A failing group followed by one that fails while it is read: the first failure is
    // the one reported.
    const ContainerFrame failing = blockGroupFrame({broken(mid.block), small.block});
    const Bytes failingThenCut = buildContainer({failing, second});
    cases.push_back({"a failing group, then one cut short",
                     Bytes(failingThenCut.begin(), failingThenCut.end() - second.bytes.size() / 2)});
    cases.push_back({"a failing group, then one of an invalid kind", buildContainer({failing, bytesFrame([&] {
                         Bytes table;
                         for (uint32_t word : {1u, 1u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 1u}) appendU32(table, word);
                         table.push_back('a');
                         table.push_back('b');
                         return table;
                     }())})});
    // Behind a failing group, sound groups already queued are never written: when the
    // queue is full, and when a later group needs the memory of the ones queued.
    cases.push_back({"a failing group before a full queue",
                     buildContainer({failing, first, second, third, first, second, third})});
    const uint64_t smallBudget = computeMemoryBudget(3, uint64_t(16) << 20).groupBudget;
    const ContainerFrame nearlyAll = blockGroupFrame({rawBlock(Bytes((size_t)(smallBudget - blockRecordCharge), 5))});
    cases.push_back({"a failing group, a sound one, then one that needs their memory",
                     buildContainer({failing, third, nearlyAll})});
    // Cut inside and between the frames after the first group.
    const Bytes whole = buildContainer({first, second, third});
    const size_t afterFirst = buildContainer({first}, false).size();
    for (size_t cut : {afterFirst, afterFirst + 3, afterFirst + 40, afterFirst + second.bytes.size() / 2,
                       afterFirst + second.bytes.size(), whole.size() - 5, whole.size() - 1})
        cases.push_back({"cut at " + std::to_string(cut), Bytes(whole.begin(), whole.begin() + cut)});
    for (Case& c : manySmallGroups(big, mid, small, other)) cases.push_back(std::move(c));

    for (uint64_t limit : {uint64_t(16) << 20, uint64_t(512) << 20}) {
        for (uint32_t threads : {1u, 3u, 8u}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " threads, -m " + std::to_string(limit >> 20));
                const MemoryDecode plain = decodeSequentially(c.input, threads, limit);
                expectSameDecode(decodeInMemory(c.input, threads, limit), plain);
            }
        }
    }
}

TEST(GroupOverlap, GroupsFromASlowPipeDecodeAsOneAfterAnother) {
    // The producer pauses now and then, so groups are settled while the next one's bytes
    // are still arriving; raw groups larger than a step of the reading, too.
    const CrnSample big = sample(crnFormatDxt5, 128, 128, 1);
    const CrnSample mid = sample(crnFormatDxt1, 64, 128, 2);
    const CrnSample small = sample(crnFormatDxt1, 16, 16, 3);
    const CrnSample other = sample(crnFormatDxt5, 32, 16, 4);
    struct Piped {
        Case c;
        size_t maxPiece;   // bytes the producer writes at once, at most
    };
    std::vector<Piped> cases;
    for (Case& c : manySmallGroups(big, mid, small, other)) cases.push_back({std::move(c), 2000});
    const ContainerFrame large = blockGroupFrame({big.block, rawBlock(Bytes(3u << 20, 7)), small.block});
    const Bytes larges = buildContainer({large, blockGroupFrame({mid.block}), large, large});
    cases.push_back({{"groups of several steps", larges}, 300000});
    cases.push_back({{"groups of several steps, cut", Bytes(larges.begin(), larges.end() - (2u << 20))}, 300000});
    // Slow throughout: after the first groups the rebuild is held to fewer threads, and
    // let go again when the frame loop must wait for it.
    cases.push_back({{"many groups of several steps",
                      buildContainer({large, large, blockGroupFrame({mid.block}), large, large, large, large, large})},
                     300000});
    signal(SIGPIPE, SIG_IGN);   // a decode that fails stops reading before the producer ends
    uint32_t seed = 0;
    for (uint64_t limit : {uint64_t(16) << 20, uint64_t(512) << 20}) {
        for (const Piped& piped : cases) {
            SCOPED_TRACE(piped.c.name + ", -m " + std::to_string(limit >> 20));
            expectSameDecode(decodeThroughPipe(piped.c.input, 3, limit, ++seed, piped.maxPiece, 500),
                             decodeSequentially(piped.c.input, 3, limit));
        }
    }
}

TEST(GroupOverlap, AsManyGroupsInFlightAsTheBudgetHolds) {
    // With no rebuilding thread able to start, no CRN group is done until the frame loop
    // rebuilds it itself, when it must settle it: the groups pile up behind each other as
    // far as the budget lets them, however many there are.
    const uint64_t mib = 1 << 20;
    const CrnSample small = sample(crnFormatDxt1, 16, 16, 6);
    const uint64_t tightBudget = computeMemoryBudget(3, 16 * mib).groupBudget;
    std::vector<ContainerFrame> halves, tiny, specks;
    for (uint64_t g = 0; g < 10; g++) {
        // A fifth to a half of the budget: only a few fit beside each other.
        const uint64_t size = tightBudget / (2 + g % 4) - 2 * blockRecordCharge - 4096;
        halves.push_back(blockGroupFrame({rawBlock(Bytes((size_t)size, (uint8_t)g)), small.block}));
    }
    for (int g = 0; g < 40; g++) tiny.push_back(blockGroupFrame({small.block, rawBlock(bytesOf("t"))}));
    // Raw groups are written at once, unless a CRN group before them waits.
    specks.push_back(blockGroupFrame({small.block}));
    for (int g = 0; g < 3000; g++) specks.push_back(blockGroupFrame({rawBlock(Bytes(1, (uint8_t)g))}));
    struct Case {
        const char* name;
        std::vector<ContainerFrame> frames;
        uint64_t limit;
        uint32_t inFlight;   // the most groups at once, when known
    };
    const Case cases[] = {
        {"groups of a fifth to a half of the budget", halves, 16 * mib, 0},
        {"40 small groups", tiny, 512 * mib, 40},
        {"3000 one-byte groups behind a CRN group", specks, 16 * mib, 0},
    };
    for (const Case& c : cases) {
        for (uint32_t threads : {1u, 3u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            const Bytes input = buildContainer(c.frames);
            setThreadStartLimitForTesting(0);
            GroupQueuePeak peak = {};
            recordGroupQueuePeakForTesting(&peak);
            const MemoryDecode overlapped = decodeInMemory(input, threads, c.limit);
            recordGroupQueuePeakForTesting(nullptr);
            const MemoryDecode plain = decodeSequentially(input, threads, c.limit);
            setThreadStartLimitForTesting(-1);
            EXPECT_EQ(overlapped.ok, 1);
            EXPECT_TRUE(overlapped.output == plain.output);
            EXPECT_LE(peak.charge, computeMemoryBudget(threads, c.limit).groupBudget);
            EXPECT_GT(peak.groups, 1u);
            if (c.inFlight) {
                EXPECT_EQ(peak.groups, c.inFlight);
            }
        }
    }
}

TEST(GroupOverlap, BlocksOfReleasedGroupsServeLaterGroupsAsFreshOnesWould) {
    // At -m 16 no two of these groups fit the budget together, so each is settled before the
    // next is rebuilt, and its stream buffer and rebuilt files are handed to the next: a
    // file is rebuilt into a block that held a larger file or raw bytes, a group is read
    // into the buffer of one before it, and groups fail with such blocks in them.
    const uint64_t mib = 1 << 20;
    const CrnSample large = sample(crnFormatDxt5, 512, 512, 7);
    const CrnSample smaller = sample(crnFormatDxt5, 512, 384, 8);
    // Blocks of files this small are kept here as those of large files are.
    const uint64_t smallest = 16 << 10;
    ASSERT_GE(smaller.file.size(), smallest);
    ASSERT_GT(large.file.size(), smaller.file.size());
    // Sized by the larger budget of one thread; the most the groups take is 70% of it.
    const uint64_t budget = computeMemoryBudget(1, 16 * mib).groupBudget;
    auto padding = [&](int percent, uint8_t seed) {
        return rawBlock(patternBytes((size_t)(budget * percent / 100), seed));
    };
    const ContainerFrame largeGroup = blockGroupFrame({large.block, padding(60, 1)});
    const ContainerFrame smallerGroup = blockGroupFrame({padding(55, 2), smaller.block});
    const ContainerFrame rawGroup = blockGroupFrame({padding(70, 3)});
    const ContainerFrame bothGroup = blockGroupFrame({smaller.block, padding(50, 4), large.block});
    const ContainerFrame brokenGroup = blockGroupFrame({padding(58, 5), broken(smaller.block)});
    ContainerBlock badKind = padding(45, 6);
    badKind.streams[3] = bytesOf("stray");
    const Bytes cutAfterLarge = buildContainer({largeGroup, smallerGroup}, false);

    struct Reuse {
        Case c;
        bool sound;          // decodes whole
        uint32_t reused[2];  // the least blocks taken again, at -m 16 and -m 512
    };
    // Before a stored chunk every group is settled, whatever the budget.
    const ContainerFrame chunk = storedChunkFrame(bytesOf("c"));
    const ContainerFrame largeBeside = blockGroupFrame({large.block, padding(30, 11)});
    const ContainerFrame smallerBeside = blockGroupFrame({padding(25, 12), smaller.block});
    const Reuse cases[] = {
        {{"a smaller file into the block of a larger one", buildContainer({largeGroup, smallerGroup, bothGroup})},
         true, {3, 0}},
        {{"files into blocks that held raw bytes",
          buildContainer({blockGroupFrame({padding(5, 9)}), blockGroupFrame({padding(8, 10)}), bothGroup, rawGroup,
                          largeGroup})},
         true, {3, 0}},
        {{"chunks between", buildContainer({largeBeside, chunk, smallerBeside, chunk, smallerBeside})}, true, {4, 4}},
        {{"a failing rebuild in reused blocks", buildContainer({largeGroup, brokenGroup, smallerGroup})}, false, {2, 0}},
        {{"a failing rebuild, then reuse is never reached", buildContainer({brokenGroup, largeGroup})}, false, {0, 0}},
        {{"a block of the wrong kind read into a reused buffer",
          buildContainer({largeGroup, blockGroupFrame({smaller.block, badKind}), smallerGroup})},
         false, {1, 0}},
        {{"cut short inside a reused buffer", Bytes(cutAfterLarge.begin(), cutAfterLarge.end() - 1000)}, false, {1, 0}},
    };
    signal(SIGPIPE, SIG_IGN);   // a decode that fails stops reading before the producer ends
    keepBlocksOfAtLeastForTesting(smallest);
    struct Setting {
        uint64_t limit;
        uint32_t threads;
    };
    const Setting settings[] = {{16 * mib, 1}, {16 * mib, 3}, {512 * mib, 3}};
    for (const Reuse& reuse : cases) {
        const Case& c = reuse.c;
        for (const Setting& setting : settings) {
            // With the room of -m 512, groups are kept only where a chunk settles them.
            if (setting.limit > 16 * mib && !reuse.reused[1]) continue;
            SCOPED_TRACE(c.name + ", " + std::to_string(setting.threads) + " threads, -m " +
                         std::to_string(setting.limit >> 20));
            const MemoryDecode plain = decodeSequentially(c.input, setting.threads, setting.limit);
            EXPECT_EQ(plain.ok, reuse.sound ? 1 : 0);
            GroupQueuePeak peak = {};
            recordGroupQueuePeakForTesting(&peak);
            expectSameDecode(decodeInMemory(c.input, setting.threads, setting.limit), plain);
            recordGroupQueuePeakForTesting(nullptr);
            EXPECT_LE(peak.charge, computeMemoryBudget(setting.threads, setting.limit).groupBudget);
            EXPECT_GE(peak.reusedBlocks, reuse.reused[setting.limit == 16 * mib ? 0 : 1]);
        }
        SCOPED_TRACE(c.name + ", through a pipe at -m 16");
        expectSameDecode(decodeThroughPipe(c.input, 3, 16 * mib, 11), decodeSequentially(c.input, 3, 16 * mib));
    }
    keepBlocksOfAtLeastForTesting(0);
}

TEST(GroupOverlap, GroupsWrittenAtAnEndMarkerKeepTheirMemoryFromTheReadAhead) {
    // A program leaves the memory of the groups written at an end marker to its exit, unless
    // another container stream follows; until that is known they still hold it, so the
    // read-ahead must not be lent it for the next stream's bytes. The second stream is cut
    // short, so the run fails and frees everything, as the leak checker wants.
    const uint64_t mib = 1 << 20;
    const CrnSample file = sample(crnFormatDxt1, 64, 64, 21);
    for (uint32_t threads : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const uint64_t budget = computeMemoryBudget(threads, 16 * mib).groupBudget;
        const ContainerFrame full =
            blockGroupFrame({file.block, rawBlock(patternBytes((size_t)(budget * 80 / 100), 31))});
        Bytes input = buildContainer({full});
        const Bytes second = buildContainer({full}, false);
        input.insert(input.end(), second.begin(), second.end() - 1000);
        leaveMemoryToExit(1);
        GroupQueuePeak peak = {};
        recordGroupQueuePeakForTesting(&peak);
        const MemoryDecode piped = decodeThroughPipe(input, threads, 16 * mib, 5);
        recordGroupQueuePeakForTesting(nullptr);
        leaveMemoryToExit(0);
        EXPECT_EQ(piped.ok, 0);
        EXPECT_EQ(piped.failure.cause, decodeCauseInputEnds);
        EXPECT_LE(peak.held, budget);
        EXPECT_GT(peak.held, budget / 2);
    }
}
