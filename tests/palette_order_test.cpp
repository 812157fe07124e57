// The fast palette order recovery against the straightforward one (a full distance pass
// and the plain selection at every placement): identical distances, identical placements
// and identical failures for palettes of every kind, with duplicates, ties and any ranks,
// and with the origins of the placed entries where the recovery reports them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <unordered_map>
#include <vector>

#include "bits/grow_buffer.h"
#include "crn/static_tables.h"
#include "crnsynth/dds_import.h"
#include "crnsynth/synth_params.h"
#include "pack/crn_content.h"
#include "rebuild/block_model.h"
#include "rebuild/order/distance_plain.h"
#include "rebuild/order/order_kernels.h"
#include "rebuild/order/order_slots.h"
#include "rebuild/order/slot_forms.h"
#include "rebuild/palette_coding.h"
#include "rebuild/palette_order.h"
#include "support/program_run.h"
#include "support/rebuild_fixture.h"

namespace {

const unsigned kindBits[4] = {32, 32, 16, 48};

uint64_t randomValue(std::mt19937_64& random, int kind) {
    return random() & ((1ull << kindBits[kind]) - 1);
}

// The reference recovery on a copy of the palette.
int recoverPlain(int kind, std::vector<uint64_t> remaining, ByteCursor* ranks,
                 std::vector<uint64_t>* ordered) {
    std::vector<PaletteCandidate> candidates(remaining.size());
    ordered->assign(remaining.size(), 0);
    return recoverPaletteOrderPlain(kind, remaining.data(), (uint32_t)remaining.size(), ranks,
                                    candidates.data(), ordered->data());
}

// ranksZeroAndAny: runs of rank 0 broken by any rank, so that placements at any rank come
// between placements through the reach of the blocks. ranksSwinging: the last rank and ranks
// at a far other place by turns, so that where counting starts (from what earlier
// placements counted) is always wrong.
enum RankPolicy { ranksZero, ranksSmall, ranksAroundLimit, ranksAny, ranksLast, ranksMixed, ranksZeroAndAny,
                  ranksSwinging };

// Ranks for n placements; a rank past the entries left when `bad` names a placement.
std::vector<uint8_t> makeRanks(std::mt19937_64& random, uint32_t n, RankPolicy policy,
                               int64_t bad = -1) {
    std::vector<uint8_t> bytes;
    for (uint32_t k = 0; k < n; k++) {
        uint32_t left = n - k, r = 0;
        switch (policy) {
        case ranksZero: r = 0; break;
        case ranksSmall: r = (uint32_t)(random() % 4); break;
        case ranksAroundLimit: r = 30 + (uint32_t)(random() % 4); break;
        case ranksAny: r = (uint32_t)(random() % left); break;
        case ranksLast: r = left - 1; break;
        case ranksMixed: r = random() % 8 ? (uint32_t)(random() % 3) : (uint32_t)(random() % left); break;
        case ranksZeroAndAny: r = k % 5 == 4 ? (uint32_t)(random() % left) : 0; break;
        case ranksSwinging: r = k % 2 ? left - 1 : (uint32_t)(random() % (left / 8 + 1)) + left / 3; break;
        }
        if (r >= left) r = left - 1;
        if ((int64_t)k == bad) r = left + (uint32_t)(random() % 3);
        appendVarintTo(bytes, r);
    }
    return bytes;
}

// A palette of n entries; with `pool` > 0 every entry is one of that many values (many
// duplicates and ties), otherwise about a tenth repeat an earlier entry.
std::vector<uint64_t> makePalette(std::mt19937_64& random, int kind, uint32_t n, uint32_t pool) {
    std::vector<uint64_t> pooled;
    for (uint32_t i = 0; i < pool; i++) pooled.push_back(randomValue(random, kind));
    std::vector<uint64_t> values;
    for (uint32_t i = 0; i < n; i++) {
        if (pool) values.push_back(pooled[random() % pool]);
        else if (i > 0 && random() % 10 == 0) values.push_back(values[random() % i]);
        else values.push_back(randomValue(random, kind));
    }
    return values;
}

// The slots of sorted values in the forms that a kernel set reads, those set in dead dead.
void formSlots(OrderSlots* o, int kind, std::vector<uint64_t>& values, const std::vector<uint8_t>& dead,
               PaletteOrderScratch* scratch, int set) {
    initOrderSlots(o, kind, values.data(), (uint32_t)values.size(), scratch, set, 0);
    for (uint32_t j = 0; j < values.size(); j++)
        if (dead[j]) {
            scratch->live[j / paletteOrderBlock] &= ~(1ull << (j % paletteOrderBlock));
            markSlotDead(scratch, kind, o->form, j);
        }
}

class PaletteOrder : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = (PaletteOrderScratch*)calloc(1, sizeof(PaletteOrderScratch));
        ASSERT_NE(scratch, nullptr);
        candidates.resize(maxPaletteEntries);
    }
    void TearDown() override { free(scratch); }

    // Runs both recoveries on the same palette and ranks and compares everything.
    void expectSame(int kind, const std::vector<uint64_t>& palette,
                    const std::vector<uint8_t>& rankBytes, const char* what) {
        ByteCursor plainRanks = cursorOver(rankBytes);
        std::vector<uint64_t> plain;
        int plainOk = recoverPlain(kind, palette, &plainRanks, &plain);
        for (int set = 0; set < orderKernelSetCount; set++) {
            if (!orderKernelSetAvailable(set)) continue;
            std::vector<uint64_t> fast;
            ByteCursor fastRanks = cursorOver(rankBytes);
            int fastOk = recoverFast(kind, palette, &fastRanks, &fast, set);
            ASSERT_EQ(fastOk, plainOk) << what << " kernel set " << set;
            EXPECT_EQ(fastRanks.error, plainRanks.error) << what;
            EXPECT_EQ(fastRanks.pos, plainRanks.pos) << what;
            if (plainOk) {
                ASSERT_EQ(fast, plain) << what << " kernel set " << set;
            }
            std::vector<uint16_t> origins;
            ByteCursor originRanks = cursorOver(rankBytes);
            ASSERT_EQ(recoverWithOrigins(kind, palette, &originRanks, &fast, &origins, set), plainOk)
                << what << " kernel set " << set << ", with origins";
            EXPECT_EQ(originRanks.pos, plainRanks.pos) << what;
            if (plainOk) {
                ASSERT_EQ(fast, plain) << what << " kernel set " << set << ", with origins";
                expectLowestOrigins(palette, fast, origins, what);
            }
        }
    }

    // The recovery that reports origins, on a copy of the palette.
    int recoverWithOrigins(int kind, std::vector<uint64_t> remaining, ByteCursor* ranks,
                           std::vector<uint64_t>* ordered, std::vector<uint16_t>* origins, int set) {
        ordered->assign(remaining.size(), 0);
        origins->assign(remaining.size(), 0xFFFF);
        return recoverPaletteOrderFrom(kind, remaining.data(), (uint32_t)remaining.size(), ranks, scratch,
                                       ordered->data(), origins->data(), set);
    }

    // Each placed entry's origin is the first place of its value in the palette as given.
    static void expectLowestOrigins(const std::vector<uint64_t>& palette, const std::vector<uint64_t>& placed,
                                    const std::vector<uint16_t>& origins, const std::string& what) {
        std::unordered_map<uint64_t, uint32_t> first;
        for (uint32_t j = (uint32_t)palette.size(); j-- > 0;) first[palette[j]] = j;
        for (size_t k = 0; k < placed.size(); k++) ASSERT_EQ(origins[k], first.at(placed[k])) << what << " at " << k;
    }

    // Every kernel set places the palette as expected.
    void expectEverySetPlaces(int kind, const std::vector<uint64_t>& palette, const std::vector<uint8_t>& rankBytes,
                              const std::vector<uint64_t>& expected, const std::string& what) {
        for (int set = 0; set < orderKernelSetCount; set++) {
            if (!orderKernelSetAvailable(set)) continue;
            std::vector<uint64_t> placed;
            ByteCursor ranks = cursorOver(rankBytes);
            ASSERT_TRUE(recoverFast(kind, palette, &ranks, &placed, set)) << what;
            ASSERT_EQ(placed, expected) << what << " kernel set " << set;
            std::vector<uint16_t> origins;
            ByteCursor originRanks = cursorOver(rankBytes);
            ASSERT_TRUE(recoverWithOrigins(kind, palette, &originRanks, &placed, &origins, set)) << what;
            ASSERT_EQ(placed, expected) << what << " kernel set " << set << ", with origins";
            expectLowestOrigins(palette, placed, origins, what);
        }
    }

    int recoverFast(int kind, std::vector<uint64_t> remaining, ByteCursor* ranks,
                    std::vector<uint64_t>* ordered, int set) {
        ordered->assign(remaining.size(), 0);
        return recoverPaletteOrderUsing(kind, remaining.data(), (uint32_t)remaining.size(), ranks, scratch,
                                        ordered->data(), set);
    }

    PaletteOrderScratch* scratch = nullptr;
    std::vector<PaletteCandidate> candidates;
};

