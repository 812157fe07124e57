// The per-byte and per-symbol primitives of rebuilding, first version against current:
// the CRC-16 over a whole file, the writing of one Huffman code (directly and through a
// sink), the palette lookup of one block value, and the collection of a palette's
// distinct values from the blocks by each kernel set.
#include "baseline/baseline.inc"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "bits/bit_buffer.h"
#include "bits/bit_run.h"
#include "bits/huffman.h"
#include "crn/crc16.h"
#include "crn/static_tables.h"
#include "rebuild/palette_collect.h"
#include "rebuild/palette_table.h"

namespace {

std::vector<uint8_t> randomBytes(size_t n) {
    std::mt19937_64 random(1);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = (uint8_t)random();
    return bytes;
}

void BM_Crc16Plain(benchmark::State& state) {
    std::vector<uint8_t> bytes = randomBytes((size_t)state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(baseline::crc16(bytes.data(), bytes.size()));
    state.SetBytesProcessed(state.iterations() * (int64_t)bytes.size());
}

void BM_Crc16(benchmark::State& state) {
    std::vector<uint8_t> bytes = randomBytes((size_t)state.range(0));
    if (crc16(bytes.data(), bytes.size()) != baseline::crc16(bytes.data(), bytes.size()))
        state.SkipWithError("different CRC");
    for (auto _ : state) benchmark::DoNotOptimize(crc16(bytes.data(), bytes.size()));
    state.SetBytesProcessed(state.iterations() * (int64_t)bytes.size());
}

// A code of 256 symbols with lengths 3 to 12, as a skewed CRN index table has, and a
// million symbols drawn with matching skew.
template <class Table>
void makeCode(Table* table, int (*build)(Table*)) {
    table->symbolCount = 256;
    for (uint32_t s = 0; s < 256; s++) {
        uint32_t length = 3;
        while (length < 12 && (s >> (length - 3)) != 0) length++;
        table->codeLengths[s] = (uint8_t)length;
    }
    // Kraft: 2/8 + ... is below 1 for these lengths, so the code is valid (incomplete).
    build(table);
}

std::vector<uint32_t> skewedSymbols() {
    std::mt19937_64 random(2);
    std::vector<uint32_t> symbols(1 << 20);
    for (auto& s : symbols) s = (uint32_t)(random() % 256) >> (random() % 8);
    return symbols;
}

void BM_EncodeSymbolPlain(benchmark::State& state) {
    static baseline::HuffmanTable table;
    makeCode<baseline::HuffmanTable>(&table, baseline::buildHuffmanTable);
    std::vector<uint32_t> symbols = skewedSymbols();
    std::vector<uint8_t> out(symbols.size() * 2);
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0);
        baseline::BitBuffer bits = {out.data(), out.data(), out.size(), 0, 0};
        for (uint32_t s : symbols) baseline::encodeSymbol(&bits, &table, s);
        if (bits.error) state.SkipWithError("encode failed");
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)symbols.size());
}

void BM_EncodeSymbol(benchmark::State& state) {
    static HuffmanTable table;
    makeCode<HuffmanTable>(&table, buildHuffmanTable);
    std::vector<uint32_t> symbols = skewedSymbols();
    std::vector<uint8_t> out(symbols.size() * 2);
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0);
        BitBuffer bits = {out.data(), out.data(), out.size(), 0, 0};
        for (uint32_t s : symbols) encodeSymbol(&bits, &table, s);
        if (bits.error) state.SkipWithError("encode failed");
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)symbols.size());
}

void BM_EncodeSymbolSink(benchmark::State& state) {
    static HuffmanTable table;
    makeCode<HuffmanTable>(&table, buildHuffmanTable);
    std::vector<uint32_t> symbols = skewedSymbols();
    std::vector<uint8_t> out(symbols.size() * 2);
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0);
        BitBuffer bits = {out.data(), out.data(), out.size(), 0, 0};
        BitSink sink = beginBitSink(&bits);
        for (uint32_t s : symbols) encodeSymbolTo(&sink, &table, s);
        endBitSink(sink, &bits);
        if (bits.error) state.SkipWithError("encode failed");
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)symbols.size());
}

