// Peak resident memory of unqvtx on groups that fill the memory budget: raw blocks, many
// CRN blocks of both formats and stored chunks, one group after another, two at a time and
// many small ones behind a large one, at -m 16, -m 64 and the default limit. The peak must stay within the limit plus
// what the program itself takes on a trivial input. A group whose size table does not fit is refused before any
// of its data is read, and a run whose address space runs out anywhere ends cleanly.
// Resident and address-space sizes mean nothing under the sanitizers: skipped there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bits/byte_cursor.h"
#include "container/container_format.h"
#include "container/memory_budget.h"
#include "crn/crn_layout.h"
#include "support/container_builder.h"
#include "support/decode_runs.h"
#include "support/program_run.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MEMORY_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define MEMORY_TEST_SANITIZED 1
#endif
#endif

#ifdef MEMORY_TEST_SANITIZED
TEST(Memory, PeakStaysWithinTheLimit) {
    GTEST_SKIP() << "resident memory is not meaningful under the sanitizers";
}
#else
namespace {

const std::string unqvtx = UNQVTX_PATH;

// The input is written into a pipe while the program reads it, from pieces that may repeat,
// so that inputs of hundreds of megabytes need no file and no copy.
struct Piece {
    const uint8_t* data;
    size_t size;
};

ChildRun runFed(const std::vector<std::string>& args, const std::vector<Piece>& pieces) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {-1, 0, false, 0};
    std::thread writer;
    // The input is fed only once the program runs, so even a trivial run is measured.
    auto feed = [&] {
        writer = std::thread([&] {
            for (const Piece& piece : pieces) {
                size_t done = 0;
                while (done < piece.size) {
                    ssize_t n = write(fds[1], piece.data + done, piece.size - done);
                    if (n <= 0) break;
                    done += (size_t)n;
                }
                if (done < piece.size) break;
            }
            close(fds[1]);
        });
    };
    int outFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ChildRun run = runChild(unqvtx, args, fds[0], outFd, 300, feed);
    close(fds[0]);
    close(outFd);
    writer.join();
    return run;
}

Bytes u32Bytes(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t v : values) appendU32(out, v);
    return out;
}

// Everything the pieces point at lives here until the run ends.
struct Feed {
    std::vector<Bytes> owned;
    std::vector<Piece> pieces;
    // Moving a Bytes keeps its heap block, so earlier pieces stay valid.
    void addOwned(Bytes bytes) {
        owned.push_back(std::move(bytes));
        pieces.push_back({owned.back().data(), owned.back().size()});
    }
};

const Bytes& pattern() {
    static const Bytes bytes = [] {
        Bytes b(1 << 20);
        for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)(i * 31 + (i >> 13));
        return b;
    }();
    return bytes;
}

// One raw block of `size` bytes as one group.
void addRawGroup(Feed* feed, uint64_t size) {
    Bytes head = u32Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, (uint32_t)size});
    feed->addOwned(head);
    for (uint64_t done = 0; done < size;) {
        size_t piece = (size_t)std::min<uint64_t>(size - done, pattern().size());
        feed->pieces.push_back({pattern().data(), piece});
        done += piece;
    }
}

void addStoredChunks(Feed* feed, int count) {
    for (int i = 0; i < count; i++) {
        feed->addOwned(u32Bytes({0, (uint32_t)pattern().size()}));
        feed->pieces.push_back({pattern().data(), pattern().size()});
    }
}

// `count` copies of each sample's block, alternating, as one group.
void addCrnGroup(Feed* feed, const std::vector<const CrnSample*>& samples, uint32_t count) {
    Bytes table = u32Bytes({count});
    for (uint32_t b = 0; b < count; b++)
        for (int k = 0; k < streamsPerBlock; k++)
            appendU32(table, (uint32_t)samples[b % samples.size()]->block.streams[k].size());
    feed->addOwned(table);
    for (int k = 0; k < streamsPerBlock; k++)
        for (uint32_t b = 0; b < count; b++) {
            const Bytes& stream = samples[b % samples.size()]->block.streams[k];
            feed->pieces.push_back({stream.data(), stream.size()});
        }
}

long trivialRunKb() {
    Feed feed;
    feed.addOwned(buildContainer({}));
    ChildRun run = runFed({}, feed.pieces);
    EXPECT_EQ(run.status, 0);
    return run.peakRssKb;
}

}  // namespace