TEST_F(PaletteOrder, DistancesEqualThePlainDistance) {
    std::mt19937_64 random(11);
    for (int kind = 0; kind < 4; kind++) {
        // Random pairs, and values that differ from prev in one field or one group only.
        std::vector<uint64_t> values;
        for (int i = 0; i < 20000; i++) values.push_back(randomValue(random, kind));
        uint64_t prev = randomValue(random, kind);
        for (unsigned bit = 0; bit < kindBits[kind]; bit++)
            for (uint64_t group = 1; group < 8; group++)
                values.push_back((prev ^ (group << bit)) & ((1ull << kindBits[kind]) - 1));
        values.push_back(0);
        values.push_back((1ull << kindBits[kind]) - 1);
        for (uint64_t p : {prev, (uint64_t)0, (uint64_t)((1ull << kindBits[kind]) - 1)})
            for (int set = 0; set < orderKernelSetCount; set++) {
                if (!orderKernelSetAvailable(set)) continue;
                std::vector<uint32_t> distances(values.size());
                ASSERT_TRUE(paletteDistances(kind, values.data(), (uint32_t)values.size(), p,
                                             distances.data(), set));
                for (size_t i = 0; i < values.size(); i++)
                    ASSERT_EQ(distances[i], paletteDistance(values[i], p, kind))
                        << "kind " << kind << std::hex << " value " << values[i] << " prev " << p
                        << " kernel set " << set;
            }
    }
    // Alpha endpoints exhaustively from a few previous entries.
    std::vector<uint64_t> all(65536);
    for (uint32_t v = 0; v < 65536; v++) all[v] = v;
    std::vector<uint32_t> distances(65536);
    for (uint64_t p : {0x0000ull, 0xFFFFull, 0x80FFull, 0x1234ull}) {
        for (int set = 0; set < orderKernelSetCount; set++) {
                if (!orderKernelSetAvailable(set)) continue;
            ASSERT_TRUE(paletteDistances(paletteAlphaEndpoints, all.data(), 65536, p, distances.data(),
                                         set));
            for (uint32_t v = 0; v < 65536; v++)
                ASSERT_EQ(distances[v], paletteDistance(v, p, paletteAlphaEndpoints)) << v << " " << p;
        }
    }
}

// The pass forms at the extremes of every kind: largest field differences, every selector
// bit set, each selector bit alone. The entry sits in vector lanes, at block edges and in
// the remainder of a block, among random entries; distances and block minima of both
// units must equal the plain distance.
TEST_F(PaletteOrder, PassFormsAtTheExtremes) {
    struct Case {
        int kind;
        uint64_t value, prev;
        uint32_t distance;
    } cases[] = {
        {paletteColorEndpoints, 0xFFFFFFFF, 0, 23314},
        {paletteColorEndpoints, 0, 0xFFFFFFFF, 23314},
        {paletteColorEndpoints, 0xF800F800, 0x07FF07FF, 7688 + 3969 * 2 + 7688},
        {paletteColorEndpoints, 0x07E00000, 0x0000001F, 3969 + 3844},
        {paletteColorSelectors, 0xFFFFFFFF, 0, 160},
        {paletteColorSelectors, 0xAAAAAAAA, 0, 224},
        {paletteColorSelectors, 0x55555555, 0xFFFFFFFF, 224},
        {paletteColorSelectors, 0x55555555, 0, 80},
        {paletteColorSelectors, 0xC0000003, 0, 20},
        {paletteAlphaEndpoints, 0xFFFF, 0, 130050},
        {paletteAlphaEndpoints, 0x00FF, 0xFF00, 130050},
        {paletteAlphaEndpoints, 0xFF00, 0xFFFF, 65025},
        {paletteAlphaSelectors, 0xFFFFFFFFFFFF, 0, 64},
        {paletteAlphaSelectors, 0x924924924924, 0, 80},
        {paletteAlphaSelectors, 0xDB6DB6DB6DB6, 0x249249249249, 64},
        {paletteAlphaSelectors, 0x249249249249, 0, 32},
        {paletteAlphaSelectors, 0x492492492492, 0, 48},
        {paletteAlphaSelectors, 0x6DB6DB6DB6DB, 0, 48},
        {paletteAlphaSelectors, 0xB6DB6DB6DB6D, 0, 80},
        {paletteAlphaSelectors, 0xE00000000007, 0, 8},
    };
    const uint32_t n = 150, positions[] = {0, 7, 8, 15, 16, 63, 64, 127, 128, 149};
    std::mt19937_64 random(23);
    for (const Case& c : cases) {
        std::string what = "kind " + std::to_string(c.kind) + " value " + std::to_string(c.value) +
                           " prev " + std::to_string(c.prev);
        ASSERT_EQ(paletteDistance(c.value, c.prev, c.kind), c.distance) << what;
        std::vector<uint64_t> values(n);
        for (uint64_t& v : values) v = randomValue(random, c.kind);
        for (uint32_t at : positions) values[at] = c.value;
        for (int set = 0; set < orderKernelSetCount; set++) {
                if (!orderKernelSetAvailable(set)) continue;
            std::vector<uint32_t> distances(n), minima(3);
            ASSERT_TRUE(paletteDistances(c.kind, values.data(), n, c.prev, distances.data(), set));
            ASSERT_TRUE(paletteBlockMinima(c.kind, values.data(), n, c.prev, minima.data(), set));
            for (uint32_t b = 0; b < 3; b++) {
                uint32_t minimum = UINT32_MAX;
                for (uint32_t j = b * 64; j < n && j < b * 64 + 64; j++) {
                    uint32_t d = paletteDistance(values[j], c.prev, c.kind);
                    ASSERT_EQ(distances[j], d) << what << " slot " << j << " kernel set " << set;
                    minimum = d < minimum ? d : minimum;
                }
                ASSERT_EQ(minima[b], minimum) << what << " block " << b << " kernel set " << set;
            }
        }
    }
}

// Block minima of random palettes of every kind and of sizes around the vector widths.
TEST_F(PaletteOrder, BlockMinimaEqualThePlainMinima) {
    std::mt19937_64 random(29);
    for (int kind = 0; kind < 4; kind++)
        for (uint32_t n : {1u, 15u, 16u, 17u, 64u, 100u, 1000u}) {
            std::vector<uint64_t> values = makePalette(random, kind, n, 0);
            uint32_t blocks = (n + 63) / 64;
            for (uint64_t prev : {randomValue(random, kind), values[n / 2]})
                for (int set = 0; set < orderKernelSetCount; set++) {
                if (!orderKernelSetAvailable(set)) continue;
                    std::vector<uint32_t> minima(blocks);
                    ASSERT_TRUE(paletteBlockMinima(kind, values.data(), n, prev, minima.data(), set));
                    for (uint32_t b = 0; b < blocks; b++) {
                        uint32_t minimum = UINT32_MAX;
                        for (uint32_t j = b * 64; j < n && j < b * 64 + 64; j++) {
                            uint32_t d = paletteDistance(values[j], prev, kind);
                            minimum = d < minimum ? d : minimum;
                        }
                        ASSERT_EQ(minima[b], minimum) << "kind " << kind << " n " << n << " block " << b;
                    }
                }
        }
}

TEST_F(PaletteOrder, SamePlacementsAsThePlainRecovery) {
    const uint32_t sizes[] = {1, 2, 3, 63, 64, 65, 130, 700, 1500};
    const RankPolicy policies[] = {ranksZero, ranksSmall,      ranksAroundLimit, ranksAny,
                                   ranksLast, ranksZeroAndAny, ranksSwinging};
    std::mt19937_64 random(5);
    for (int kind = 0; kind < 4; kind++)
        for (uint32_t n : sizes)
            for (RankPolicy policy : policies)
                for (uint32_t pool : {0u, 3u}) {
                    std::vector<uint64_t> palette = makePalette(random, kind, n, pool);
                    std::string what = "kind " + std::to_string(kind) + " n " + std::to_string(n) +
                                       " policy " + std::to_string(policy) + " pool " +
                                       std::to_string(pool);
                    expectSame(kind, palette, makeRanks(random, n, policy), what.c_str());
                }
}

