// Speed of the test-file writer on the largest files it makes (4096x4096 DXT5, full mip
// chain, 8192-entry palettes in both orders), and of the CRN reader on such a file.
#include <benchmark/benchmark.h>

#include "bits/grow_buffer.h"
#include "crn/static_tables.h"
#include "crnsynth/synth_params.h"
#include "pack/crn_content.h"

namespace {

SynthParams largestParams(uint32_t order) {
    SynthParams params;
    defaultSynthParams(&params);
    params.format = crnFormatDxt5;
    params.width = params.height = 4096;
    params.levelCount = 13;
    for (int kind = 0; kind < 4; kind++) params.paletteCounts[kind] = 8192;
    params.order = order;
    return params;
}

void writeLargest(benchmark::State& state) {
    SynthParams params = largestParams((uint32_t)state.range(0));
    uint64_t bytes = 0;
    for (auto _ : state) {
        GrowBuffer out = {};
        if (!synthesizeCrn(&params, &out)) state.SkipWithError("synthesis failed");
        bytes += out.size;
        freeGrowBuffer(&out);
    }
    state.SetBytesProcessed((int64_t)bytes);
}
BENCHMARK(writeLargest)->Arg(synthOrderRandom)->Arg(synthOrderNearest)->Unit(benchmark::kMillisecond);

void readLargest(benchmark::State& state) {
    SynthParams params = largestParams(synthOrderRandom);
    GrowBuffer file = {};
    if (!synthesizeCrn(&params, &file)) state.SkipWithError("synthesis failed");
    for (auto _ : state) {
        CrnContent content;
        if (readCrnContent(file.data, file.size, &content) != crnReadOk) state.SkipWithError("read failed");
        freeCrnContent(&content);
    }
    state.SetBytesProcessed((int64_t)(file.size * state.iterations()));
    freeGrowBuffer(&file);
}
BENCHMARK(readLargest)->Unit(benchmark::kMillisecond);

}  // namespace
