// The per-byte and per-symbol primitives of rebuilding, first version against current:
// the CRC-16 over a whole file and the writing of one Huffman code.
#include "baseline/baseline.inc"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bits/bit_buffer.h"
#include "bits/huffman.h"
#include "crn/crc16.h"
#include "crn/static_tables.h"

namespace {

std::vector<uint8_t> randomBytes(size_t n) {
    std::mt19937_64 random(1);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = (uint8_t)random();
    return bytes;
}

void BM_Crc16Plain(benchmark::State& state) {
    initStaticTables();
    std::vector<uint8_t> bytes = randomBytes((size_t)state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(baseline::crc16(bytes.data(), bytes.size()));
    state.SetBytesProcessed(state.iterations() * (int64_t)bytes.size());
}

void BM_Crc16(benchmark::State& state) {
    initStaticTables();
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

}  // namespace

BENCHMARK(BM_Crc16Plain)->Arg(1 << 20);
BENCHMARK(BM_Crc16)->Arg(1 << 20);
BENCHMARK(BM_EncodeSymbolPlain);
BENCHMARK(BM_EncodeSymbol);