TEST_F(PaletteOrder, ManyTiesAtFewDistances) {
    // Selector entries of two values only: over a thousand entries at each of two
    // distances, more than the near list holds.
    std::mt19937_64 random(9);
    for (int kind : {paletteColorSelectors, paletteAlphaSelectors}) {
        std::vector<uint64_t> palette;
        uint64_t base = randomValue(random, kind);
        for (uint32_t i = 0; i < 2400; i++) palette.push_back(base ^ ((random() % 2) << 6));
        for (RankPolicy policy : {ranksZero, ranksSmall, ranksAny})
            expectSame(kind, palette, makeRanks(random, 2400, policy), "ties");
    }
}

// Large alpha endpoint palettes go through the block bounds, with placed entries left
// dead until the slots are compacted: every placement of long runs compared, where
// the wanted entry ties with others, sits in a block whose bound equals the threshold,
// or has a rank at the edge of the small ranks, and where full passes take over.
TEST_F(PaletteOrder, BlockBoundsPlaceAsThePlainRecovery) {
    struct Case {
        const char* what;
        uint32_t n;
        uint32_t pool;       // as makePalette
        uint64_t fieldMask;  // ANDed into every value: a small grid ties many distances
        RankPolicy policy;
        uint32_t clusters = 0;  // when set, every value lies within 3 of one of that many centres
    } cases[] = {
        {"nearest order, smallest bounded size", 2048, 0, 0xFFFF, ranksZero},
        {"nearest order, one below the bounded size", 2047, 0, 0xFFFF, ranksZero},
        {"nearest order, many removals and compactions", 4100, 0, 0xFFFF, ranksZero},
        {"small ranks", 3000, 0, 0xFFFF, ranksSmall},
        {"ranks at the edge of the small ranks", 2500, 0, 0xFFFF, ranksAroundLimit},
        {"small ranks with full passes between", 2500, 0, 0xFFFF, ranksMixed},
        {"any rank", 2200, 0, 0xFFFF, ranksAny},
        {"few values, many duplicates", 2600, 40, 0xFFFF, ranksSmall},
        {"a small grid: ties at equal distance", 3000, 0, 0x0F0F, ranksZero},
        {"a small grid, small ranks", 3000, 0, 0x0F0F, ranksSmall},
        {"one column: the boxes are lines", 2300, 0, 0x00FF, ranksZero},
        {"one value only", 2100, 1, 0xFFFF, ranksSmall},
        // Clusters: boxes overlap, many blocks bound 0 from the entry placed before, and
        // the nearest entries tie across blocks, some of which empty out before the slots
        // are compacted.
        {"clusters, nearest order", 3000, 0, 0xFFFF, ranksZero, 12},
        {"clusters, small ranks", 3000, 0, 0xFFFF, ranksSmall, 12},
        {"a few tight clusters, nearest order", 2400, 0, 0xFFFF, ranksZero, 3},
        {"clusters, small ranks with full passes between", 2600, 0, 0xFFFF, ranksMixed, 40},
    };
    std::mt19937_64 random(17);
    for (const Case& c : cases) {
        std::vector<uint64_t> palette = makePalette(random, paletteAlphaEndpoints, c.n, c.pool);
        std::vector<uint64_t> centres = makePalette(random, paletteAlphaEndpoints, c.clusters, 0);
        for (uint64_t& v : palette) {
            if (c.clusters) {
                uint64_t centre = centres[random() % c.clusters];
                uint32_t e0 = std::clamp<int>((int)(centre & 255) + (int)(random() % 7) - 3, 0, 255);
                uint32_t e1 = std::clamp<int>((int)(centre >> 8) + (int)(random() % 7) - 3, 0, 255);
                v = e0 | e1 << 8;
            }
            v &= c.fieldMask;
        }
        expectSame(paletteAlphaEndpoints, palette, makeRanks(random, c.n, c.policy), c.what);
    }
}

// Large palettes of every kind (the benchmark checks the largest), in nearest order (rank
// 0 throughout: the first slot at the smallest distance, with dead slots and compactions
// along the way) and in any order, with and without many ties: every kernel set, whose
// lane widths differ, places alike, and every entry is placed once; and against the reference
// at a size that keeps it quick.
TEST_F(PaletteOrder, LargePalettesInEveryOrder) {
    std::mt19937_64 random(31);
    const struct {
        uint32_t pool;
        RankPolicy policy;
    } cases[] = {{0, ranksZero}, {60, ranksAny}};
    for (int kind = 0; kind < 4; kind++)
        for (auto [pool, policy] : cases) {
            std::string what = "kind " + std::to_string(kind) + " pool " + std::to_string(pool) +
                               " policy " + std::to_string(policy);
            std::vector<uint64_t> palette = makePalette(random, kind, 4100, pool);
            std::vector<uint8_t> ranks = makeRanks(random, 4100, policy);
            std::vector<uint64_t> plain;
            ByteCursor plainRanks = cursorOver(ranks);
            ASSERT_TRUE(recoverFast(kind, palette, &plainRanks, &plain, orderKernelsPlain)) << what;
            expectEverySetPlaces(kind, palette, ranks, plain, what);
            std::vector<uint64_t> sortedIn = palette, sortedOut = plain;
            std::sort(sortedIn.begin(), sortedIn.end());
            std::sort(sortedOut.begin(), sortedOut.end());
            ASSERT_EQ(sortedOut, sortedIn) << what << ": every entry placed once";
        }
    for (int kind = 0; kind < 4; kind++)
        for (RankPolicy policy : {ranksAny, ranksMixed}) {
            std::vector<uint64_t> palette = makePalette(random, kind, 2500, 0);
            expectSame(kind, palette, makeRanks(random, 2500, policy), "against the reference");
        }
}

// The counting kernels of any rank in every set against the plain ones: slots at a coarse
// distance where none, some or every slot is at it, at sizes around the vector widths (and
// the slot at a place among them, from the first and from the last); and
// the key at every rank of distinct keys (ranked in vector steps up to 256 of them, beyond
// by the plain selection).
TEST_F(PaletteOrder, AnyRankKernelsAgreeWithThePlainOnes) {
    std::mt19937_64 random(43);
    const OrderKernels* plain = orderKernels(orderKernelsPlain);
    for (uint32_t n : {1u, 31u, 32u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u, 8192u})
        for (uint32_t spread : {1u, 3u, 200u}) {
            std::vector<uint8_t> coarse(n);
            for (uint8_t& c : coarse) c = (uint8_t)(random() % spread);
            coarse[n - 1] = 255;  // a dead slot
            for (int set = 0; set < orderKernelSetCount; set++) {
                const OrderKernels* kernels = orderKernels(set);
                if (!kernels) continue;
                for (uint32_t c : {0u, 1u, 254u, 255u}) {
                    std::string what = "n " + std::to_string(n) + " spread " + std::to_string(spread) + " c " +
                                       std::to_string(c) + " kernel set " + std::to_string(set);
                    std::vector<uint16_t> want(n + 32), got(n + 32);
                    uint32_t wanted = plain->collectEqual(coarse.data(), n, c, want.data());
                    ASSERT_EQ(kernels->collectEqual(coarse.data(), n, c, got.data()), wanted) << what;
                    want.resize(wanted);
                    got.resize(wanted);
                    ASSERT_EQ(got, want) << what;
                    ASSERT_EQ(kernels->countAtMost(coarse.data(), n, c), plain->countAtMost(coarse.data(), n, c))
                        << what;
                    ASSERT_EQ(kernels->countEqual(coarse.data(), n, c), plain->countEqual(coarse.data(), n, c))
                        << what;
                    // The slot of each place among those at c, found from either end.
                    for (uint32_t nth = 0; nth < wanted; nth += 1 + wanted / 7)
                        for (uint32_t place : {nth, wanted - 1 - nth})
                            ASSERT_EQ(kernels->nthEqual(coarse.data(), n, c, place, wanted), want[place])
                                << what << " place " << place;
                }
            }
        }
    for (uint32_t n : {1u, 2u, 15u, 16u, 17u, 70u, 255u, 256u, 257u, 700u}) {
        // Keys as recovery forms them: few distances, the slot below, and the largest one.
        std::vector<uint32_t> keys(n);
        for (uint32_t i = 0; i < n; i++) keys[i] = (uint32_t)(random() % 5) << slotBits | i;
        keys[random() % n] = UINT32_MAX;
        std::shuffle(keys.begin(), keys.end(), random);
        std::vector<uint32_t> sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        for (int set = 0; set < orderKernelSetCount; set++) {
            const OrderKernels* kernels = orderKernels(set);
            if (!kernels) continue;
            for (uint32_t rank : {0u, n / 3, n / 2, n - 1}) {
                std::vector<uint32_t> room = keys;
                room.resize(n + 16);
                ASSERT_EQ(kernels->keyAtRank(room.data(), n, rank), sorted[rank])
                    << "n " << n << " rank " << rank << " kernel set " << set;
            }
        }
    }
}

