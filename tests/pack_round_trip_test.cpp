// qvtx and unqvtx together: synthesized CRN files are modelled (not sent raw) and come back
// byte for byte, alone, in runs with bytes between them, and with any thread settings on
// both sides; files the modeller cannot take and plain data come back identical too.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bits/grow_buffer.h"
#include "container/container_format.h"
#include "container/memory_budget.h"
#include "crn/crn_header.h"
#include "crn/static_tables.h"
#include "crnsynth/dds_import.h"
#include "crnsynth/synth_params.h"
#include "pack/container_list.h"
#include "pack/crn_model.h"
#include "pack/crn_scan.h"
#include "pack/packer.h"
#include "rebuild/block_decoder.h"
#include "support/program_run.h"

namespace {

Bytes fromGrowBuffer(GrowBuffer* buffer) {
    Bytes bytes(buffer->data, buffer->data + buffer->size);
    freeGrowBuffer(buffer);
    return bytes;
}

Bytes randomCrn(uint64_t seed) {
    GrowBuffer out = {};
    EXPECT_EQ(synthesizeRandomCrn(seed, &out), 1) << "seed " << seed;
    return fromGrowBuffer(&out);
}

Bytes crnWith(const SynthParams& params) {
    GrowBuffer out = {};
    EXPECT_EQ(synthesizeCrn(&params, &out), 1);
    return fromGrowBuffer(&out);
}

Bytes corpusFile(const char* name) {
    std::string path = std::string(QVTX_CORPUS_DIR) + "/" + name;
    if (!fileExists(path)) return {};
    return readFileBytes(path);
}

Bytes crnFromCorpusDds(const char* name) {
    Bytes dds = corpusFile(name);
    if (dds.empty()) return {};
    GrowBuffer out = {};
    EXPECT_EQ(crnFromDds(dds.data(), dds.size(), &out), 1) << name;
    return fromGrowBuffer(&out);
}

Bytes randomBytes(std::mt19937_64& rng, size_t n) {
    Bytes bytes(n);
    for (auto& b : bytes) b = (uint8_t)rng();
    return bytes;
}

// Rebuilds the file from the model's streams the way unqvtx does, independently of the
// modeller's own proof.
// With a scratch, in that scratch, as one worker of unqvtx rebuilds file after file.
bool rebuildsFrom(const CrnModel& model, const Bytes& file, DecodeScratch* scratch = nullptr) {
    const GrowBuffer& stored = model.streams[8];
    CrnLayout layout;
    if (!validateCrnHeader(&layout, stored.data, stored.size)) return false;
    StreamSet set;
    for (int s = 0; s < streamsPerBlock; s++)
        set.streams[s] = {model.streams[s].data, model.streams[s].size, 0, 0};
    GrowBuffer output = {};
    DecodeFailure failure = noDecodeFailure();
    int ok = scratch ? decodeBlockWith(scratch, &layout, &set, &output, &failure)
                     : decodeBlock(&layout, &set, &output);
    bool same = ok && output.size == file.size() && memcmp(output.data, file.data(), file.size()) == 0;
    freeGrowBuffer(&output);
    return same;
}

// The totals of `qvtx -l`, taken in-process.
ListTotals listTotals(const Bytes& container) {
    FILE* in = fmemopen(const_cast<uint8_t*>(container.data()), container.size(), "rb");
    ListTotals totals;
    char error[256] = "";
    EXPECT_EQ(listContainer(in, nullptr, 1, &totals, error, sizeof error), 1) << error;
    fclose(in);
    return totals;
}

Bytes qvtx(const Bytes& input, const std::vector<std::string>& args = {}) {
    ProgramResult result = runProgram(QVTX_PATH, args, input);
    EXPECT_EQ(result.status, 0);
    return result.output;
}

Bytes unqvtx(const Bytes& container, const std::vector<std::string>& args = {}) {
    ProgramResult result = runProgram(UNQVTX_PATH, args, container);
    EXPECT_EQ(result.status, 0);
    return result.output;
}

// In-process compression, for the statistics.
Bytes packInProcess(const Bytes& input, PackStatistics* statistics, uint32_t threads = 4,
                    uint64_t memoryLimit = 536870912ull) {
    char* data = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&data, &size);
    ContainerWriter writer = {out, 0, 0};
    PackSettings settings = {threads, memoryLimit, 0, 0, nullptr, nullptr};
    EXPECT_EQ(packBytes(input.data(), input.size(), &settings, &writer, statistics), packOk);
    fclose(out);
    Bytes container(data, data + size);
    free(data);
    return container;
}

