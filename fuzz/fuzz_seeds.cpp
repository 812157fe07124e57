// Writes seed corpora for the fuzz targets: generated CRN files, the model streams the
// compressor makes of them, and containers that mix CRN blocks of both formats, raw
// blocks, stored chunks and back-to-back container streams. Mostly small files.
// Usage: fuzz_seeds decoder|block|crn_reader DIR [COUNT]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bits/grow_buffer.h"
#include "crn/static_tables.h"
#include "crnsynth/synth_params.h"
#include "fuzz_input.h"
#include "pack/container_writer.h"
#include "pack/crn_model.h"

namespace {

// A random generated file, kept small: seeds that are quick to run explore more.
int smallCrn(uint64_t seed, GrowBuffer* out) {
    SynthParams params;
    randomSynthParams(seed, &params);
    const uint32_t side = seed % 7 == 0 ? 256 : 64;
    if (params.width > side) params.width = 1 + params.width % side;
    if (params.height > side) params.height = 1 + params.height % side;
    if (params.faceCount == 6 && seed % 3 != 0) params.faceCount = 1;
    for (int kind = 0; kind < 4; kind++)
        if (params.paletteCounts[kind] > 64) params.paletteCounts[kind] = 1 + params.paletteCounts[kind] % 64;
    if (params.levelCount > 1 && seed % 2 == 0) params.levelCount = 1 + params.levelCount % 3;
    return synthParamsValid(&params) && synthesizeCrn(&params, out);
}

// The proven model of a small generated file.
int smallModel(uint64_t seed, CrnModel* model) {
    for (uint64_t attempt = 0; attempt < 20; attempt++) {
        GrowBuffer file = {};
        int ok = smallCrn(seed * 31 + attempt, &file) &&
                 modelCrnFile(file.data, file.size, model, nullptr) == crnModelOk;
        freeGrowBuffer(&file);
        if (ok) return 1;
    }
    return 0;
}

GroupBlock modelBlock(const CrnModel* model) {
    GroupBlock block = {};
    for (int k = 0; k < streamsPerBlock; k++) {
        block.data[k] = model->streams[k].data;
        block.size[k] = model->streams[k].size;
    }
    return block;
}

int writeCrnSeed(uint64_t seed, FILE* file) {
    GrowBuffer crn = {};
    int ok = smallCrn(seed, &crn) && fwrite(crn.data, 1, crn.size, file) == crn.size;
    freeGrowBuffer(&crn);
    return ok;
}

int writeBlockSeed(uint64_t seed, FILE* file) {
    CrnModel model = {};
    if (!smallModel(seed, &model)) return 0;
    uint8_t prefix[blockInputPrefix];
    for (int k = 0; k < streamsPerBlock - 1; k++) {
        uint32_t size = (uint32_t)model.streams[k].size;
        for (int b = 0; b < 4; b++) prefix[4 * k + b] = (uint8_t)(size >> (8 * b));
    }
    int ok = fwrite(prefix, 1, sizeof(prefix), file) == sizeof(prefix);
    for (int k = 0; k < streamsPerBlock; k++)
        ok = ok && fwrite(model.streams[k].data, 1, model.streams[k].size, file) == model.streams[k].size;
    freeCrnModel(&model);
    return ok;
}

// One container stream: a few frames of every kind, chosen by the seed.
int writeContainer(uint64_t seed, ContainerWriter* writer) {
    int ok = writeContainerSignature(writer);
    const int frames = 1 + (int)(seed % 3);
    for (int f = 0; f < frames && ok; f++) {
        const uint64_t choice = (seed >> (2 * f)) % 4;
        if (choice == 0) {
            uint8_t bytes[40];
            for (int i = 0; i < 40; i++) bytes[i] = (uint8_t)(seed * 13 + i);
            ok = writeStoredChunks(writer, bytes, 1 + seed % 40);
            continue;
        }
        // Up to three CRN blocks and a raw one, in a seed-chosen mix.
        CrnModel models[3] = {};
        GroupBlock blocks[4];
        uint32_t count = 0;
        const uint32_t crnBlocks = choice == 1 ? 0 : (uint32_t)(choice == 2 ? 1 : 1 + seed % 3);
        for (uint32_t b = 0; b < crnBlocks && ok; b++) {
            ok = smallModel(seed * 7 + f * 3 + b, &models[b]);
            if (ok) blocks[count++] = modelBlock(&models[b]);
        }
        static const uint8_t raw[] = "raw block bytes";
        if (choice != 2 || seed % 2) blocks[count++] = rawGroupBlock(raw, 1 + seed % 15);
        ok = ok && writeBlockGroup(writer, blocks, count);
        for (uint32_t b = 0; b < crnBlocks; b++) freeCrnModel(&models[b]);
    }
    return ok && writeEndMarker(writer);
}

int writeDecoderSeed(uint64_t seed, FILE* file) {
    const uint8_t setting = (uint8_t)(seed * 5);
    if (fwrite(&setting, 1, 1, file) != 1) return 0;
    ContainerWriter writer = {file, 0, 0};
    int ok = writeContainer(seed, &writer);
    if (seed % 10 == 9) ok = ok && writeContainer(seed + 1, &writer);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: fuzz_seeds decoder|library|block|crn_reader DIR [COUNT]\n");
        return 2;
    }
    int (*writeSeed)(uint64_t, FILE*) = nullptr;
    // The library target reads its input as the decoder target does.
    if (strcmp(argv[1], "decoder") == 0 || strcmp(argv[1], "library") == 0) writeSeed = writeDecoderSeed;
    if (strcmp(argv[1], "block") == 0) writeSeed = writeBlockSeed;
    if (strcmp(argv[1], "crn_reader") == 0) writeSeed = writeCrnSeed;
    if (!writeSeed) {
        fprintf(stderr, "fuzz_seeds: unknown target %s\n", argv[1]);
        return 2;
    }
    const uint64_t count = argc > 3 ? strtoull(argv[3], nullptr, 10) : 120;
    uint64_t written = 0;
    for (uint64_t seed = 1; seed <= count; seed++) {
        std::string name = std::string(argv[2]) + "/seed-" + std::to_string(seed);
        FILE* file = fopen(name.c_str(), "wb");
        if (!file) {
            fprintf(stderr, "fuzz_seeds: cannot create %s\n", name.c_str());
            return 1;
        }
        int ok = writeSeed(seed, file);
        if (fclose(file) != 0) ok = 0;
        if (ok) written++;
        else remove(name.c_str());
    }
    fprintf(stderr, "fuzz_seeds: %llu seeds in %s\n", (unsigned long long)written, argv[2]);
    return written > 0 ? 0 : 1;
}