// The reach kernels of every set against the plain ones, on as many blocks as a palette
// has and at the widths around the vector steps: reach with many ties at the least, reach
// around the largest a key of the AVX-512 search holds beside a block number, and the dead
// marks of both lane widths, with the least among any of them.
TEST_F(PaletteOrder, ReachKernelsAgreeWithThePlainOnes) {
    std::mt19937_64 random(47);
    const OrderKernels* plain = orderKernels(orderKernelsPlain);
    const uint32_t large = UINT32_MAX >> 7;
    const std::vector<uint32_t> pools[] = {
        {0, 1, 2, 3},
        {5, 9, 14, 224, 0xFFFF},
        {large - 2, large - 1, large, large + 1, UINT32_MAX},
        {large - 1, large, large + 1, 1u << 31, UINT32_MAX - 1, UINT32_MAX},
        {large, UINT32_MAX},
        {7, 40000, 92000, 1u << 24, UINT32_MAX},
    };
    for (uint32_t blocks : {1u, 2u, 15u, 16u, 17u, 64u, 100u, 127u, 128u})
        for (const std::vector<uint32_t>& pool : pools)
            for (int round = 0; round < 4; round++) {
                std::vector<uint32_t> reach(paletteOrderBlockCount);
                for (uint32_t& r : reach) r = pool[random() % pool.size()];
                // Past the blocks a lesser reach, which no kernel may take.
                for (uint32_t b = blocks; b < paletteOrderBlockCount; b++) reach[b] = 0;
                uint32_t within = reach[random() % blocks], skip = (uint32_t)(random() % (blocks + 1));
                uint32_t step = pool[random() % pool.size()] % 300;
                for (int set = 0; set < orderKernelSetCount; set++) {
                    const OrderKernels* kernels = orderKernels(set);
                    if (!kernels) continue;
                    std::string what = "blocks " + std::to_string(blocks) + " pool from " + std::to_string(pool[0]) +
                                       " round " + std::to_string(round) + " kernel set " + std::to_string(set);
                    ASSERT_EQ(kernels->leastReach(reach.data(), blocks), plain->leastReach(reach.data(), blocks))
                        << what;
                    std::vector<uint32_t> want(paletteOrderBlockCount + 16), got(paletteOrderBlockCount + 16);
                    uint32_t listed = plain->listReach(reach.data(), blocks, within, skip, want.data());
                    ASSERT_EQ(kernels->listReach(reach.data(), blocks, within, skip, got.data()), listed) << what;
                    want.resize(listed);
                    got.resize(listed);
                    ASSERT_EQ(got, want) << what;
                    std::vector<uint32_t> shrunk = reach, wantShrunk = reach;
                    ASSERT_EQ(kernels->shrinkReach(shrunk.data(), blocks, step),
                              plain->shrinkReach(wantShrunk.data(), blocks, step))
                        << what;
                    shrunk.resize(blocks);
                    wantShrunk.resize(blocks);
                    ASSERT_EQ(shrunk, wantShrunk) << what;
                }
            }
}

// Every pass of every set over slots with dead ones among them, against the plain set on
// the same slots: the distances, coarse distances and block minima stored, the dead slots'
// included; whole blocks, a last block cut short (to one step of 32 among others), blocks all
// dead, a pass from a later block, and blocks listed in runs above and below the sixteen that
// the AVX-512 set folds together. Nothing past the slots is written.
TEST_F(PaletteOrder, PassesOverDeadSlotsAsThePlainOnes) {
    std::mt19937_64 random(59);
    const uint32_t untouched = 0xA5A5A5A5;
    struct Stored {
        std::vector<uint32_t> distances, minima, fromLater, listed, coarseKept;
        std::vector<uint8_t> coarse, counted;
    };
    for (int kind = 0; kind < 4; kind++)
        for (uint32_t n : {1u, 63u, 64u, 96u, 100u, 700u, 1100u, 2100u}) {
            std::vector<uint64_t> values = makePalette(random, kind, n, n / 8);
            std::sort(values.begin(), values.end());
            std::vector<uint8_t> dead(n);
            for (uint32_t j = 0; j < n; j++) dead[j] = random() % 3 == 0 || j / paletteOrderBlock % 5 == 2;
            // The entry of all fields 0 besides: a form that marks dead slots by saturating has
            // the least room there.
            const uint64_t queries[] = {random() % 2 ? randomValue(random, kind) : values[random() % n], 0};
            uint32_t blocks = blocksOf(n), later = blocks / 2 * paletteOrderBlock;
            std::vector<uint32_t> list;
            for (uint32_t b = 0; b < blocks; b++)
                if (random() % 4) list.push_back(b);
            for (uint64_t q : queries) {
                std::string what =
                    "kind " + std::to_string(kind) + " n " + std::to_string(n) + " query " + std::to_string(q);
                Stored want;
                for (int set = 0; set < orderKernelSetCount; set++) {
                    const OrderKernels* kernels = orderKernels(set);
                    if (!kernels) continue;
                    OrderSlots o;
                    formSlots(&o, kind, values, dead, scratch, set);
                    for (uint32_t j = n; j < n + paletteOrderBlock && j < maxPaletteEntries; j++) {
                        scratch->distances[j] = untouched;
                        scratch->coarse[j] = (uint8_t)untouched;
                    }
                    Stored got;
                    std::vector<uint32_t> minima(blocks + 1, untouched);
                    kernels->pass[kind](scratch, values.data(), 0, n, q, minima.data());
                    got.distances.assign(scratch->distances, scratch->distances + n);
                    got.coarse.assign(scratch->coarse, scratch->coarse + n);
                    got.minima = minima;
                    minima.assign(blocks + 1, untouched);
                    kernels->minima[kind](scratch, values.data(), 0, n, q, minima.data());
                    ASSERT_EQ(minima, got.minima) << what << " kernel set " << set << ": the minima alone";
                    minima.assign(blocks + 1, untouched);
                    if (later < n) kernels->minima[kind](scratch, values.data(), later, n, q, minima.data());
                    got.fromLater = minima;
                    minima.assign(blocks + 1, untouched);
                    kernels->listedMinima[kind](scratch, values.data(), n, list.data(), (uint32_t)list.size(), q,
                                                minima.data());
                    got.listed = minima;
                    kernels->coarsePass[kind](scratch, values.data(), 0, n, q, minima.data());
                    got.counted.assign(scratch->coarse, scratch->coarse + n);
                    // What the pass before counting keeps beside the coarse distances.
                    if (kind == paletteColorEndpoints)
                        got.coarseKept.assign(scratch->narrowDistances, scratch->narrowDistances + n);
                    if (kind == paletteAlphaEndpoints)
                        got.coarseKept.assign(scratch->distances, scratch->distances + n);
                    for (uint32_t j = n; j < n + paletteOrderBlock && j < maxPaletteEntries; j++) {
                        ASSERT_EQ(scratch->distances[j], untouched) << what << " kernel set " << set << " slot " << j;
                        ASSERT_EQ(scratch->coarse[j], (uint8_t)untouched) << what << " kernel set " << set << " slot " << j;
                    }
                    if (set == orderKernelsPlain) {
                        want = got;
                        continue;
                    }
                    std::string in = what + " kernel set " + std::to_string(set);
                    ASSERT_EQ(got.distances, want.distances) << in;
                    ASSERT_EQ(got.coarse, want.coarse) << in;
                    ASSERT_EQ(got.minima, want.minima) << in;
                    ASSERT_EQ(got.fromLater, want.fromLater) << in;
                    ASSERT_EQ(got.listed, want.listed) << in;
                    ASSERT_EQ(got.counted, want.counted) << in;
                    ASSERT_EQ(got.coarseKept, want.coarseKept) << in;
                }
            }
        }
}

