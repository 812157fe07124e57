// crnsynth: writes CRN test files, generated from a seed or made from a DDS file's blocks.
// Exit status: 0 success, 1 failure while making or writing the file, 2 bad options.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "bits/grow_buffer.h"
#include "crn/crn_layout.h"
#include "crnsynth/dds_import.h"
#include "crnsynth/synth_params.h"

static const char usage[] =
    "usage: crnsynth [options] OUT.crn\n"
    "       crnsynth --from-dds IN.dds OUT.crn\n"
    "  --seed N                 random seed (default 1); the same options and seed give the same file\n"
    "  --random                 draw every parameter from the seed (options given as well override)\n"
    "  --format dxt1|dxt5       (default dxt1)\n"
    "  --size WxH               1..4096 each (default 64x64)\n"
    "  --levels N               1..16 (default 1)\n"
    "  --faces 1|6              (default 1)\n"
    "  --color-endpoints N      palette entries, 1..8192 (default 16); likewise\n"
    "  --color-selectors N      --alpha-endpoints N, --alpha-selectors N\n"
    "  --order random|nearest   palette order (default nearest)\n"
    "  --extra-symbols N        tables get up to N symbols more than the data needs\n"
    "  --unused-codes N         give codes to about N unused symbols per table\n"
    "  --incomplete-codes       leave code space free in every table\n"
    "  --random-padding         random padding bits at the end of every region\n"
    "  --extra-padding N        up to N more padding bytes per region\n"
    "  --table-extra-bits N     bits after the last table description\n"
    "  --random-header          random bytes in unexamined header fields and flag bits\n"
    "  -h, --help               this text\n";

static int badOptions(const char* message, const char* argument) {
    fprintf(stderr, "crnsynth: %s%s%s\n%s", message, argument ? ": " : "", argument ? argument : "", usage);
    return 2;
}

static int parseNumber(const char* text, uint64_t lo, uint64_t hi, uint64_t* value) {
    if (!text || *text < '0' || *text > '9') return 0;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno || *end != '\0' || v < lo || v > hi) return 0;
    *value = v;
    return 1;
}

static int parseSize(const char* text, uint32_t* width, uint32_t* height) {
    const char* x = text ? strchr(text, 'x') : nullptr;
    if (!x) return 0;
    char widthText[16];
    size_t n = (size_t)(x - text);
    if (n == 0 || n >= sizeof(widthText)) return 0;
    memcpy(widthText, text, n);
    widthText[n] = '\0';
    uint64_t w, h;
    if (!parseNumber(widthText, 1, 4096, &w) || !parseNumber(x + 1, 1, 4096, &h)) return 0;
    *width = (uint32_t)w;
    *height = (uint32_t)h;
    return 1;
}

static int writeFile(const char* name, const GrowBuffer* data) {
    FILE* file = fopen(name, "wb");
    if (!file) return 0;
    int ok = fwrite(data->data, 1, (size_t)data->size, file) == data->size;
    return fclose(file) == 0 && ok;
}

static int readFile(const char* name, GrowBuffer* data) {
    FILE* file = fopen(name, "rb");
    if (!file) return 0;
    uint8_t piece[65536];
    size_t n;
    while ((n = fread(piece, 1, sizeof(piece), file)) > 0) {
        uint8_t* tail = reserveTail(data, n);
        if (!tail) break;
        memcpy(tail, piece, n);
        data->size += n;
    }
    int ok = !ferror(file) && !data->failed;
    fclose(file);
    return ok;
}

// Which options were given, so that --random can draw the rest.
struct GivenOptions {
    SynthParams params;
    int random;
    int format, size, levels, faces, palettes[4], order;
    int extraSymbols, unusedCodes, incomplete, padding, extraPadding, tableBits, header;
};

static void applyGiven(const GivenOptions* given, SynthParams* p) {
    const SynthParams* g = &given->params;
    if (given->format) p->format = g->format;
    if (given->size) {
        p->width = g->width;
        p->height = g->height;
    }
    if (given->levels) p->levelCount = g->levelCount;
    if (given->faces) p->faceCount = g->faceCount;
    for (int kind = 0; kind < 4; kind++)
        if (given->palettes[kind]) p->paletteCounts[kind] = g->paletteCounts[kind];
    if (given->order) p->order = g->order;
    if (given->extraSymbols) p->extraTableSymbols = g->extraTableSymbols;
    if (given->unusedCodes) p->unusedCodes = g->unusedCodes;
    if (given->incomplete) p->incompleteCodes = 1;
    if (given->padding) p->randomPadding = 1;
    if (given->extraPadding) p->maxExtraPaddingBytes = g->maxExtraPaddingBytes;
    if (given->tableBits) p->tableExtraBits = g->tableExtraBits;
    if (given->header) p->randomHeaderBytes = 1;
}

