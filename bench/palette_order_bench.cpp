// Palette order recovery: the first version (full distance pass and the plain selection
// at every placement) against the current one, per palette kind and size, for palettes
// in nearest-neighbour order (ranks 0, as encoders leave them) and shuffled (any rank),
// and on palettes dumped from decoded files.
#include "baseline/baseline.inc"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "bench_samples.h"
#include "rebuild/palette_coding.h"
#include "rebuild/palette_order.h"

namespace {

// A zeroed scratch that starts on a cache line, as the decoder's does in a workspace.
PaletteOrderScratch* newOrderScratch() {
    // Rounded up to a multiple of 64, as aligned_alloc asks for a size that is a multiple of the
    // alignment: 100 bytes would become 163 / 64 * 64 = 128. The caller releases the memory with
    // free.
    size_t size = (sizeof(PaletteOrderScratch) + 63) / 64 * 64;
    void* scratch = aligned_alloc(64, size);
    if (scratch) memset(scratch, 0, size);
    return (PaletteOrderScratch*)scratch;
}

// A palette in file order and the varint ranks that lead back to that order. The entries serve
// both as the input of a recovery and as its expected result.
struct OrderCase {
    std::vector<uint64_t> entries;
    std::vector<uint8_t> ranks;
};

// Builds each case once and keeps it, since counting ranks takes time that grows with the square
// of n. The references handed out stay valid because a std::map does not move its elements when
// others are added.
const OrderCase& orderCase(int kind, uint32_t n, bool nearest) {
    static std::map<std::tuple<int, uint32_t, bool>, OrderCase> cases;
    auto key = std::make_tuple(kind, n, nearest);
    auto found = cases.find(key);
    if (found != cases.end()) return found->second;
    OrderCase& c = cases[key];
    // The seed depends on kind and n but not on the order, so the nearest and the shuffled case of
    // a size start from the same random entries. Kind 2 with 256 entries uses 1000 + 14 + 256 =
    // 1270.
    makeOrderedPalette(kind, n, nearest, 1000 + kind * 7 + n, &c.entries, &c.ranks);
    return c;
}

void setLabel(benchmark::State& state, int kind, bool nearest) {
    static const char* kinds[4] = {"color endpoints", "color selectors", "alpha endpoints",
                                   "alpha selectors"};
    state.SetLabel(std::string(kinds[kind]) + (nearest ? ", nearest order" : ", random order"));
}

// Measures the baseline recovery. The argument list it shares with BM_OrderFast has a fourth
// value, the kernel set, which is not read here.
void BM_OrderPlain(benchmark::State& state) {
    int kind = (int)state.range(0);
    uint32_t n = (uint32_t)state.range(1);
    bool nearest = state.range(2) != 0;
    const OrderCase& c = orderCase(kind, n, nearest);
    std::vector<uint64_t> remaining, ordered(n);
    std::vector<baseline::PaletteCandidate> candidates(n);
    for (auto _ : state) {
        // The recovery gets a writable pointer to these entries and advances the rank cursor, so
        // both are set up anew each time. The copy is part of the timed work, here and in the
        // other recovery benchmarks, which keeps them comparable.
        remaining = c.entries;
        ByteCursor ranks{c.ranks.data(), c.ranks.size(), 0, 0};
        if (!baseline::recoverPaletteOrderPlain(kind, remaining.data(), n, &ranks,
                                                candidates.data(),
                                                ordered.data()) ||
            ordered != c.entries)
            state.SkipWithError("wrong order");
    }
    state.SetItemsProcessed(state.iterations() * n);
    setLabel(state, kind, nearest);
}

// The current recovery with each kernel set: plain, AVX2, AVX-512 where the processor has it.
void BM_OrderFast(benchmark::State& state) {
    int kind = (int)state.range(0);
    uint32_t n = (uint32_t)state.range(1);
    bool nearest = state.range(2) != 0;
    int set = (int)state.range(3);
    // Tested before anything is built, so that kernels the processor cannot execute are never
    // called.
    if (!orderKernelSetAvailable(set)) {
        state.SkipWithError("kernel set missing on this processor");
        return;
    }
    const OrderCase& c = orderCase(kind, n, nearest);
    std::vector<uint64_t> remaining, ordered(n);
    // One scratch serves all iterations and is zeroed only at its creation, so later iterations
    // find what earlier ones left in it.
    PaletteOrderScratch* scratch = newOrderScratch();
    for (auto _ : state) {
        remaining = c.entries;
        ByteCursor ranks{c.ranks.data(), c.ranks.size(), 0, 0};
        if (!recoverPaletteOrderUsing(kind, remaining.data(), n, &ranks, scratch, ordered.data(), set) ||
            ordered != c.entries)
            state.SkipWithError("wrong order");
    }
    free(scratch);
    state.SetItemsProcessed(state.iterations() * n);
    setLabel(state, kind, nearest);
}

void orderArgs(benchmark::internal::Benchmark* b) {
    // 2 orders, 4 kinds and 4 sizes make 32 runs, each with the best kernel set.
    for (int nearest : {1, 0})
        for (int kind = 0; kind < 4; kind++)
            for (int n : {256, 1024, 4096, 8192}) b->Args({kind, n, nearest, orderKernelsBest});
    b->ArgNames({"kind", "n", "nearest", "set"})->Unit(benchmark::kMillisecond);
}

void kernelSetArgs(benchmark::internal::Benchmark* b) {
    // Compares the kernel sets at 8192 entries only, over both orders and all four kinds.
    for (int nearest : {1, 0})
        for (int kind = 0; kind < 4; kind++)
            for (int set = 0; set < orderKernelSetCount; set++) b->Args({kind, 8192, nearest, set});
    b->ArgNames({"kind", "n", "nearest", "set"})->Unit(benchmark::kMillisecond);
}

// Palettes dumped from decoded files, named by QVTX_ORDER_PALETTES: records of a 32-bit kind,
// a 32-bit count and count 64-bit values in file order. Per kind, the palettes of the file
// with their ranks, as the compressor counts them.
struct DumpedPalettes {
    // The cases are grouped by palette kind, which is the index.
    std::vector<OrderCase> cases[4];
    // True only when a dump was opened and every record read from it was accepted.
    bool read;
};

const DumpedPalettes& dumpedPalettes() {
    // The lambda runs once, on the first call, so every benchmark over kinds and kernel sets
    // shares one reading of the dump. With the variable unset or the file not opened, read stays
    // false and the benchmarks skip themselves.
    static DumpedPalettes dumped = [] {
        DumpedPalettes d{};
        const char* path = getenv("QVTX_ORDER_PALETTES");
        FILE* file = path ? fopen(path, "rb") : nullptr;
        if (!file) return d;
        PaletteOrderScratch* scratch = newOrderScratch();
        // Kind, then count, taken as raw 32-bit values, so the dump must have the byte order of
        // this machine.
        uint32_t head[2];
        d.read = true;
        while (fread(head, sizeof head, 1, file) == 1) {
            OrderCase c;
            c.entries.resize(head[1]);
            // The kind is checked before it is used as an index into cases, and a record with
            // fewer values than its count rejects the dump.
            if (head[0] > 3 || head[1] > maxPaletteEntries ||
                fread(c.entries.data(), sizeof(uint64_t), head[1], file) != head[1]) {
                d.read = false;
                break;
            }
            // Only receives output of the ranking; the ranks are what the case keeps.
            std::vector<uint64_t> sorted(head[1]);
            std::vector<uint32_t> ranks(head[1]);
            if (!rankPaletteOrder((int)head[0], c.entries.data(), head[1], scratch, sorted.data(), ranks.data(),
                                  orderKernelsBest)) {
                d.read = false;
                break;
            }
            // Stored as varints because the recovery reads its ranks through a byte cursor, as it
            // does in the generated cases.
            for (uint32_t r : ranks) appendVarint(c.ranks, r);
            d.cases[head[0]].push_back(std::move(c));
        }
        free(scratch);
        fclose(file);
        return d;
    }();
    return dumped;
}

// Every dumped palette of one kind, recovered with a kernel set; items are entries.
void BM_OrderDumped(benchmark::State& state) {
    // One iteration recovers all palettes of the kind, so its time depends on the dump; the item
    // rate is the figure to compare between kernel sets.
    int kind = (int)state.range(0), set = (int)state.range(1);
    const DumpedPalettes& dumped = dumpedPalettes();
    if (!dumped.read) {
        state.SkipWithError("set QVTX_ORDER_PALETTES to a readable palette dump");
        return;
    }
    if (!orderKernelSetAvailable(set)) {
        state.SkipWithError("kernel set missing on this processor");
        return;
    }
    PaletteOrderScratch* scratch = newOrderScratch();
    // Sized for the largest palette and reused for all of them. The check below therefore compares
    // just the first n entries instead of whole vectors.
    std::vector<uint64_t> remaining, ordered(maxPaletteEntries);
    uint64_t entries = 0;
    for (auto _ : state)
        for (const OrderCase& c : dumped.cases[kind]) {
            remaining = c.entries;
            uint32_t n = (uint32_t)remaining.size();
            ByteCursor ranks{c.ranks.data(), c.ranks.size(), 0, 0};
            if (!recoverPaletteOrderUsing(kind, remaining.data(), n, &ranks, scratch, ordered.data(), set) ||
                !std::equal(c.entries.begin(), c.entries.end(), ordered.begin()))
                state.SkipWithError("wrong order");
            // Summed as the loop runs, because the palettes differ in size and no fixed count per
            // iteration is at hand.
            entries += n;
        }
    free(scratch);
    state.SetItemsProcessed((int64_t)entries);
    static const char* kinds[4] = {"color endpoints", "color selectors", "alpha endpoints", "alpha selectors"};
    state.SetLabel(std::string(kinds[kind]) + ", " + std::to_string(dumped.cases[kind].size()) + " palettes");
}

void dumpedArgs(benchmark::internal::Benchmark* b) {
    for (int kind = 0; kind < 4; kind++)
        for (int set = 0; set < orderKernelSetCount; set++) b->Args({kind, set});
    b->ArgNames({"kind", "set"})->Unit(benchmark::kMillisecond);
}

}  // namespace

// Only this group needs the palette dump; the ones below generate their own palettes.
BENCHMARK(BM_OrderDumped)->Apply(dumpedArgs);
BENCHMARK(BM_OrderPlain)->Apply(orderArgs);
BENCHMARK(BM_OrderFast)->Apply(orderArgs);
// The second registration of the same function gets its own name, so that the kernel comparison
// can be told apart and filtered from the size series.
BENCHMARK(BM_OrderFast)->Apply(kernelSetArgs)->Name("BM_OrderKernelSet");