// The selector passes that weigh only the planes where a query differs from an earlier one
// (the base), against the plain set on the same slots through a long run: queries that differ
// from the one before in one plane, a few or all (so that the base is kept, set anew or given
// up for the full lookups), passes over the blocks listed and from a later block between them
// (which keep the base as queries move on), and entries removed as recovery removes them, so
// that dead slots pile up and the slots are squeezed with the base in place. Every distance,
// coarse distance and block minimum stored must be the plain set's, and the nearest entry,
// where a set finds it in one go, the plain passes' nearest.
TEST_F(PaletteOrder, SelectorPassesFromABaseAsThePlainOnes) {
    auto plainScratch = std::unique_ptr<PaletteOrderScratch, FreeDeleter>(
        (PaletteOrderScratch*)calloc(1, sizeof(PaletteOrderScratch)));
    for (int kind : {paletteColorSelectors, paletteAlphaSelectors})
        for (uint32_t n : {300u, 2100u}) {
            std::mt19937_64 random(71 + n + (uint32_t)kind);
            std::vector<uint64_t> palette = makePalette(random, kind, n, n / 4);
            std::sort(palette.begin(), palette.end());
            const unsigned planes = kind == paletteColorSelectors ? 6 : 8;
            for (int set = orderKernelsAvx2; set < orderKernelSetCount; set++) {
                const OrderKernels* kernels = orderKernels(set);
                if (!kernels) continue;
                const OrderKernels* plain = orderKernels(orderKernelsPlain);
                std::vector<uint64_t> values = palette, plainValues = palette;
                OrderSlots o, p;
                initOrderSlots(&o, kind, values.data(), n, scratch, set, 0);
                initOrderSlots(&p, kind, plainValues.data(), n, plainScratch.get(), orderKernelsPlain, 0);
                uint64_t q = palette[random() % n];
                for (uint32_t step = 0; step < 240 && o.slots > 64; step++) {
                    // Planes changed: one, two, three, four or every one, by turns.
                    const unsigned changes[] = {1, 2, 1, 3, 1, 4, planes};
                    unsigned changed = changes[step % 7];
                    std::vector<unsigned> order(planes);
                    for (unsigned k = 0; k < planes; k++) order[k] = k;
                    std::shuffle(order.begin(), order.end(), random);
                    for (unsigned k = 0; k < changed; k++) q ^= (uint64_t)(1 + random() % 63) << 6 * order[k];
                    q &= (1ull << kindBits[kind]) - 1;
                    std::string what = "kind " + std::to_string(kind) + " n " + std::to_string(n) + " kernel set " +
                                       std::to_string(set) + " step " + std::to_string(step) + " planes changed " +
                                       std::to_string(changed);
                    uint32_t blocks = blocksOf(o.slots);
                    ASSERT_EQ(o.slots, p.slots) << what;
                    std::vector<uint32_t> got(blocks), want(blocks);
                    if (step % 3 != 2 && step / 3 % 4 == 3 && kernels->nearest[kind]) {
                        // The nearest entry in one go: the lowest live slot at the least distance.
                        uint32_t distance = 0, slot = kernels->nearest[kind](scratch, values.data(), o.slots, q,
                                                                              &distance);
                        plain->pass[kind](plainScratch.get(), plainValues.data(), 0, p.slots, q, want.data());
                        uint32_t nearest = 0;
                        for (uint32_t j = 0; j < p.slots; j++)
                            if (plainScratch->distances[j] < plainScratch->distances[nearest]) nearest = j;
                        ASSERT_EQ(slot, nearest) << what;
                        ASSERT_EQ(distance, plainScratch->distances[nearest]) << what;
                    } else if (step % 3 != 2) {
                        // A pass over every slot: as the recovery's, the minima alone or the
                        // one before counting.
                        int which = (int)(step / 3 % 4 % 3);
                        DistancePassFn* pass = which == 0 ? kernels->pass[kind] : which == 1 ? kernels->minima[kind]
                                                                                              : kernels->coarsePass[kind];
                        DistancePassFn* plainPass = which == 0 ? plain->pass[kind] : which == 1 ? plain->minima[kind]
                                                                                                : plain->coarsePass[kind];
                        pass(scratch, values.data(), 0, o.slots, q, got.data());
                        plainPass(plainScratch.get(), plainValues.data(), 0, p.slots, q, want.data());
                        if (which != 2) {
                            ASSERT_EQ(got, want) << what << " pass " << which;
                        }
                        if (which != 1) {
                            ASSERT_EQ(std::vector<uint8_t>(scratch->coarse, scratch->coarse + o.slots),
                                      std::vector<uint8_t>(plainScratch->coarse, plainScratch->coarse + p.slots))
                                << what << " pass " << which;
                        }
                        if (which == 0) {
                            ASSERT_EQ(std::vector<uint32_t>(scratch->distances, scratch->distances + o.slots),
                                      std::vector<uint32_t>(plainScratch->distances, plainScratch->distances + p.slots))
                                << what;
                        }
                    } else {
                        // Blocks listed (most of them, some runs above sixteen), and the minima
                        // from a later block on.
                        std::vector<uint32_t> list;
                        for (uint32_t b = 0; b < blocks; b++)
                            if (random() % 5) list.push_back(b);
                        kernels->listedMinima[kind](scratch, values.data(), o.slots, list.data(),
                                                    (uint32_t)list.size(), q, got.data());
                        plain->listedMinima[kind](plainScratch.get(), plainValues.data(), p.slots, list.data(),
                                                  (uint32_t)list.size(), q, want.data());
                        for (uint32_t b : list) ASSERT_EQ(got[b], want[b]) << what << " listed block " << b;
                        uint32_t later = (uint32_t)(random() % blocks);
                        got.assign(blocks, 0);
                        want.assign(blocks, 0);
                        kernels->minima[kind](scratch, values.data(), later * paletteOrderBlock, o.slots, q, got.data());
                        plain->minima[kind](plainScratch.get(), plainValues.data(), later * paletteOrderBlock, p.slots,
                                            q, want.data());
                        ASSERT_EQ(got, want) << what << " from block " << later;
                    }
                    // Entries removed, in runs and at random, the same in both.
                    for (uint32_t removed = 0; removed < 1 + o.slots / 200; removed++) {
                        uint32_t j = (uint32_t)(random() % o.slots);
                        while (!isLive(&o, j)) j = (j + 1) % o.slots;
                        ASSERT_EQ(values[j], plainValues[j]) << what;
                        removeSlot(&o, j);
                        removeSlot(&p, j);
                    }
                }
            }
        }
}

// Removal through compaction in every set against the plain one: entries removed in runs
// (whole blocks among them) and at random until the slots have been squeezed twice and a
// few more have died; the live values stay in order, and a pass over the slots gives what
// the plain set's gives, dead slots' distances included.
TEST_F(PaletteOrder, CompactionKeepsTheLiveSlotsAndTheirForms) {
    for (int kind = 0; kind < 4; kind++)
        for (uint32_t n : {100u, 700u, 2100u}) {
            std::mt19937_64 random(61 + n);
            std::vector<uint64_t> palette = makePalette(random, kind, n, 0);
            std::sort(palette.begin(), palette.end());
            uint64_t q = randomValue(random, kind);
            std::string what = "kind " + std::to_string(kind) + " n " + std::to_string(n);
            std::vector<uint64_t> wantValues;
            std::vector<uint32_t> wantDistances, wantMinima;
            for (int set = 0; set < orderKernelSetCount; set++) {
                if (!orderKernelSetAvailable(set)) continue;
                std::vector<uint64_t> values = palette;
                OrderSlots o;
                initOrderSlots(&o, kind, values.data(), n, scratch, set, 0);
                std::mt19937_64 removal(67);
                uint32_t squeezed = 0, j = 0;
                for (uint32_t after = 0; after < 5;) {
                    j = removal() % 2 && j + 1 < o.slots ? j + 1 : (uint32_t)(removal() % o.slots);
                    if (!isLive(&o, j)) continue;
                    removeSlot(&o, j);
                    squeezed += o.deadCount == 0;
                    after += squeezed == 2;
                }
                std::vector<uint64_t> live(values.begin(), values.begin() + o.slots);
                std::vector<uint32_t> minima(blocksOf(o.slots));
                o.pass(scratch, values.data(), 0, o.slots, q, minima.data());
                std::vector<uint32_t> distances(scratch->distances, scratch->distances + o.slots);
                if (set == orderKernelsPlain) {
                    wantValues = live;
                    wantDistances = distances;
                    wantMinima = minima;
                    continue;
                }
                ASSERT_EQ(live, wantValues) << what << " kernel set " << set;
                ASSERT_EQ(distances, wantDistances) << what << " kernel set " << set;
                ASSERT_EQ(minima, wantMinima) << what << " kernel set " << set;
            }
        }
}