TEST(CrnModeller, RebuildsRandomSynthesizedFiles) {
    for (uint64_t seed = 1; seed <= 80; seed++) {
        Bytes file = randomCrn(seed);
        CrnModel model;
        CrnReadResult read = crnReadOk;
        ASSERT_EQ(modelCrnFile(file.data(), file.size(), &model, &read), crnModelOk)
            << "seed " << seed << ": " << crnReadResultText(read);
        EXPECT_TRUE(rebuildsFrom(model, file)) << "seed " << seed;
        freeCrnModel(&model);
    }
}

// One scratch kept from file to file, as a worker keeps it: files of both formats and many
// palette sizes in a random order, with damaged models between them that fail part way
// (in a palette, in the level data), must each come back as from a fresh scratch.
TEST(CrnModeller, OneScratchRebuildsFileAfterFile) {
    std::vector<Bytes> files;
    std::vector<CrnModel> models;
    for (uint64_t seed = 1; seed <= 24; seed++) {
        Bytes file = randomCrn(seed * 7);
        CrnModel model;
        ASSERT_EQ(modelCrnFile(file.data(), file.size(), &model, nullptr), crnModelOk) << "seed " << seed;
        files.push_back(file);
        models.push_back(model);
    }
    std::mt19937 random(9);
    DecodeScratch scratch = {};
    for (int round = 0; round < 60; round++) {
        size_t i = random() % files.size();
        if (round % 3 == 2) {
            // A damaged copy: a palette stream cut short, or a selector byte changed.
            CrnModel& model = models[i];
            int stream = random() % 2 ? 3 : 2;
            GrowBuffer& damaged = model.streams[stream];
            if (damaged.size == 0) continue;
            uint64_t size = damaged.size;
            uint8_t byte = damaged.data[size / 2];
            if (stream == 3) damaged.size = size / 2;
            else damaged.data[size / 2] ^= 0x5A;
            EXPECT_FALSE(rebuildsFrom(model, files[i], &scratch)) << "round " << round;
            damaged.size = size;
            damaged.data[size / 2] = byte;
            continue;
        }
        ASSERT_TRUE(rebuildsFrom(models[i], files[i], &scratch)) << "round " << round << ", file " << i;
    }
    releaseDecodeScratch(&scratch);
    for (CrnModel& model : models) freeCrnModel(&model);
}

TEST(CrnModeller, RebuildsFilesOfChosenShapes) {
    struct Case {
        const char* name;
        uint32_t format, width, height, levels, faces;
        uint32_t palettes[4];
        uint32_t duplicatePercent, usedPercent, order;
    };
    const Case cases[] = {
        {"1x1 cube map dxt5", crnFormatDxt5, 1, 1, 1, 6, {3, 3, 3, 3}, 0, 100, synthOrderNearest},
        {"duplicates dxt1", crnFormatDxt1, 64, 40, 3, 1, {40, 40, 0, 0}, 50, 60, synthOrderRandom},
        {"duplicates dxt5 cube", crnFormatDxt5, 24, 24, 5, 6, {30, 30, 30, 30}, 40, 50,
         synthOrderRandom},
        {"single entries", crnFormatDxt5, 16, 16, 1, 1, {1, 1, 1, 1}, 0, 100, synthOrderNearest},
        {"few used entries", crnFormatDxt1, 32, 32, 2, 1, {500, 700, 0, 0}, 0, 5, synthOrderNearest},
    };
    for (const Case& c : cases) {
        SynthParams params;
        defaultSynthParams(&params);
        params.seed = 77;
        params.format = c.format;
        params.width = c.width;
        params.height = c.height;
        params.levelCount = c.levels;
        params.faceCount = c.faces;
        for (int k = 0; k < 4; k++)
            if (c.palettes[k]) params.paletteCounts[k] = c.palettes[k];
        params.duplicatePercent = c.duplicatePercent;
        params.usedPercent = c.usedPercent;
        params.order = c.order;
        params.randomPadding = 1;
        params.maxExtraPaddingBytes = 3;
        ASSERT_EQ(synthParamsValid(&params), 1) << c.name;
        Bytes file = crnWith(params);
        CrnModel model;
        ASSERT_EQ(modelCrnFile(file.data(), file.size(), &model, nullptr), crnModelOk) << c.name;
        EXPECT_TRUE(rebuildsFrom(model, file)) << c.name;
        freeCrnModel(&model);
    }
}