TEST(Memory, PeakStaysWithinTheLimit) {
    const long baseKb = trivialRunKb();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        uint32_t threads;
        uint64_t limit;
        CrnSampleShape shapes[2];
    };
    const uint64_t mib = 1 << 20;
    const uint32_t processors = (uint32_t)std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    const Case cases[] = {
        {"-m 16", {"-t", "8", "-m", "16"}, 8, 16 * mib,
         {{crnFormatDxt1, 256, 256, 9, 1, 64, 1}, {crnFormatDxt5, 128, 256, 1, 1, 64, 2}}},
        {"-m 64", {"-t", "8", "-m", "64"}, 8, 64 * mib,
         {{crnFormatDxt1, 512, 512, 10, 1, 64, 3}, {crnFormatDxt5, 256, 256, 9, 6, 64, 4}}},
        {"default", {}, std::min(processors, 256u), 512 * mib,
         {{crnFormatDxt1, 1024, 1024, 1, 1, 64, 5}, {crnFormatDxt5, 1024, 512, 11, 1, 64, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MemoryBudget budget = computeMemoryBudget(c.threads, c.limit);
        CrnSample samples[2];
        for (int s = 0; s < 2; s++) ASSERT_TRUE(makeCrnSample(c.shapes[s], &samples[s]));

        // The charges: the block record, the streams, the file and (DXT1) 4 bytes per block.
        uint64_t pairCharge = 0;
        for (const CrnSample& sample : samples) {
            pairCharge += blockRecordCharge + sample.file.size();
            for (const Bytes& stream : sample.block.streams) pairCharge += stream.size();
        }
        uint64_t dxt1Blocks = 0;
        for (uint32_t level = 0; level < c.shapes[0].levelCount; level++) {
            CrnLayout layout = {};
            layout.width = c.shapes[0].width;
            layout.height = c.shapes[0].height;
            layout.faceCount = c.shapes[0].faceCount;
            dxt1Blocks += levelGeometry(&layout, level).blockCount;
        }
        pairCharge += 4 * dxt1Blocks;
        const uint32_t pairs = (uint32_t)std::min<uint64_t>(budget.groupBudget * 97 / 100 / pairCharge, 4096);
        ASSERT_GT(pairs, 4u);

        // Raw groups and CRN groups apart, so that each peak shows; stored chunks in all.
        // A small group before a full one: the full one's bytes are read ahead from the
        // pipe while the small one is written.
        // Groups of less than half the budget: two are held at once, one being written
        // while the next is rebuilt.
        // Many small groups behind a CRN group: as many in flight as the budget holds.
        // A full raw group after a CRN group: the blocks kept from the CRN group give way.
        // A second container stream: the groups written at the first end marker go before
        // its group is read, though at the input's end they would be left to the exit.
        const char* kinds[] = {"raw groups", "CRN groups", "small raw group, then full", "CRN groups two at a time",
                               "CRN group, then many small ones", "CRN group, then a full raw one",
                               "two streams of a full CRN group"};
        for (int kind = 0; kind < 7; kind++) {
            const bool crn = kind == 1;
            Feed feed;
            feed.addOwned(buildContainer({}, false));
            addStoredChunks(&feed, 3);
            if (crn) {
                addCrnGroup(&feed, {&samples[0], &samples[1]}, 2 * pairs);
                addCrnGroup(&feed, {&samples[1]}, pairs);
            } else if (kind == 3) {
                for (int g = 0; g < 5; g++) addCrnGroup(&feed, {&samples[g % 2], &samples[1 - g % 2]}, pairs * 45 / 97 * 2);
            } else if (kind == 4) {
                addCrnGroup(&feed, {&samples[0], &samples[1]}, pairs);
                for (int g = 0; g < 300; g++) {
                    if (g % 2) addRawGroup(&feed, budget.groupBudget / 150);
                    else addCrnGroup(&feed, {&samples[1]}, 1);
                }
            } else if (kind == 5) {
                addCrnGroup(&feed, {&samples[0], &samples[1]}, 2 * pairs);
                addRawGroup(&feed, budget.groupBudget - blockRecordCharge);
            } else if (kind == 6) {
                addCrnGroup(&feed, {&samples[0], &samples[1]}, 2 * pairs);
                feed.addOwned(u32Bytes({endMarkerCount}));
                feed.addOwned(buildContainer({}, false));
                addCrnGroup(&feed, {&samples[1], &samples[0]}, 2 * pairs);
            } else if (kind == 0) {
                addRawGroup(&feed, budget.groupBudget - blockRecordCharge);
                addRawGroup(&feed, budget.groupBudget / 2);
            } else {
                addRawGroup(&feed, budget.groupBudget / 4);
                addRawGroup(&feed, budget.groupBudget - blockRecordCharge);
            }
            addStoredChunks(&feed, 1);
            feed.addOwned(u32Bytes({endMarkerCount}));

            const ChildRun run = runFed(c.args, feed.pieces);
            EXPECT_EQ(run.signal, 0);
            EXPECT_EQ(run.status, 0);
            // The program itself (code, libraries, stacks) is what a trivial run takes; the
            // thread and fixed reserves inside the limit cover the workspaces and the chunk
            // buffer, so 1 MiB is left for the allocator's own keeping.
            const long limitKb = (long)(c.limit >> 10);
            printf("%-8s limit %ld KiB, group budget %llu KiB, %s: peak %ld KiB (program alone %ld KiB)\n",
                   c.name, limitKb, (unsigned long long)(budget.groupBudget >> 10),
                   kinds[kind], run.peakRssKb, baseKb);
            EXPECT_LE(run.peakRssKb, limitKb + baseKb + 1024);
        }
    }
}

TEST(Memory, OversizedGroupIsRefusedBeforeItsDataIsRead) {
    const long baseKb = trivialRunKb();
    const MemoryBudget budget = computeMemoryBudget(2, 16u << 20);
    struct Case {
        const char* name;
        Bytes head;
    };
    // Sizes that claim more than the room left, then the input ends: nothing to wait for.
    const Case cases[] = {
        {"one stream over the room",
         u32Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, (uint32_t)(budget.groupBudget - blockRecordCharge + 1)})},
        {"sizes that add up over the room",
         u32Bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, (uint32_t)(budget.groupBudget / 2),
                   0, 0, 0, 0, 0, 0, 0, 0, (uint32_t)(budget.groupBudget / 2)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feed feed;
        feed.addOwned(buildContainer({}, false));
        feed.addOwned(c.head);
        const ChildRun run = runFed({"-t", "2", "-m", "16"}, feed.pieces);
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.status, 1);
        printf("refused, %s: peak %ld KiB (program alone %ld KiB)\n", c.name, run.peakRssKb, baseKb);
        EXPECT_LE(run.peakRssKb, baseKb + 512);
    }
}