// The search for the first slot within a bound, of every set, against the plain scan over
// the same slots: blocks whole and cut short, some slots dead (a dead slot's mark lies past
// every bound but the largest), bounds below, at and above the distances present.
TEST_F(PaletteOrder, FirstSlotWithinABoundAsThePlainScan) {
    std::mt19937_64 random(53);
    for (int kind = 0; kind < 4; kind++)
        for (uint32_t n : {1u, 40u, 64u, 100u, 300u}) {
            std::vector<uint64_t> values = makePalette(random, kind, n, n / 8);
            std::sort(values.begin(), values.end());
            std::vector<uint8_t> dead(n);
            for (uint8_t& d : dead) d = random() % 3 == 0;
            uint64_t q = randomValue(random, kind);
            // The wanted slot of every block and bound, by the plain scan.
            std::vector<uint32_t> wanted;
            for (int set = 0; set < orderKernelSetCount; set++) {
                const OrderKernels* kernels = orderKernels(set);
                if (!kernels) continue;
                OrderSlots o;
                formSlots(&o, kind, values, dead, scratch, set);
                size_t at = 0;
                for (uint32_t b = 0; b < blocksOf(n); b++) {
                    uint32_t start = b * paletteOrderBlock, end = blockEnd(&o, b);
                    std::vector<uint32_t> bounds = {0,      largestDistance(kind), 254,           255,
                                                    0xFFFE, 0xFFFF,                UINT32_MAX - 1, UINT32_MAX};
                    for (uint32_t j = start; j < end; j++) {
                        uint32_t d = paletteDistance(values[j], q, kind);
                        bounds.insert(bounds.end(), {d - 1, d, d + 1});
                    }
                    for (uint32_t bound : bounds) {
                        uint32_t got = kernels->firstWithin[kind](scratch, values.data(), start, end, q, bound);
                        if (set == orderKernelsPlain) wanted.push_back(got);
                        ASSERT_EQ(got, wanted[at++]) << "kind " << kind << " n " << n << " block " << b << " bound "
                                                     << bound << " kernel set " << set;
                    }
                }
            }
        }
}

// Any rank where many entries share the coarse distance that holds it: alpha endpoints on
// a small grid lie within one coarse distance of each other, so that hundreds or all of the
// remaining entries are ranked by their exact distance, with ties and duplicates among them;
// color endpoints likewise on a few levels of green.
TEST_F(PaletteOrder, AnyRankAmongManyAtOneCoarseDistance) {
    const struct {
        const char* what;
        int kind;
        uint64_t fieldMask;
        uint32_t n, pool;
        RankPolicy policy;
    } cases[] = {
        {"alpha endpoints on a 16 by 16 grid", paletteAlphaEndpoints, 0x0F0F, 1200, 0, ranksAny},
        {"alpha endpoints on a 16 by 16 grid, last ranks", paletteAlphaEndpoints, 0x0F0F, 600, 0, ranksLast},
        {"alpha endpoints on an 8 by 8 grid, few entries", paletteAlphaEndpoints, 0x0707, 200, 0, ranksAny},
        {"alpha endpoints on a grid, few values", paletteAlphaEndpoints, 0x0F0F, 900, 30, ranksAny},
        {"color endpoints on four levels of green", paletteColorEndpoints, 0x00600060, 700, 0, ranksAny},
        {"color endpoints, low bits only", paletteColorEndpoints, 0x00230023, 1500, 0, ranksMixed},
    };
    std::mt19937_64 random(47);
    for (const auto& c : cases) {
        std::vector<uint64_t> palette = makePalette(random, c.kind, c.n, c.pool);
        for (uint64_t& v : palette) v &= c.fieldMask;
        expectSame(c.kind, palette, makeRanks(random, c.n, c.policy), c.what);
    }
}

// The ranks as defined: entries not yet placed that come before the next one in the order
// from the one placed before, its equals not counted.
std::vector<uint32_t> ranksByDefinition(int kind, const std::vector<uint64_t>& palette) {
    std::vector<uint64_t> remaining = palette;
    std::vector<uint32_t> ranks;
    uint64_t prev = 0;
    for (uint64_t e : palette) {
        uint32_t de = paletteDistance(e, prev, kind), rank = 0;
        for (uint64_t x : remaining) {
            uint32_t dx = paletteDistance(x, prev, kind);
            rank += dx < de || (dx == de && x < e);
        }
        ranks.push_back(rank);
        remaining.erase(std::find(remaining.begin(), remaining.end(), e));
        prev = e;
    }
    return ranks;
}

// Nearest order skips the blocks out of reach of the entry placed before: how near their
// entries were to an earlier one, less the distance moved since. Entries on one line make
// that bound exact (the square roots of the distances add up), so any rounding the wrong
// way or a bound taken as strict shows; selector distances are whole and often equal.
TEST_F(PaletteOrder, NearestOrderOutOfReach) {
    struct Case {
        const char* what;
        int kind;
        uint64_t fieldMask;  // ANDed into every value
        uint32_t n, pool;
        bool diagonal = false;  // alpha endpoints: both endpoints the low one, roots irrational
    } cases[] = {
        {"alpha endpoints on a line", paletteAlphaEndpoints, 0x00FF, 1500, 0},
        {"alpha endpoints on the diagonal", paletteAlphaEndpoints, 0x00FF, 1500, 0, true},
        {"alpha endpoints on the diagonal, few values", paletteAlphaEndpoints, 0x00FF, 1500, 120, true},
        {"alpha endpoints on a line, few values", paletteAlphaEndpoints, 0xFF00, 1200, 90},
        {"color endpoints on a line of green", paletteColorEndpoints, 0x07E0, 1800, 0},
        {"color endpoints on a line of red", paletteColorEndpoints, 0xF8000000, 1000, 0},
        {"color endpoints, two fields", paletteColorEndpoints, 0x001F001F, 1900, 0},
        {"color selectors, four selectors", paletteColorSelectors, 0xFF, 1600, 0},
        {"alpha selectors, three selectors", paletteAlphaSelectors, 0x1FF, 1400, 0},
        {"color selectors, any", paletteColorSelectors, 0xFFFFFFFF, 1700, 0},
    };
    std::mt19937_64 random(41);
    for (const Case& c : cases) {
        std::vector<uint64_t> palette = makePalette(random, c.kind, c.n, c.pool);
        for (uint64_t& v : palette) {
            v &= c.fieldMask;
            if (c.diagonal) v |= v << 8;
        }
        orderPaletteNearest(palette.data(), c.n, c.kind);
        std::vector<uint8_t> rankBytes;
        for (uint32_t r : ranksByDefinition(c.kind, palette)) appendVarintTo(rankBytes, r);
        expectSame(c.kind, palette, rankBytes, c.what);
        expectEverySetPlaces(c.kind, palette, rankBytes, palette, c.what);
    }
}

// Endpoints in nearest order, which the AVX-512 set places through the boxes of the blocks:
// clusters far apart (most bounds far past the distance, a few at 0), points of a coarse grid
// (many entries at one distance in many blocks, bounds equal to it), color endpoints' greens
// alone (the bound of the doubled greens quartered), the extremes of every field (the largest
// gaps), and few values (blocks of duplicates); in nearest order, and with every fifth rank
// any, so that entries die anywhere in the boxes before the slots are squeezed.
TEST_F(PaletteOrder, EndpointsNearestThroughTheBlockBoxes) {
    auto color = [](uint32_t r, uint32_t g, uint32_t b) { return r << 11 | g << 5 | b; };
    struct Case {
        const char* what;
        int kind;
        uint32_t n;
        std::function<uint64_t(std::mt19937_64&, uint32_t)> entry;
    } cases[] = {
        {"color clusters", paletteColorEndpoints, 3000,
         [&](std::mt19937_64& random, uint32_t i) {
             uint32_t c = i % 5, spread = c + 1;
             uint32_t r = 6 * c + (uint32_t)(random() % spread), g = 12 * c + (uint32_t)(random() % (2 * spread));
             uint32_t b = 31 - 6 * c - (uint32_t)(random() % spread);
             return (uint64_t)(color(r, g, b) | color(r, g + 1, b) << 16);
         }},
        {"color grid", paletteColorEndpoints, 2600,
         [&](std::mt19937_64& random, uint32_t) {
             auto f = [&](uint32_t top) { return (uint32_t)(random() % (top / 8 + 1)) * 8; };
             return (uint64_t)(color(f(31), f(63), f(31)) | color(f(31), f(63), f(31)) << 16);
         }},
        {"greens alone", paletteColorEndpoints, 2200,
         [&](std::mt19937_64& random, uint32_t) {
             return (uint64_t)(color(7, (uint32_t)(random() % 64), 20) | color(7, (uint32_t)(random() % 64), 20) << 16);
         }},
        {"color extremes", paletteColorEndpoints, 1500,
         [&](std::mt19937_64& random, uint32_t) {
             auto f = [&](uint32_t top) { return random() % 2 ? top : 0u; };
             return (uint64_t)(color(f(31), f(63), f(31)) | color(f(31), f(63), f(31)) << 16);
         }},
        {"few colors", paletteColorEndpoints, 2100,
         [&](std::mt19937_64& random, uint32_t) { return (uint64_t)(random() % 40) * 0x01041041u; }},
        {"alpha clusters", paletteAlphaEndpoints, 2900,
         [&](std::mt19937_64& random, uint32_t i) {
             uint32_t c = i % 4, a = 60 * c + (uint32_t)(random() % (3 * c + 2)), b = 250 - 55 * c - (uint32_t)(random() % 5);
             return (uint64_t)(a | b << 8);
         }},
        {"alpha grid", paletteAlphaEndpoints, 2400,
         [&](std::mt19937_64& random, uint32_t) {
             return (uint64_t)((random() % 9) * 30 | (random() % 9) * 30 << 8);
         }},
        {"alpha extremes", paletteAlphaEndpoints, 1300,
         [&](std::mt19937_64& random, uint32_t) { return (uint64_t)((random() % 2) * 255 | (random() % 2) * 255 << 8); }},
        {"alpha near one line", paletteAlphaEndpoints, 3100,
         [&](std::mt19937_64& random, uint32_t) {
             uint32_t a = (uint32_t)(random() % 256);
             return (uint64_t)(a | (a + (uint32_t)(random() % 3)) % 256 << 8);
         }},
    };
    std::mt19937_64 random(83);
    for (const Case& c : cases) {
        std::vector<uint64_t> palette;
        for (uint32_t i = 0; i < c.n; i++) palette.push_back(c.entry(random, i) & ((1ull << kindBits[c.kind]) - 1));
        orderPaletteNearest(palette.data(), c.n, c.kind);
        std::vector<uint8_t> rankBytes;
        for (uint32_t r : ranksByDefinition(c.kind, palette)) appendVarintTo(rankBytes, r);
        expectEverySetPlaces(c.kind, palette, rankBytes, palette, c.what);
        std::shuffle(palette.begin(), palette.end(), random);
        expectSame(c.kind, palette, makeRanks(random, c.n, ranksZeroAndAny),
                   (std::string(c.what) + ", every fifth rank any").c_str());
    }
}

