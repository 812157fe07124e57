// The frame loop with groups rebuilt behind each other (the next group read and queued
// while the last files of one run) against the plain order, each group read, rebuilt on
// threads of its own and written before the next: the same output, status and first
// failure, for failures in either group, cut inputs, tight budgets and any thread count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/frame_loop.h"
#include "container/memory_budget.h"
#include "crn/crn_layout.h"
#include "support/container_builder.h"
#include "support/decode_runs.h"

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

    struct Case {
        std::string name;
        Bytes input;
    };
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

    for (uint64_t limit : {uint64_t(16) << 20, uint64_t(512) << 20}) {
        for (uint32_t threads : {1u, 3u, 8u}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " threads, -m " + std::to_string(limit >> 20));
                const MemoryDecode plain = decodeSequentially(c.input, threads, limit);
                const MemoryDecode overlapped = decodeInMemory(c.input, threads, limit);
                EXPECT_EQ(overlapped.ok, plain.ok);
                EXPECT_TRUE(overlapped.output == plain.output)
                    << overlapped.output.size() << " bytes, not " << plain.output.size();
                EXPECT_EQ(overlapped.failure.cause, plain.failure.cause);
                EXPECT_EQ(overlapped.failure.frame, plain.failure.frame);
                EXPECT_EQ(overlapped.failure.block, plain.failure.block);
                EXPECT_EQ(overlapped.failure.offset, plain.failure.offset);
            }
        }
    }
}