// Lists of code words, as the level coders gather them (240 at a time), into a bit run:
// range(0) 0 the plain writer, 1 the best the processor has.
void BM_CodeWordList(benchmark::State& state) {
    static HuffmanTable table;
    makeCode<HuffmanTable>(&table, buildHuffmanTable);
    std::vector<uint32_t> words;
    for (uint32_t s : skewedSymbols()) words.push_back(codeWordOf(&table, s));
    std::vector<uint8_t> out(words.size() * 2 + 64);
    RunCodeWordListFn* write = state.range(0) ? bestRunCodeWordList() : runCodeWordList;
    const uint32_t listSize = 240;
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0);
        BitBuffer bits = {out.data(), out.data(), out.size(), 0, 0};
        BitSink sink = beginBitSink(&bits);
        BitRun run = beginBitRun(&sink);
        uint32_t missing = 0;
        for (size_t i = 0; i < words.size(); i += listSize)
            missing |= write(&run, words.data() + i, (uint32_t)std::min<size_t>(listSize, words.size() - i));
        endBitRun(run, &sink);
        endBitSink(sink, &bits);
        if (missing) state.SkipWithError("a word without a code");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)words.size());
}

// A palette of range(0) entries with a few repeated values, looked up with values drawn
// from it (no ordinals are needed: repeated values are not asked for).
struct LookupSample {
    std::vector<uint64_t> palette;
    std::vector<uint64_t> asked;
};

LookupSample lookupSample(uint32_t entries) {
    std::mt19937_64 random(3);
    LookupSample sample;
    for (uint32_t i = 0; i < entries; i++) sample.palette.push_back(random() & 0xFFFFFFFF);
    for (uint32_t i = 0; i < entries / 64; i++) sample.palette[random() % entries] = sample.palette[0];
    for (int i = 0; i < (1 << 20); i++) {
        uint64_t v = sample.palette[random() % entries];
        sample.asked.push_back(v == sample.palette[0] ? sample.palette[entries - 1] : v);
    }
    return sample;
}

template <class Table>
void lookUpSample(benchmark::State& state, void (*index)(Table*),
                  uint32_t (*find)(const Table*, uint64_t, ByteCursor*)) {
    LookupSample sample = lookupSample((uint32_t)state.range(0));
    Table* table = (Table*)calloc(1, sizeof(Table));
    for (size_t i = 0; i < sample.palette.size(); i++) table->values[i] = sample.palette[i];
    table->count = (uint32_t)sample.palette.size();
    index(table);
    ByteCursor none = {zeroArea, 0, 0, 0};
    for (auto _ : state) {
        uint32_t sum = 0;
        for (uint64_t v : sample.asked) sum += find(table, v, &none);
        benchmark::DoNotOptimize(sum);
    }
    if (none.error) state.SkipWithError("an ordinal was read");
    free(table);
    state.SetItemsProcessed(state.iterations() * (int64_t)sample.asked.size());
}

uint32_t findCurrent(const PaletteTable* table, uint64_t value, ByteCursor* ordinals) {
    return findPaletteIndex(table, value, ordinals);
}

void BM_PaletteLookupPlain(benchmark::State& state) {
    lookUpSample<baseline::PaletteTable>(state, baseline::indexPalette, baseline::findPaletteIndex);
}
void BM_PaletteLookup(benchmark::State& state) { lookUpSample<PaletteTable>(state, indexPalette, findCurrent); }

// 2^20 DXT5 blocks using range(1) distinct values of every kind, as neighbouring blocks
// do in runs, collected for palettes of 8192 entries by kernel set range(0), or as the
// rebuild collects them where it is -1: the best set, and the alpha endpoints through the map.
struct CollectSample {
    std::vector<uint8_t> alpha, endpoints, selectors;
    BlockValues values = {};
};