// Selector palettes whose entries differ from the one before in few planes of six bits (as
// real ones do) or in all: placed in file order (the ranks as defined) and at mixed ranks, the
// AVX-512 set weighs most passes from a base kept over many placements, dead slots and
// squeezes; every set places as the reference.
TEST_F(PaletteOrder, SelectorWalksPlaceAsThePlainRecovery) {
    const struct {
        const char* what;
        int kind;
        unsigned most;  // planes changed from one entry to the next: 1 to most
        uint32_t n;
        bool asDefined;  // ranks as defined, else mixed ranks
    } cases[] = {
        {"color selectors, one plane a step", paletteColorSelectors, 1, 2200, true},
        {"color selectors, up to three planes a step", paletteColorSelectors, 3, 2200, true},
        {"color selectors, up to three planes, mixed ranks", paletteColorSelectors, 3, 1500, false},
        {"color selectors, any planes", paletteColorSelectors, 6, 1500, true},
        {"alpha selectors, up to two planes a step", paletteAlphaSelectors, 2, 2200, true},
        {"alpha selectors, up to five planes a step", paletteAlphaSelectors, 5, 2200, true},
        {"alpha selectors, up to five planes, mixed ranks", paletteAlphaSelectors, 5, 1500, false},
        {"alpha selectors, any planes", paletteAlphaSelectors, 8, 1500, true},
    };
    std::mt19937_64 random(73);
    for (const auto& c : cases) {
        const unsigned planes = c.kind == paletteColorSelectors ? 6 : 8;
        std::vector<uint64_t> palette = {randomValue(random, c.kind)};
        while (palette.size() < c.n) {
            uint64_t v = palette.back();
            std::vector<unsigned> order(planes);
            for (unsigned k = 0; k < planes; k++) order[k] = k;
            std::shuffle(order.begin(), order.end(), random);
            for (unsigned k = 0, changed = 1 + (unsigned)(random() % c.most); k < changed; k++)
                v ^= (uint64_t)(1 + random() % 63) << 6 * order[k];
            palette.push_back(v & ((1ull << kindBits[c.kind]) - 1));
        }
        std::vector<uint8_t> rankBytes;
        if (c.asDefined)
            for (uint32_t r : ranksByDefinition(c.kind, palette)) appendVarintTo(rankBytes, r);
        else
            rankBytes = makeRanks(random, c.n, ranksMixed);
        expectSame(c.kind, palette, rankBytes, c.what);
    }
}

// The compressor's ranks, by every kernel set: as defined, and read back by the recovery
// they give the palette again; palettes in random and in nearest order, with duplicates.
TEST_F(PaletteOrder, RanksAsDefinedRecoverThePalette) {
    std::mt19937_64 random(37);
    for (int kind = 0; kind < 4; kind++)
        for (uint32_t n : {1u, 2u, 65u, 700u, 1500u})
            for (uint32_t pool : {0u, 3u, 60u})
                for (bool nearest : {false, true}) {
                    std::string what = "kind " + std::to_string(kind) + " n " + std::to_string(n) +
                                       " pool " + std::to_string(pool) + (nearest ? " nearest" : " random");
                    std::vector<uint64_t> palette = makePalette(random, kind, n, pool);
                    if (nearest) orderPaletteNearest(palette.data(), n, kind);
                    std::vector<uint32_t> expected = ranksByDefinition(kind, palette);
                    std::vector<uint8_t> rankBytes;
                    for (int set = 0; set < orderKernelSetCount; set++) {
            if (!orderKernelSetAvailable(set)) continue;
                        std::vector<uint64_t> sorted(n);
                        std::vector<uint32_t> ranks(n);
                        ASSERT_TRUE(rankPaletteOrder(kind, palette.data(), n, scratch, sorted.data(), ranks.data(),
                                                     set))
                            << what;
                        ASSERT_EQ(ranks, expected) << what << " kernel set " << set;
                    }
                    for (uint32_t r : expected) appendVarintTo(rankBytes, r);
                    std::vector<uint64_t> placed;
                    ByteCursor ranks = cursorOver(rankBytes);
                    ASSERT_TRUE(recoverFast(kind, palette, &ranks, &placed, 1)) << what;
                    ASSERT_EQ(placed, palette) << what;
                }
}

// Palettes of real textures, as the test-file writer makes them from DDS files of the
// corpus (nearest order with clusters, duplicates and the ties real block data has; the
// alpha endpoint palettes of thousands of entries go through the block bounds): ranked as
// the compressor ranks them, every kernel set recovers the file order, and the reference
// agrees where it is quick.
TEST_F(PaletteOrder, RealPalettesRecoverTheirFileOrder) {
    const struct {
        const char* name;
        unsigned kinds;  // bit per palette kind replayed
    } files[] = {
        {"Urho3D__Smoke.dds", 15},
        {"Pillow__dxt5-argb-8bbp-interpolatedalpha_MipMaps-1.dds", 15},
        {"Urho3D__UrhoDecalAlpha.dds", 15},
        {"ogre__BumpyMetal_dxt1.dds", 3},
        {"directx-sdk-samples__turret_diff.dds", 1u << paletteAlphaEndpoints},  // 8192 of them
    };
    // Palettes not replayed are cut short, as writing them in nearest order takes long.
    const uint32_t shortPalette = 64;
    uint32_t alphaEndpointsBounded = 0;
    for (auto [name, kinds] : files) {
        Bytes dds = readFileBytes(std::string(QVTX_REAL_CORPUS_DIR) + "/" + name);
        ASSERT_FALSE(dds.empty()) << name;
        uint32_t limits[4];
        for (int kind = 0; kind < 4; kind++) limits[kind] = kinds >> kind & 1 ? (uint32_t)maxPaletteEntries : shortPalette;
        GrowBuffer crn = {};
        ASSERT_TRUE(crnFromDds(dds.data(), dds.size(), &crn, limits)) << name;
        CrnContent content;
        ASSERT_EQ(readCrnContent(crn.data, crn.size, &content), crnReadOk) << name;
        for (int kind = 0; kind < 4; kind++) {
            const CrnPaletteContent& palette = content.palettes[kind];
            if (!palette.entries || !(kinds >> kind & 1)) continue;
            uint32_t n = palette.count;
            std::string what = std::string(name) + " kind " + std::to_string(kind) + " n " + std::to_string(n);
            std::vector<uint64_t> entries(palette.entries, palette.entries + n), sorted(n);
            std::vector<uint32_t> ranks(n);
            ASSERT_TRUE(rankPaletteOrder(kind, entries.data(), n, scratch, sorted.data(), ranks.data(),
                                         orderKernelsBest))
                << what;
            std::vector<uint8_t> rankBytes;
            for (uint32_t r : ranks) appendVarintTo(rankBytes, r);
            if (n <= 1500) expectSame(kind, entries, rankBytes, what.c_str());
            else expectEverySetPlaces(kind, entries, rankBytes, entries, what);
            alphaEndpointsBounded += kind == paletteAlphaEndpoints && n >= 2048;
        }
        freeCrnContent(&content);
        freeGrowBuffer(&crn);
    }
    EXPECT_GT(alphaEndpointsBounded, 0u) << "no alpha endpoint palette large enough for the block bounds";
}

