// Speed of qvtx's modeller (read, model, prove) on CRN files made from the corpus DDS
// files, and of the whole compression path on a run of them, single-threaded and on all cores.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bits/grow_buffer.h"
#include "crn/static_tables.h"
#include "crnsynth/dds_import.h"
#include "crnsynth/synth_params.h"
#include "pack/crn_model.h"
#include "pack/packer.h"
#include "platform/files.h"

namespace {

// The corpus stands beside the project: ../shared/corpus from the source tree.
std::string corpusDir() {
    // The path comes from where the compiler found this source: p/bench/pack_bench.cpp gives
    // p/bench/../../shared/corpus, a directory beside p.
    std::string source = __FILE__;
    return source.substr(0, source.rfind('/')) + "/../../shared/corpus";
}

// A file that cannot be opened gives an empty vector, the same as an empty file; crnFromCorpus
// treats both as missing.
std::vector<uint8_t> readAll(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return bytes;
    uint8_t piece[65536];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, file)) > 0) bytes.insert(bytes.end(), piece, piece + got);
    fclose(file);
    return bytes;
}

// An empty result stands for a missing file as well as a failed conversion, so callers need just
// one test before they skip.
std::vector<uint8_t> crnFromCorpus(const char* name) {
    std::vector<uint8_t> dds = readAll(corpusDir() + "/" + name);
    GrowBuffer out = {};
    if (dds.empty() || !crnFromDds(dds.data(), dds.size(), &out)) return {};
    std::vector<uint8_t> crn(out.data, out.data + out.size);
    freeGrowBuffer(&out);
    return crn;
}

// Reading and converting the DDS file happens before the loop and is not timed. Freeing the model
// is part of each timed iteration.
void modelFile(benchmark::State& state, const char* name) {
    std::vector<uint8_t> crn = crnFromCorpus(name);
    if (crn.empty()) {
        state.SkipWithError("corpus not present");
        return;
    }
    for (auto _ : state) {
        CrnModel model;
        if (modelCrnFile(crn.data(), crn.size(), &model, nullptr) != crnModelOk) {
            state.SkipWithError("not modelled");
            return;
        }
        freeCrnModel(&model);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)crn.size());
}

void BM_ModelDxt1(benchmark::State& state) { modelFile(state, "test-dxt1.dds"); }
void BM_ModelDxt5(benchmark::State& state) { modelFile(state, "test-dxt5.dds"); }
BENCHMARK(BM_ModelDxt1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelDxt5)->Unit(benchmark::kMillisecond);

// 32 files: the two corpus-derived ones alternating, a few bytes apart.
void BM_PackRun(benchmark::State& state) {
    std::vector<uint8_t> a = crnFromCorpus("test-dxt1.dds"), b = crnFromCorpus("test-dxt5.dds");
    if (a.empty() || b.empty()) {
        state.SkipWithError("corpus not present");
        return;
    }
    std::vector<uint8_t> input;
    for (int i = 0; i < 32; i++) {
        const std::vector<uint8_t>& f = i % 2 ? b : a;
        input.insert(input.end(), f.begin(), f.end());
        // The single byte i keeps neighbouring files from touching and shifts where the next one
        // starts. With i from 0 to 31 the input holds 16 files of each format.
        input.push_back((uint8_t)i);
    }
    // Argument 0 stands for one thread per processor.
    uint32_t threads = state.range(0) ? (uint32_t)state.range(0) : processorCount();
    for (auto _ : state) {
        // Output goes to the null device, so disk speed stays out of the figure while the writer
        // still does its work.
        FILE* sink = fopen("/dev/null", "wb");
        ContainerWriter writer = {sink, 0, 0};
        PackSettings settings = {};
        settings.threadCount = threads;
        // 512 MiB.
        settings.memoryLimit = 536870912ull;
        PackStatistics statistics;
        packBytes(input.data(), input.size(), &settings, &writer, &statistics);
        fclose(sink);
        // The speed only means something if every one of the 32 embedded files was found and
        // modelled, so a lower count marks the run as failed.
        if (statistics.crnModelled != 32) state.SkipWithError("not all modelled");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)input.size());
}
// Timed by the wall clock, since with several threads the main thread's CPU time would miss most
// of the work.
BENCHMARK(BM_PackRun)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