int main(int argc, char** argv) {
    GivenOptions given;
    memset(&given, 0, sizeof(given));
    SynthParams* g = &given.params;
    defaultSynthParams(g);
    const char* fromDds = nullptr;
    const char* output = nullptr;
    static const char* paletteOptions[4] = {"--color-endpoints", "--color-selectors", "--alpha-endpoints",
                                            "--alpha-selectors"};
    for (int i = 1; i < argc; i++) {
        const char* option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t number = 0;
        int takesValue = 1;
        if (!strcmp(option, "-h") || !strcmp(option, "--help")) {
            fputs(usage, stdout);
            return 0;
        } else if (!strcmp(option, "--seed")) {
            if (!parseNumber(value, 0, UINT64_MAX, &number)) return badOptions("bad seed", value);
            g->seed = number;
        } else if (!strcmp(option, "--format")) {
            if (value && !strcmp(value, "dxt1")) g->format = crnFormatDxt1;
            else if (value && !strcmp(value, "dxt5")) g->format = crnFormatDxt5;
            else return badOptions("bad format", value);
            given.format = 1;
        } else if (!strcmp(option, "--size")) {
            if (!parseSize(value, &g->width, &g->height)) return badOptions("bad size", value);
            given.size = 1;
        } else if (!strcmp(option, "--levels")) {
            if (!parseNumber(value, 1, maxCrnLevels, &number)) return badOptions("bad level count", value);
            g->levelCount = (uint32_t)number;
            given.levels = 1;
        } else if (!strcmp(option, "--faces")) {
            if (!parseNumber(value, 1, 6, &number) || (number != 1 && number != 6))
                return badOptions("bad face count", value);
            g->faceCount = (uint32_t)number;
            given.faces = 1;
        } else if (!strcmp(option, "--order")) {
            if (value && !strcmp(value, "random")) g->order = synthOrderRandom;
            else if (value && !strcmp(value, "nearest")) g->order = synthOrderNearest;
            else return badOptions("bad order", value);
            given.order = 1;
        } else if (!strcmp(option, "--extra-symbols")) {
            if (!parseNumber(value, 0, maxPaletteEntries, &number)) return badOptions("bad symbol count", value);
            g->extraTableSymbols = (uint32_t)number;
            given.extraSymbols = 1;
        } else if (!strcmp(option, "--unused-codes")) {
            if (!parseNumber(value, 0, maxPaletteEntries, &number)) return badOptions("bad code count", value);
            g->unusedCodes = (uint32_t)number;
            given.unusedCodes = 1;
        } else if (!strcmp(option, "--extra-padding")) {
            if (!parseNumber(value, 0, 1024, &number)) return badOptions("bad padding", value);
            g->maxExtraPaddingBytes = (uint32_t)number;
            given.extraPadding = 1;
        } else if (!strcmp(option, "--table-extra-bits")) {
            if (!parseNumber(value, 0, 65536, &number)) return badOptions("bad bit count", value);
            g->tableExtraBits = (uint32_t)number;
            given.tableBits = 1;
        } else if (!strcmp(option, "--from-dds")) {
            if (!value) return badOptions("--from-dds needs an input file", nullptr);
            fromDds = value;
        } else {
            takesValue = 0;
            int kind = 0;
            while (kind < 4 && strcmp(option, paletteOptions[kind])) kind++;
            if (kind < 4) {
                if (!parseNumber(value, 1, maxPaletteEntries, &number))
                    return badOptions("bad palette size", value);
                g->paletteCounts[kind] = (uint32_t)number;
                given.palettes[kind] = 1;
                takesValue = 1;
            } else if (!strcmp(option, "--random")) {
                given.random = 1;
            } else if (!strcmp(option, "--incomplete-codes")) {
                given.incomplete = 1;
            } else if (!strcmp(option, "--random-padding")) {
                given.padding = 1;
            } else if (!strcmp(option, "--random-header")) {
                given.header = 1;
            } else if (option[0] == '-' && option[1] != '\0') {
                return badOptions("unknown option", option);
            } else if (!output) {
                output = option;
            } else {
                return badOptions("more than one output file", option);
            }
        }
        if (takesValue) i++;
    }
    if (!output) return badOptions("no output file", nullptr);

    GrowBuffer crn = {};
    int ok;
    if (fromDds) {
        GrowBuffer dds = {};
        if (!readFile(fromDds, &dds)) {
            fprintf(stderr, "crnsynth: cannot read %s\n", fromDds);
            freeGrowBuffer(&dds);
            return 1;
        }
        ok = crnFromDds(dds.data, dds.size, &crn);
        freeGrowBuffer(&dds);
        if (!ok) {
            fprintf(stderr, "crnsynth: %s is not a DXT1/DXT5 DDS file this tool reads\n", fromDds);
            freeGrowBuffer(&crn);
            return 1;
        }
    } else {
        SynthParams params;
        if (given.random) randomSynthParams(g->seed, &params);
        else params = *g;
        applyGiven(&given, &params);
        if (!synthParamsValid(&params)) return badOptions("inconsistent options", nullptr);
        ok = synthesizeCrn(&params, &crn);
        if (!ok) {
            fprintf(stderr, "crnsynth: cannot make the file (out of memory or too large)\n");
            freeGrowBuffer(&crn);
            return 1;
        }
    }
    ok = writeFile(output, &crn);
    freeGrowBuffer(&crn);
    if (!ok) {
        fprintf(stderr, "crnsynth: cannot write %s\n", output);
        return 1;
    }
    return 0;
}
