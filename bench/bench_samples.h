// What the benchmarks run on: CRN files from the test-file writer with their model
// streams, palettes in encoder order with their ranks, and varint helpers.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bits/byte_cursor.h"
#include "bits/grow_buffer.h"
#include "crn/static_tables.h"
#include "crnsynth/synth_params.h"
#include "pack/crn_model.h"
#include "rebuild/palette_coding.h"

// A CRN file and the nine streams it is modelled as (owned by model).
struct BenchSample {
    std::vector<uint8_t> file;
    CrnModel model;
    bool ok;
};

inline BenchSample makeBenchSample(uint32_t format, uint32_t size, uint32_t faces,
                                   uint32_t paletteEntries, uint64_t seed) {
    BenchSample sample{};
    SynthParams params;
    defaultSynthParams(&params);
    params.seed = seed;
    params.format = format;
    params.width = params.height = size;
    params.faceCount = faces;
    params.levelCount = 1;
    for (uint32_t s = size; s > 1; s >>= 1) params.levelCount++;
    for (int kind = 0; kind < 4; kind++) params.paletteCounts[kind] = paletteEntries;
    GrowBuffer out = {};
    if (!synthesizeCrn(&params, &out)) return sample;
    sample.file.assign(out.data, out.data + out.size);
    freeGrowBuffer(&out);
    sample.ok = modelCrnFile(sample.file.data(), sample.file.size(), &sample.model, nullptr) ==
                crnModelOk;
    return sample;
}

inline StreamSet benchStreams(const CrnModel* model) {
    StreamSet set;
    for (int i = 0; i < streamsPerBlock; i++)
        set.streams[i] = ByteCursor{model->streams[i].data ? model->streams[i].data : zeroArea,
                                    model->streams[i].size, 0, 0};
    return set;
}

inline void appendVarint(std::vector<uint8_t>& bytes, uint32_t value) {
    while (value >= 0x80) {
        bytes.push_back((uint8_t)(value | 0x80));
        value >>= 7;
    }
    bytes.push_back((uint8_t)value);
}

// A random palette of one kind (about a tenth duplicates) in the order an encoder leaves
// it: nearest neighbour first (all ranks 0, `nearest`), or shuffled (ranks of any size).
// Returns the entries in file order and their ranks as varints.
inline void makeOrderedPalette(int kind, uint32_t n, bool nearest, uint64_t seed,
                               std::vector<uint64_t>* entries, std::vector<uint8_t>* ranks) {
    std::mt19937_64 random(seed);
    unsigned bits = 8 * (unsigned)paletteEntryBytes[kind];
    entries->clear();
    for (uint32_t i = 0; i < n; i++)
        entries->push_back(i > 0 && random() % 10 == 0 ? (*entries)[random() % i]
                                                      : random() & ((1ull << bits) - 1));
    if (nearest) orderPaletteNearest(entries->data(), n, kind);
    // The rank of each entry among those not yet placed, by (distance, value).
    std::vector<uint64_t> left(*entries);
    ranks->clear();
    uint64_t prev = 0;
    for (uint32_t k = 0; k < n; k++) {
        uint64_t e = (*entries)[k];
        uint32_t d = paletteDistance(e, prev, kind), rank = 0;
        for (uint64_t v : left) {
            uint32_t dv = paletteDistance(v, prev, kind);
            if (dv < d || (dv == d && v < e)) rank++;
        }
        appendVarint(*ranks, rank);
        for (size_t j = 0; j < left.size(); j++)
            if (left[j] == e) {
                left[j] = left.back();
                left.pop_back();
                break;
            }
        prev = e;
    }
}
