// Where a group's rebuilt files lie: the small ones share one mapping of large pages that
// the threads fill at once, where the budget holds its rounding, and have blocks of their
// own where it does not. Either way every file comes back whole, in order, for any thread
// count, group after group, and a group with a file that fails writes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crn/crn_layout.h"
#include "support/container_builder.h"
#include "support/decode_runs.h"

namespace {

CrnSample sample(uint32_t format, uint32_t side, uint64_t seed) {
    CrnSample made;
    EXPECT_TRUE(makeCrnSample({format, side, side, 1, 1, 256, seed}, &made));
    return made;
}

TEST(RebuiltFiles, SmallFilesOfAGroupComeBackWholeWhereverTheyLie) {
    // Small files of both formats, more than half a MiB of them together.
    std::vector<CrnSample> small;
    for (uint64_t s = 0; s < 16; s++) small.push_back(sample(s % 2 ? crnFormatDxt5 : crnFormatDxt1, 512, s + 1));
    uint64_t smallBytes = 0;
    for (const CrnSample& s : small) smallBytes += s.file.size();
    ASSERT_GT(smallBytes, 512u << 10);

    std::vector<ContainerBlock> smallBlocks, withBroken;
    Bytes smallFiles;
    for (const CrnSample& s : small) {
        smallBlocks.push_back(s.block);
        appendAll(smallFiles, s.file);
    }
    // The same files in another order, so that each lies elsewhere in its group's mapping.
    std::vector<ContainerBlock> reversed(smallBlocks.rbegin(), smallBlocks.rend());
    Bytes reversedFiles;
    for (size_t i = small.size(); i-- > 0;) appendAll(reversedFiles, small[i].file);
    withBroken = smallBlocks;
    withBroken[6] = withWrongDataCrc(withBroken[6]);
    const Bytes before = bytesOf("before");

    struct Case {
        const char* name;
        Bytes input;
        int ok;
        Bytes output;
    };
    const Case cases[] = {
        {"one group of small files", buildContainer({blockGroupFrame(smallBlocks)}), 1, smallFiles},
        {"groups of small files behind each other",
         buildContainer({blockGroupFrame(smallBlocks), blockGroupFrame(reversed), blockGroupFrame(smallBlocks)}), 1,
         [&] {
             Bytes all = smallFiles;
             appendAll(all, reversedFiles);
             appendAll(all, smallFiles);
             return all;
         }()},
        {"a file that fails among them",
         buildContainer({storedChunkFrame(before), blockGroupFrame(withBroken), blockGroupFrame(smallBlocks)}), 0,
         before},
    };
    for (const Case& c : cases) {
        for (uint32_t threads : {1u, 4u}) {
            for (uint64_t limit : {16ull << 20, 512ull << 20}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads, -m " +
                             std::to_string(limit >> 20));
                const MemoryDecode decoded = decodeInMemory(c.input, threads, limit);
                EXPECT_EQ(decoded.ok, c.ok);
                EXPECT_TRUE(decoded.output == c.output) << decoded.output.size() << " bytes, not " << c.output.size();
            }
        }
    }
}

}  // namespace