TEST_F(PaletteOrder, BadRanksFailAtTheSamePlacement) {
    std::mt19937_64 random(3);
    for (int kind = 0; kind < 4; kind++) {
        std::vector<uint64_t> palette = makePalette(random, kind, 300, 0);
        for (int64_t bad : {0, 1, 150, 299})
            expectSame(kind, palette, makeRanks(random, 300, ranksSmall, bad), "rank too large");
        std::vector<uint8_t> truncated = makeRanks(random, 300, ranksZero);
        truncated.resize(200);
        expectSame(kind, palette, truncated, "ranks missing");
    }
    // The same through the block bounds.
    std::vector<uint64_t> palette = makePalette(random, paletteAlphaEndpoints, 2100, 0);
    for (int64_t bad : {0, 1000, 2099})
        expectSame(paletteAlphaEndpoints, palette, makeRanks(random, 2100, ranksZero, bad),
                   "rank too large, bounded");
}

// Values of each kind's width, some sharing bytes (whose moves are skipped), some repeated,
// against a full sort.
TEST_F(PaletteOrder, SortingByBytesAgreesWithAFullSort) {
    std::mt19937_64 random(3);
    auto scratch = std::unique_ptr<PaletteOrderScratch, FreeDeleter>(
        (PaletteOrderScratch*)malloc(sizeof(PaletteOrderScratch)));
    const uint64_t widths[paletteKindCount] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFFFFFFFFFFull};
    for (int round = 0; round < 80; round++) {
        int kind = round % paletteKindCount;
        uint32_t count = round < 8 ? (uint32_t)round / 4 : 1 + (uint32_t)(random() % maxPaletteEntries);
        uint64_t shared = random() & widths[kind], sharedBytes = random() & widths[kind];
        std::vector<uint64_t> values(count);
        for (uint64_t& v : values) {
            v = random() & widths[kind];
            if (round % 3 == 0) v = (v & ~sharedBytes) | (shared & sharedBytes);
            if (random() % 5 == 0 && &v != values.data()) v = values[random() % (&v - values.data())];
        }
        std::vector<uint64_t> expected = values;
        std::sort(expected.begin(), expected.end());
        // Carrying each value's index, equal values keep the order they came in.
        std::vector<uint64_t> carried = values, carriedExpected;
        for (size_t j = 0; j < count; j++) carried[j] |= (uint64_t)j << paletteOriginShift;
        carriedExpected = carried;
        std::stable_sort(carriedExpected.begin(), carriedExpected.end(), [](uint64_t a, uint64_t b) {
            return (a & paletteOrderValueMask) < (b & paletteOrderValueMask);
        });
        sortPaletteValues(kind, values.data(), count, scratch.get());
        ASSERT_EQ(values, expected) << "round " << round;
        sortCarriedPaletteValues(kind, carried.data(), count, scratch.get());
        ASSERT_EQ(carried, carriedExpected) << "round " << round << ", carried";
    }
}

// Large palettes of the 32-bit kinds whose values share whole runs of bits, so that any
// number of the sort's moves is skipped (all values equal, one move, two, none skipped),
// against a full sort; sizes about where the sort changes its digits.
TEST_F(PaletteOrder, SortingSkipsTheDigitsAllValuesShare) {
    std::mt19937_64 random(4);
    auto scratch = std::unique_ptr<PaletteOrderScratch, FreeDeleter>(
        (PaletteOrderScratch*)malloc(sizeof(PaletteOrderScratch)));
    // Bits that vary; the others are shared.
    const uint32_t varying[] = {0, 0x7FF, 0x3FF800, 0xFFC00000u, 0x3FFFFF, 0xFFFFF800u, 0xFFC007FFu,
                                0xFFFFFFFFu, 0x80000001u, 0x400};
    for (uint32_t count : {1023u, 1024u, 1500u, (uint32_t)maxPaletteEntries})
        for (uint32_t mask : varying)
            for (int kind : {paletteColorEndpoints, paletteColorSelectors}) {
                uint32_t shared = (uint32_t)random() & ~mask;
                std::vector<uint64_t> values(count);
                for (uint64_t& v : values) v = ((uint32_t)random() & mask) | shared;
                std::vector<uint64_t> expected = values;
                std::sort(expected.begin(), expected.end());
                std::vector<uint64_t> carried = values;
                for (size_t j = 0; j < count; j++) carried[j] |= (uint64_t)j << paletteOriginShift;
                sortPaletteValues(kind, values.data(), count, scratch.get());
                ASSERT_EQ(values, expected) << "count " << count << ", varying bits " << std::hex << mask;
                sortCarriedPaletteValues(kind, carried.data(), count, scratch.get());
                for (size_t j = 0; j < count; j++) {
                    ASSERT_EQ(carried[j] & paletteOrderValueMask, expected[j]) << "count " << count << ", carried";
                    if (j > 0 && expected[j] == expected[j - 1]) {
                        ASSERT_LT(carried[j - 1], carried[j]) << "count " << count << ", stable";
                    }
                }
            }
}

// The slots' forms as the set-up writes them, of every set and kind, byte for byte as
// setSlotForm writes them one slot at a time over the same prior contents: blocks and
// groups whole and cut short; and the alpha endpoint boxes.
TEST_F(PaletteOrder, SetUpWritesTheFormsOfEverySlot) {
    auto expected = std::unique_ptr<PaletteOrderScratch, FreeDeleter>(
        (PaletteOrderScratch*)malloc(sizeof(PaletteOrderScratch)));
    std::mt19937_64 random(71);
    for (int set = 0; set < orderKernelSetCount; set++) {
        if (!orderKernelSetAvailable(set)) continue;
        for (int kind = 0; kind < 4; kind++)
            for (uint32_t n : {1u, 31u, 64u, 65u, 1000u, (uint32_t)maxPaletteEntries}) {
                std::vector<uint64_t> values = makePalette(random, kind, n, 0);
                std::sort(values.begin(), values.end());
                memset(scratch, 0xA5, sizeof *scratch);
                memcpy(expected.get(), scratch, sizeof *scratch);
                OrderSlots o;
                initOrderSlots(&o, kind, values.data(), n, scratch, set, 0);
                for (uint32_t j = 0; j < n; j++) setSlotForm(expected.get(), kind, o.form, j, values[j]);
                std::string what = "set " + std::to_string(set) + " kind " + std::to_string(kind) + " n " +
                                   std::to_string(n);
                ASSERT_EQ(memcmp(scratch->selectorBytes, expected->selectorBytes, sizeof scratch->selectorBytes), 0)
                    << what;
                ASSERT_EQ(memcmp(scratch->dead32, expected->dead32, sizeof scratch->dead32), 0) << what;
            }
        // The boxes of alpha endpoint blocks, which bound the blocks' distances, against the
        // least and largest endpoints of each block, and again after squeezes.
        for (uint32_t n : {70u, 2100u, (uint32_t)maxPaletteEntries}) {
            std::vector<uint64_t> values = makePalette(random, paletteAlphaEndpoints, n, 0);
            std::sort(values.begin(), values.end());
            OrderSlots o;
            initOrderSlots(&o, paletteAlphaEndpoints, values.data(), n, scratch, set, 1);
            for (int squeezes = 0; squeezes < 3; squeezes++) {
                for (uint32_t b = 0; b < blocksOf(o.slots); b++)
                    for (unsigned field = 0; field < 2; field++) {
                        uint32_t low = 255, high = 0;
                        for (uint32_t j = b * paletteOrderBlock; j < blockEnd(&o, b); j++) {
                            uint32_t f = (uint32_t)(values[j] >> 8 * field & 255);
                            low = std::min(low, f);
                            high = std::max(high, f);
                        }
                        ASSERT_EQ(scratch->box.low[field][b], low) << "set " << set << " n " << n << " block " << b;
                        ASSERT_EQ(scratch->box.high[field][b], high) << "set " << set << " n " << n << " block " << b;
                    }
                for (uint32_t slots = o.slots; o.slots == slots;) {
                    uint32_t j = (uint32_t)(random() % o.slots);
                    if (isLive(&o, j)) removeSlot(&o, j);
                }
            }
        }
    }
}

}  // namespace