TEST(CrnModeller, ProofRejectsAModelThatDoesNotRebuild) {
    Bytes file = randomCrn(5);
    CrnContent content;
    ASSERT_EQ(readCrnContent(file.data(), file.size(), &content), crnReadOk);
    CrnModel model;
    ASSERT_EQ(buildCrnModel(&content, &model), crnModelOk);
    freeCrnContent(&content);
    EXPECT_EQ(proveCrnModel(&model, file.data(), file.size()), 1);
    // The last byte of stream 8 lies in the last level's tail: the file would differ there.
    model.streams[8].data[model.streams[8].size - 1] ^= 0x01;
    EXPECT_EQ(proveCrnModel(&model, file.data(), file.size()), 0);
    model.streams[8].data[model.streams[8].size - 1] ^= 0x01;
    // One ordinal or chunk byte more in stream 7 is left unread by the decoder.
    GrowBuffer* ordinals = &model.streams[7];
    uint8_t* tail = reserveTail(ordinals, 1);
    ASSERT_NE(tail, nullptr);
    *tail = 0;
    ordinals->size++;
    EXPECT_EQ(proveCrnModel(&model, file.data(), file.size()), 0);
    freeCrnModel(&model);
}

TEST(CrnModeller, CorpusCrnFilesAreNotModelled) {
    for (const char* name : {"test-dxt1.crn", "test-dxt5.crn"}) {
        Bytes file = corpusFile(name);
        if (file.empty()) GTEST_SKIP() << "corpus not present";
        CrnModel model;
        EXPECT_NE(modelCrnFile(file.data(), file.size(), &model, nullptr), crnModelOk) << name;
    }
}

TEST(CrnScan, FindsFilesAtAnyOffsetAndOnlyWholeOnes) {
    Bytes a = randomCrn(3), b = randomCrn(4);
    Bytes input = bytesOf("xxHxHx junk H");
    size_t atA = input.size();
    appendAll(input, a);
    appendAll(input, bytesOf("Hx"));
    size_t atB = input.size();
    appendAll(input, b);
    uint64_t start;
    CrnLayout layout;
    ASSERT_EQ(findCrnFile(input.data(), input.size(), 0, &start, &layout), 1);
    EXPECT_EQ(start, atA);
    EXPECT_EQ(layout.fileSize, a.size());
    ASSERT_EQ(findCrnFile(input.data(), input.size(), atA + a.size(), &start, &layout), 1);
    EXPECT_EQ(start, atB);
    // A file cut short by one byte is not a file.
    EXPECT_EQ(findCrnFile(input.data(), input.size() - 1, atA + a.size(), &start, &layout), 0);
}

TEST(PackRoundTrip, SingleFilesAreModelledAndComeBack) {
    for (uint64_t seed = 200; seed < 212; seed++) {
        Bytes file = randomCrn(seed);
        Bytes container = qvtx(file, {"-t", seed % 2 ? "1" : "3"});
        ListTotals totals = listTotals(container);
        EXPECT_EQ(totals.crnBlocks, 1u) << "seed " << seed;
        EXPECT_EQ(totals.rawBlocks + totals.storedChunks, 0u) << "seed " << seed;
        EXPECT_EQ(unqvtx(container, {"-t", "2"}), file) << "seed " << seed;
    }
}

