// A large DXT5 file rebuilt with its levels coded in parts, by its own thread and a number
// of helper threads (0: the levels coded as one), so that the parts' speed-up and overhead
// show apart from a whole run's.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "bench_samples.h"
#include "rebuild/block_decoder.h"
#include "rebuild/level_parts.h"
#include "rebuild/palette_sharing.h"

namespace {

// The file is made on the first call and then shared by every helper count, so all runs decode the
// same bytes. The first call comes before the timed loop.
const BenchSample& sample() {
    static const BenchSample made = makeBenchSample(crnFormatDxt5, 2048, 1, 8192, 91);
    return made;
}

// Restores stay with the file's thread; `helpers` threads code level parts.
struct Helpers {
    uint32_t count;
    std::vector<std::thread> threads;
    // One buffer per helper. The threads hold raw pointers into these, so the vectors must not be
    // resized while a run is in progress.
    std::vector<std::vector<uint8_t>> scratch;

    static void offer(void*, PaletteRestoreOffer*) {}
    // Hands out the indices from front up to but not including back, then -1: with front 0 and
    // back 3 the calls give 0, 1, 2, -1.
    static int takeFront(void*, PaletteRestoreOffer* offer) {
        return offer->front < offer->back ? (int)offer->front++ : -1;
    }
    static void settle(void*, PaletteRestoreOffer*) {}
    // Starts one thread per helper and returns without waiting. The run has to stay alive until
    // settleParts has joined them.
    static void offerParts(void* context, LevelPartsRun* run) {
        Helpers* self = static_cast<Helpers*>(context);
        for (uint32_t i = 0; i < self->count; i++) {
            uint8_t* bytes = self->scratch[i].data();
            self->threads.emplace_back([run, bytes] { codeLevelParts(run, bytes, levelPartScratchMinimum); });
        }
    }
    // Joins before clearing, because destroying a thread that is still joinable ends the program.
    // The emptied list is then ready for the next offer.
    static void settleParts(void* context, LevelPartsRun*) {
        Helpers* self = static_cast<Helpers*>(context);
        for (std::thread& thread : self->threads) thread.join();
        self->threads.clear();
    }
};

void BM_DecodeBlockInParts(benchmark::State& state) {
    const BenchSample& s = sample();
    if (!s.ok) {
        state.SkipWithError("no sample");
        return;
    }
    Helpers helpers;
    helpers.count = (uint32_t)state.range(0);
    helpers.scratch.assign(helpers.count, std::vector<uint8_t>(levelPartScratchMinimum));
    // Without helpers the offerParts entry is null, which is the case of levels coded as one.
    const PaletteSharing sharing = {&helpers, Helpers::offer, Helpers::takeFront, Helpers::settle,
                                    helpers.count ? Helpers::offerParts : nullptr, Helpers::settleParts,
                                    splitFileBlocks, levelPartBlocks};
    DecodeScratch scratch = {};
    for (auto _ : state) {
        // Decoding advances the cursors, so each iteration needs fresh ones over the same model
        // streams.
        StreamSet streams = benchStreams(&s.model);
        GrowBuffer output = {};
        DecodeFailure failure = noDecodeFailure();
        int ok = decodeBlockSharing(&scratch, &s.model.layout, &streams, &output, &sharing, &failure);
        // Each result is compared with the original file inside the timed loop. The size is tested
        // first, so memcmp runs only over equal lengths.
        if (!ok || output.size != s.file.size() || memcmp(output.data, s.file.data(), output.size) != 0)
            state.SkipWithError("wrong file");
        freeGrowBuffer(&output);
    }
    releaseDecodeScratch(&scratch);
    state.SetBytesProcessed(state.iterations() * (int64_t)s.file.size());
    state.SetLabel("DXT5 2048, " + std::to_string(helpers.count) + " helpers");
}

}  // namespace

// Wall-clock time is what counts here: the CPU time of the benchmark's own thread would leave out
// the work of the helpers.
BENCHMARK(BM_DecodeBlockInParts)->Arg(0)->Arg(1)->Arg(3)->Arg(7)->Arg(14)->Unit(benchmark::kMillisecond)->UseRealTime();
