// Rebuilding whole CRN files, first version against current, on files like the ones
// encoders write (nearest-neighbour palette order, full mip chains), and the level data
// coding alone per 4x4 block (DXT1 by distinct numbers in the current code).
#include "baseline/baseline.inc"

#include <benchmark/benchmark.h>

#include <map>
#include <tuple>

#include "bench_samples.h"
#include "rebuild/block_decoder.h"
#include "rebuild/block_map.h"
#include "rebuild/level_coding.h"
#include "rebuild/numbered_level_coding.h"
#include "rebuild/palette_coding.h"

namespace baseline_levels {
// The same setup text is compiled twice, in two namespaces, so each version gets its own LevelRun
// and level functions. The macros are undefined after each inclusion so that the next one can
// define them anew.
#define NS baseline
#include "rebuild_level_setup.inc"
#undef NS
}  // namespace baseline_levels

namespace current_levels {
#define NS
#define NUMBERED_DXT1
#include "rebuild_level_setup.inc"
#undef NUMBERED_DXT1
#undef NS
}  // namespace current_levels

namespace {

// Samples are made on first use and kept until the program ends. References into a std::map
// survive later insertions, so callers may hold theirs. The level benchmarks at 8192 entries reuse
// the 2048, one-face samples of the decode benchmarks, because the keys are equal. A failed sample
// is kept too and is not tried again.
const BenchSample& sample(uint32_t format, uint32_t size, uint32_t faces, uint32_t entries) {
    static std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, BenchSample> samples;
    auto key = std::make_tuple(format, size, faces, entries);
    auto found = samples.find(key);
    if (found != samples.end()) return found->second;
    return samples[key] = makeBenchSample(format, size, faces, entries, 77 + size + format);
}

template <int (*decode)(const CrnLayout*, StreamSet*, GrowBuffer*)>
void decodeSample(benchmark::State& state) {
    uint32_t format = (uint32_t)state.range(0), size = (uint32_t)state.range(1);
    uint32_t faces = (uint32_t)state.range(2), entries = (uint32_t)state.range(3);
    const BenchSample& s = sample(format, size, faces, entries);
    if (!s.ok) {
        state.SkipWithError("no sample");
        return;
    }
    for (auto _ : state) {
        // Decoding takes the streams by mutable pointer, so each pass starts from fresh ones. The
        // output starts empty as well, which makes growing it part of the measured time.
        StreamSet streams = benchStreams(&s.model);
        GrowBuffer output = {};
        int ok = decode(&s.model.layout, &streams, &output);
        // The size is compared first so that memcmp stays within the expected file. The check is
        // inside the timed loop, for both versions alike.
        if (!ok || output.size != s.file.size() || memcmp(output.data, s.file.data(), output.size) != 0)
            state.SkipWithError("wrong file");
        freeGrowBuffer(&output);
    }
    // Throughput counts bytes of the rebuilt file, not of the model streams read.
    state.SetBytesProcessed(state.iterations() * (int64_t)s.file.size());
    state.SetLabel(std::string(format == crnFormatDxt5 ? "DXT5 " : "DXT1 ") + std::to_string(size) +
                   (faces == 6 ? " cube" : "") + ", palettes " + std::to_string(entries));
}

void BM_DecodeBlockPlain(benchmark::State& state) { decodeSample<baseline::decodeBlock>(state); }
// Gives the current decoder the exact function type that the template parameter asks for.
int decodeCurrent(const CrnLayout* layout, StreamSet* streams, GrowBuffer* output) {
    return decodeBlock(layout, streams, output);
}
void BM_DecodeBlock(benchmark::State& state) { decodeSample<decodeCurrent>(state); }

// The order must match range(0) to range(3) in decodeSample: {crnFormatDxt5, 512, 6, 2048} is
// labelled "DXT5 512 cube, palettes 2048".
void decodeArgs(benchmark::internal::Benchmark* b) {
    b->Args({crnFormatDxt1, 2048, 1, 8192})->Args({crnFormatDxt5, 2048, 1, 8192});
    b->Args({crnFormatDxt1, 512, 1, 1024})->Args({crnFormatDxt5, 512, 6, 2048});
    b->ArgNames({"format", "size", "faces", "palette"})->Unit(benchmark::kMillisecond);
}

// All four arguments must come from one setup namespace, since the functions take that namespace's
// Run. Preparation happens once, untimed, and every pass codes into the same run.
template <class Run, bool (*prepare)(const BenchSample&, Run*), int (*code)(Run*),
          void (*release)(Run*)>
void levelSample(benchmark::State& state) {
    uint32_t format = (uint32_t)state.range(0);
    uint32_t entries = (uint32_t)state.range(1);
    const BenchSample& s = sample(format, 2048, 1, entries);
    Run run;
    if (!s.ok || !prepare(s, &run)) {
        state.SkipWithError("no sample");
        return;
    }
    for (auto _ : state)
        if (!code(&run)) state.SkipWithError("level coding failed");
    // Checked once after timing, so it sees what the last pass left in the run.
    if (memcmp(run.file.data(), s.file.data(), s.file.size()) != 0) state.SkipWithError("wrong file");
    release(&run);
    state.SetItemsProcessed(state.iterations() * (int64_t)s.model.layout.totalBlocks);
    state.SetLabel(std::string(format == crnFormatDxt5 ? "DXT5" : "DXT1") + " 2048, palettes " +
                   std::to_string(entries) + ", items are 4x4 blocks");
}

void BM_LevelCodingPlain(benchmark::State& state) {
    levelSample<baseline_levels::LevelRun, baseline_levels::prepareLevels,
                baseline_levels::codeAllLevels, baseline_levels::releaseLevels>(state);
}
void BM_LevelCoding(benchmark::State& state) {
    levelSample<current_levels::LevelRun, current_levels::prepareLevels,
                current_levels::codeAllLevels, current_levels::releaseLevels>(state);
}

}  // namespace

BENCHMARK(BM_DecodeBlockPlain)->Apply(decodeArgs);
BENCHMARK(BM_DecodeBlock)->Apply(decodeArgs);
void levelArgs(benchmark::internal::Benchmark* b) {
    // Two formats by two palette sizes give four runs; levelSample fixes the size at 2048 and the
    // faces at one.
    for (int format : {crnFormatDxt1, crnFormatDxt5})
        for (int entries : {256, 8192}) b->Args({format, entries});
    b->ArgNames({"format", "palette"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_LevelCodingPlain)->Apply(levelArgs);
BENCHMARK(BM_LevelCoding)->Apply(levelArgs);