TEST(PackRoundTrip, RunsOfFilesWithBytesBetweenThemAnyThreads) {
    std::mt19937_64 rng(11);
    Bytes input = randomBytes(rng, 100);
    uint32_t files = 0;
    for (uint64_t seed = 300; files < 24; seed++) {
        // Small files keep the many process runs quick; large palettes are modelled above.
        Bytes file = randomCrn(seed);
        if (file.size() > 16384) continue;
        appendAll(input, file);
        files++;
        // Short gaps stay in the run; a long one ends it; some gaps look like signatures.
        size_t gap = files == 12 ? 70000 : (size_t)(rng() % 300);
        Bytes between = randomBytes(rng, gap);
        if (gap > 2 && seed % 3 == 0) between[1] = 'H', between[2] = 'x';
        appendAll(input, between);
    }
    PackStatistics statistics;
    Bytes reference = packInProcess(input, &statistics);
    EXPECT_EQ(statistics.crnFound, files);
    EXPECT_EQ(statistics.crnModelled, files);

    // The container does not depend on how many threads modelled it.
    for (const char* threads : {"1", "4", "16"})
        EXPECT_EQ(qvtx(input, {"-t", threads}), reference) << "qvtx -t " << threads;
    for (const char* threads : {"1", "3", "256"})
        EXPECT_EQ(unqvtx(reference, {"-t", threads}), input) << "unqvtx -t " << threads;
    ListTotals totals = listTotals(reference);
    EXPECT_EQ(totals.crnBlocks, files);
    EXPECT_GE(totals.groups, 2u);   // the long gap ends the first run
}

TEST(PackRoundTrip, DdsDerivedFilesAreModelled) {
    Bytes input;
    for (const char* name : {"test-dxt1.dds", "test-dxt5.dds"}) {
        Bytes crn = crnFromCorpusDds(name);
        if (crn.empty()) GTEST_SKIP() << "corpus not present";
        appendAll(input, crn);
        appendAll(input, bytesOf("between"));
    }
    Bytes container = qvtx(input, {"-t", "2"});
    EXPECT_EQ(listTotals(container).crnBlocks, 2u);
    EXPECT_EQ(unqvtx(container, {"-t", "2"}), input);
}

// The files of the real texture corpus with the ending given, sorted by name.
std::vector<std::string> realCorpusFiles(const char* ending) {
    std::vector<std::string> paths;
    if (DIR* dir = opendir(QVTX_REAL_CORPUS_DIR)) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > strlen(ending) && name.compare(name.size() - strlen(ending), std::string::npos, ending) == 0)
                paths.push_back(std::string(QVTX_REAL_CORPUS_DIR) + "/" + name);
        }
        closedir(dir);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Real block data at the palette sizes of a few quality levels, all modelled, and the
// CRN files of an older revision sent raw, in one input.
TEST(PackRoundTrip, RealTexturesAtSeveralPaletteSizes) {
    std::vector<std::string> ddsFiles = realCorpusFiles(".dds"), crnFiles = realCorpusFiles(".crn");
    ASSERT_GE(ddsFiles.size(), 30u);
    uint32_t small = 0;
    ASSERT_EQ(crnFiles.size(), 4u);
    Bytes input;
    uint32_t made = 0;
    for (uint32_t limit : {8192u, 512u, 32u}) {
        for (const std::string& path : ddsFiles) {
            Bytes dds = readFileBytes(path);
            // Larger files take many seconds under the sanitizers, more so with full palettes;
            // scripts/sizes takes them all.
            if (dds.size() > (limit == 8192 ? 100000u : 300000u)) continue;
            const uint32_t limits[4] = {limit, limit, limit, limit};
            GrowBuffer out = {};
            ASSERT_EQ(crnFromDds(dds.data(), dds.size(), &out, limits), 1) << path;
            appendAll(input, fromGrowBuffer(&out));
            made++;
            small += limit == 32;
        }
    }
    for (const std::string& path : crnFiles) appendAll(input, readFileBytes(path));
    PackStatistics statistics;
    Bytes container = packInProcess(input, &statistics);
    EXPECT_GE(small, 20u);
    EXPECT_EQ(statistics.crnModelled, made);
    EXPECT_EQ(statistics.crnFound - statistics.crnModelled, 4u);
    EXPECT_EQ(unqvtx(container), input);
}