namespace {

// Runs unqvtx with its address space limited to `kib`, input and output in files.
ChildRun runWithAddressSpace(long kib, const std::vector<std::string>& args, const Bytes& input,
                             Bytes* output) {
    std::string dir = makeTempDir();
    const std::string in = dir + "/in", out = dir + "/out";
    writeFileBytes(in, input);
    std::vector<std::string> shellArgs = {"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
                                          unqvtx};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    shellArgs.push_back(in);
    shellArgs.push_back(out);
    int inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ChildRun run = runChild("/bin/sh", shellArgs, inFd, inFd);
    close(inFd);
    *output = readFileBytes(out);
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir.c_str());
    return run;
}

}  // namespace

// When the address space runs out, wherever that happens (the group buffer, a thread's
// stack, a workspace, an output buffer), the run ends with status 1 after the frames before
// the group, or succeeds exactly when the threads that could start had room to work.
TEST(Memory, AddressSpaceRunningOut) {
    const Bytes first = bytesOf("first");
    {
        SCOPED_TRACE("a group larger than the address space");
        const Bytes input = buildContainer({storedChunkFrame(first),
                                            blockGroupFrame({rawBlock(Bytes(40u << 20, 7))})});
        Bytes output;
        const ChildRun run = runWithAddressSpace(30 * 1024, {"-m", "64"}, input, &output);
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(output, first);
    }

    // Below what the program needs to be loaded at all, nothing it does is tested.
    const Bytes trivial = buildContainer({storedChunkFrame(first)});
    long loadable = 0;
    for (long kib = 2048; kib <= 16384 && !loadable; kib += 512) {
        Bytes output;
        const ChildRun run = runWithAddressSpace(kib, {}, trivial, &output);
        if (run.status == 0 && output == first) loadable = kib;
    }
    ASSERT_NE(loadable, 0);

    std::vector<ContainerBlock> blocks;
    Bytes expected = first;
    for (uint32_t b = 0; b < 8; b++) {
        CrnSample sample;
        const CrnSampleShape shape = {b % 2 ? (uint32_t)crnFormatDxt5 : (uint32_t)crnFormatDxt1,
                                      128, 64, 3, 1, 32, 40 + b};
        ASSERT_TRUE(makeCrnSample(shape, &sample));
        blocks.push_back(sample.block);
        appendAll(expected, sample.file);
    }
    const Bytes input = buildContainer({storedChunkFrame(first), blockGroupFrame(blocks)});
    // Seven more threads' stacks take 56 MiB: up to 64 MiB, some of them cannot start.
    int succeeded = 0, failed = 0;
    for (long kib = loadable; kib <= 64 * 1024; kib += 1024) {
        SCOPED_TRACE("address space KiB " + std::to_string(kib));
        Bytes output;
        const ChildRun run = runWithAddressSpace(kib, {"-t", "8", "-m", "64"}, input, &output);
        ASSERT_EQ(run.signal, 0);
        ASSERT_TRUE(run.status == 0 || run.status == 1) << run.status;
        if (run.status == 0) {
            EXPECT_TRUE(output == expected);
            succeeded++;
        } else {
            EXPECT_TRUE(output.empty() || output == first);
            failed++;
        }
    }
    printf("address space from %ld KiB to 64 MiB: %d runs rebuilt the group, %d failed cleanly\n",
           loadable, succeeded, failed);
    EXPECT_GT(succeeded, 0);
}
#endif