CollectSample collectSample(uint32_t distinct) {
    std::mt19937_64 random(5);
    std::vector<uint64_t> pool(distinct);
    for (uint64_t& v : pool) v = random();
    const size_t blocks = 1 << 20;
    CollectSample sample;
    sample.alpha.resize(8 * blocks);
    sample.endpoints.resize(4 * blocks);
    sample.selectors.resize(4 * blocks);
    uint64_t current = pool[0];
    for (size_t b = 0; b < blocks; b++) {
        if (random() % 3 == 0) current = pool[random() % distinct];
        memcpy(&sample.alpha[8 * b], &current, 8);
        memcpy(&sample.endpoints[4 * b], &current, 4);
        uint32_t selectors = (uint32_t)(current >> 32);
        memcpy(&sample.selectors[4 * b], &selectors, 4);
    }
    sample.values.alphaBlocks = sample.alpha.data();
    sample.values.colorEndpoints = sample.endpoints.data();
    sample.values.colorSelectors = sample.selectors.data();
    return sample;
}

// The kernel set range(0) names (-1: the best), null with the run marked where it is missing.
const CollectKernels* benchKernels(benchmark::State& state) {
    int set = (int)state.range(0);
    const CollectKernels* kernels = collectKernels(set < 0 ? collectKernelsBest : set);
    if (!kernels) state.SkipWithError("kernel set missing");
    return kernels;
}

// A table as the rebuild leaves it for the next collection.
void clearTable(PaletteTable* table) {
    memset(table->slots, 0, ((size_t)table->slotMask + 1) * sizeof table->slots[0]);
    table->slotMask = 0;
    table->count = 0;
}

void BM_PaletteCollect(benchmark::State& state) {
    const CollectKernels* kernels = benchKernels(state);
    if (!kernels) return;
    CollectSample sample = collectSample((uint32_t)state.range(1));
    uint64_t blocks = sample.alpha.size() / 8;
    PaletteTable* table = (PaletteTable*)calloc(1, sizeof(PaletteTable));
    std::vector<uint64_t> scratch(denseAlphaEndpointWords);
    for (auto _ : state) {
        for (int kind = 0; kind < paletteKindCount; kind++) {
            clearTable(table);
            int ok = state.range(0) < 0 && kind == paletteAlphaEndpoints
                         ? collectAlphaEndpointsDense(table, &sample.values, blocks, maxPaletteEntries, scratch.data())
                         : kernels->collect[kind](table, &sample.values, blocks, maxPaletteEntries);
            if (!ok) state.SkipWithError("too many values");
        }
    }
    free(table);
    state.SetItemsProcessed(state.iterations() * (int64_t)blocks * paletteKindCount);
}

// The same blocks' endpoint and selector words numbered, as a DXT1 file coded by distinct
// numbers has them.
void BM_PaletteNumber(benchmark::State& state) {
    const CollectKernels* kernels = benchKernels(state);
    if (!kernels) return;
    CollectSample sample = collectSample((uint32_t)state.range(1));
    uint64_t blocks = sample.endpoints.size() / 4;
    PaletteTable* table = (PaletteTable*)calloc(1, sizeof(PaletteTable));
    std::vector<uint16_t> numbers(blocks);
    for (auto _ : state) {
        for (int kind = 0; kind < numberedPaletteCount; kind++) {
            clearTable(table);
            const uint8_t* words = kind == paletteColorEndpoints ? sample.endpoints.data() : sample.selectors.data();
            if (!kernels->number[kind](table, words, blocks, maxPaletteEntries, numbers.data()))
                state.SkipWithError("too many values");
        }
    }
    free(table);
    state.SetItemsProcessed(state.iterations() * (int64_t)blocks * numberedPaletteCount);
}

}  // namespace

BENCHMARK(BM_Crc16Plain)->Arg(1 << 20);
BENCHMARK(BM_Crc16)->Arg(1 << 20);
BENCHMARK(BM_EncodeSymbolPlain);
BENCHMARK(BM_EncodeSymbol);
BENCHMARK(BM_EncodeSymbolSink);
BENCHMARK(BM_CodeWordList)->Arg(0)->Arg(1);
BENCHMARK(BM_PaletteLookupPlain)->Arg(256)->Arg(4096)->Arg(8192);
BENCHMARK(BM_PaletteLookup)->Arg(256)->Arg(4096)->Arg(8192);
BENCHMARK(BM_PaletteCollect)->ArgsProduct({{collectKernelsPlain, collectKernelsAvx2, -1}, {500, 6000}});
BENCHMARK(BM_PaletteNumber)->ArgsProduct({{collectKernelsPlain, collectKernelsAvx2}, {500, 6000}});