TEST(PackRoundTrip, UnmodellableAndPlainDataComeBackIdentical) {
    std::mt19937_64 rng(5);
    struct Case {
        const char* name;
        Bytes input;
        uint32_t expectedCrnBlocks;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, 0});
    cases.push_back({"one byte", {0x48}, 0});
    cases.push_back({"random 3 MiB", randomBytes(rng, 3 * 1048576 + 17), 0});
    Bytes corpus = corpusFile("test-dxt1.crn");
    appendAll(corpus, corpusFile("test-dxt5.crn"));
    if (corpus.size() > 0) cases.push_back({"corpus crn files", corpus, 0});
    // A synthesized file with one byte of its level data changed fails its data CRC.
    Bytes broken = randomCrn(9);
    broken[broken.size() - 2] ^= 0x40;
    cases.push_back({"broken data crc", broken, 0});
    Bytes mixed = corpus;
    appendAll(mixed, randomCrn(10));
    appendAll(mixed, broken);
    appendAll(mixed, randomCrn(11));
    cases.push_back({"mixed", mixed, 2});
    for (const Case& c : cases) {
        Bytes container = qvtx(c.input);
        EXPECT_EQ(listTotals(container).crnBlocks, c.expectedCrnBlocks) << c.name;
        EXPECT_EQ(unqvtx(container), c.input) << c.name;
    }
}

TEST(PackRoundTrip, GroupsFitTheSmallestBudgetAndTheBlockLimit) {
    // Raw gaps just under the long-gap limit make the run outgrow a 16 MiB decoder's budget.
    std::mt19937_64 rng(21);
    const uint64_t smallSeeds[] = {400, 401, 403, 404, 406, 502, 503, 504};
    Bytes input;
    for (int i = 0; i < 200; i++) {
        appendAll(input, randomCrn(smallSeeds[i % 8]));
        appendAll(input, randomBytes(rng, 60000));
    }
    PackStatistics statistics;
    Bytes container = packInProcess(input, &statistics, 8, 16ull << 20);
    EXPECT_EQ(statistics.crnModelled, 200u);
    EXPECT_GE(statistics.groups, 2u);
    EXPECT_EQ(unqvtx(container, {"-m", "16", "-t", "256"}), input);

    // More blocks than a group may hold: tiny files one byte apart.
    Bytes tiny = randomCrn(7);
    Bytes many;
    for (int i = 0; i < 4200; i++) {
        appendAll(many, tiny);
        many.push_back((uint8_t)i);
    }
    container = packInProcess(many, &statistics, 8);
    EXPECT_EQ(statistics.crnModelled, 4200u);
    EXPECT_EQ(statistics.rawBlocks, 4199u);   // the byte after the last file is stored
    EXPECT_GE(statistics.groups, 2u);
    EXPECT_EQ(unqvtx(container), many);
}

TEST(PackRoundTrip, GroupBudgetIsTheSmallestOverThreadSettings) {
    EXPECT_EQ(packGroupBudget(16ull << 20), 10485760u);
    // 512 MiB allows 64 threads: 512 - 2 - 128 MiB.
    EXPECT_EQ(packGroupBudget(512ull << 20), 382ull << 20);
    // A larger decoder limit never makes groups larger than the default one decodes.
    EXPECT_EQ(packGroupBudget(4ull << 30), packGroupBudget(512ull << 20));
}

}  // namespace
