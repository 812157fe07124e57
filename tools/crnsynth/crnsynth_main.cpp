// crnsynth: writes CRN test files, generated from a seed or made from a DDS file's blocks.
// Exit status: 0 success, 1 failure while reading, making or writing the file, 2 bad options.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "bits/grow_buffer.h"
#include "crn/crn_layout.h"
#include "crnsynth/dds_import.h"
#include "crnsynth/synth_params.h"
#include "crnsynth/synth_stream.h"
#include "platform/files.h"
#include "platform/output_file.h"
#include "qvtx/version.h"

// Parses the command line into a set of parameters plus a flag for each option seen, then produces
// a CRN file in one of three ways: synthesized from a seed, converted from a DDS file, or
// streamed. The first two build the whole file in a GrowBuffer that main owns and hands to
// writeOutput only if making it succeeded, while the stream goes out piece by piece. The flags
// matter because explicit options are laid over drawn or default parameters afterwards. The
// helpers print their own error message and return either success/failure or an exit status, which
// main passes on.
static const char usage[] =
    "usage: crnsynth [-f] [options] OUT.crn|-\n"
    "       crnsynth [-f] --stream SIZE [--seed N] OUT|-\n"
    "       crnsynth [-f] --from-dds IN.dds [palette sizes] [bit-level options] OUT.crn|-\n"
    "  -f                       replace an existing output file; \"-\" writes standard output\n"
    "  --seed N                 random seed (default 1); the same options and seed give the same file\n"
    "  --random                 draw every parameter from the seed (options given as well override)\n"
    "  --format dxt1|dxt5       (default dxt1)\n"
    "  --size WxH               1..4096 each (default 64x64)\n"
    "  --levels N               1..16 (default 1)\n"
    "  --faces 1|6              (default 1)\n"
    "  --color-endpoints N      palette entries, 1..8192 (default 16); likewise\n"
    "  --color-selectors N      --alpha-endpoints N, --alpha-selectors N; with\n"
    "                           --from-dds the most used values up to N (default 8192),\n"
    "                           every other value taking its nearest kept entry;\n"
    "                           the alpha sizes apply to DXT5 files only\n"
    "  --order random|nearest   palette order (default nearest)\n"
    "  --extra-symbols N        tables get up to N symbols more than the data needs\n"
    "  --unused-codes N         give codes to about N unused symbols per table\n"
    "  --incomplete-codes       leave code space free in every table\n"
    "  --random-padding         random padding bits at the end of every region\n"
    "  --extra-padding N        up to N more padding bytes per region\n"
    "  --table-extra-bits N     bits after the last table description\n"
    "  --random-header          random bytes in unexamined header fields and flag bits\n"
    "                           (the bit-level options above, and --seed, also go with --from-dds)\n"
    "  --stream SIZE            SIZE bytes (or with K, M, G) of CRN files between random\n"
    "                           bytes, made as they are written; the same for the same seed\n"
    "  -h, --help               this text\n"
    "  --version                the version of crnsynth\n";

// Returns the exit status for bad options, so a caller can report and leave in one statement. A
// null argument drops the colon as well, which is what happens when an option that needs a value
// is the last word on the command line.
static int badOptions(const char* message, const char* argument) {
    fprintf(stderr, "crnsynth: %s%s%s\nusage: crnsynth [-f] [options] OUT.crn|-  (crnsynth -h lists the options)\n",
            message, argument ? ": " : "", argument ? argument : "");
    return 2;
}

// Accepts plain decimal digits only and leaves *value untouched on failure. A null text fails too,
// so callers can pass a missing option value straight in.
static int parseNumber(const char* text, uint64_t lo, uint64_t hi, uint64_t* value) {
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge value, so the
    // first character has to be a digit.
    if (!text || *text < '0' || *text > '9') return 0;
    char* end = nullptr;
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // error must be wiped first.
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    // The end check rejects trailing characters such as "12a"; the range is inclusive at both
    // ends.
    if (errno || *end != '\0' || v < lo || v > hi) return 0;
    *value = v;
    return 1;
}

// Splits at the first 'x' and sets both outputs only when both halves are valid. For "640x480" n
// is 3, the copy holds "640" and the height is read from x + 1. A second 'x', as in "64x64x2",
// fails because parseNumber refuses trailing characters.
static int parseSize(const char* text, uint32_t* width, uint32_t* height) {
    const char* x = text ? strchr(text, 'x') : nullptr;
    if (!x) return 0;
    char widthText[16];
    size_t n = (size_t)(x - text);
    // Refuses an empty width, and one that would leave no room for the terminator: at most 15
    // characters fit.
    if (n == 0 || n >= sizeof(widthText)) return 0;
    memcpy(widthText, text, n);
    widthText[n] = '\0';
    uint64_t w, h;
    if (!parseNumber(widthText, 1, 4096, &w) || !parseNumber(x + 1, 1, 4096, &h)) return 0;
    *width = (uint32_t)w;
    *height = (uint32_t)h;
    return 1;
}

// Writes the file, or standard output for "-"; an output that fails is removed. 1 on success,
// else 0 after saying why.
static int writeOutput(const char* name, int force, const GrowBuffer* data) {
    if (!strcmp(name, "-")) {
        // stdout is buffered, so a full disk or closed pipe may show up only at the flush; both
        // results have to be checked before claiming success.
        if (fwrite(data->data, 1, (size_t)data->size, stdout) == data->size && fflush(stdout) == 0) return 1;
        fprintf(stderr, "crnsynth: cannot write standard output: %s\n", strerror(errno));
        return 0;
    }
    // From here each path ends in exactly one of discardOutputFile or commitOutputFile; neither is
    // followed by another use of file.
    FILE* file = openOutputFile(name, force);
    if (!file) {
        // With force given, an existing ordinary file would have been replaced, so EEXIST then
        // means the name belongs to something else, and the message differs.
        if (errno == EEXIST && force)
            fprintf(stderr, "crnsynth: %s is not a file; -f replaces only files and symbolic links\n", name);
        else if (errno == EEXIST)
            fprintf(stderr, "crnsynth: %s exists; it is left as it is (-f replaces it)\n", name);
        else fprintf(stderr, "crnsynth: cannot create %s: %s\n", name, strerror(errno));
        return 0;
    }
    if (fwrite(data->data, 1, (size_t)data->size, file) != data->size || fflush(file) != 0) {
        fprintf(stderr, "crnsynth: cannot write %s: %s\n", name, strerror(errno));
        discardOutputFile(file);
        return 0;
    }
    // The output counts as written only once the commit succeeds, so its failure is reported like
    // a failed write.
    if (!commitOutputFile(file)) {
        fprintf(stderr, "crnsynth: cannot write %s: %s\n", name, strerror(errno));
        return 0;
    }
    return 1;
}

// The whole file; 0 with the cause said on stderr.
static int readInput(const char* name, GrowBuffer* data) {
    // Opening can fail without a system error, for a name that is not a readable file. Clearing
    // errno lets the message below tell the two cases apart.
    errno = 0;
    FILE* file = openInputFile(name);
    if (!file) {
        fprintf(stderr, "crnsynth: cannot read %s: %s\n", name, errno ? strerror(errno) : "not a readable file");
        return 0;
    }
    uint8_t piece[65536];
    size_t n;
    // Reads until fread returns 0, so the input needs no known size and may be a pipe. End of file
    // and a read error both end the loop and are told apart afterwards with ferror.
    while ((n = fread(piece, 1, sizeof(piece), file)) > 0) {
        // reserveTail only makes room; the bytes become part of the buffer when size is advanced
        // after the copy. A null result leaves the loop, and data->failed then marks the failure
        // as a lack of memory.
        uint8_t* tail = reserveTail(data, n);
        if (!tail) break;
        memcpy(tail, piece, n);
        data->size += n;
    }
    // Saved at once, because later library calls may change errno before the message is printed.
    int reason = errno;
    int ok = !ferror(file) && !data->failed;
    if (!ok) fprintf(stderr, "crnsynth: cannot read %s: %s\n", name, data->failed ? "out of memory" : strerror(reason));
    // Only the file is closed here; the buffer stays with the caller, who frees it on failure as
    // well.
    fclose(file);
    return ok;
}

// Which options were given, so that --random can draw the rest.
struct GivenOptions {
    // Starts as the defaults and takes the value of each option parsed, so a field alone does not
    // show whether the user set it; the flags below do.
    SynthParams params;
    int random, force;
    // palettes is indexed by palette kind, in the same order as the option names in main: color
    // endpoints, color selectors, alpha endpoints, alpha selectors.
    int format, size, levels, faces, palettes[4], order;
    int extraSymbols, unusedCodes, incomplete, padding, extraPadding, tableBits, header;
};

// Copies only the fields whose option was given, so whatever p held before, drawn or default,
// survives elsewhere. The seed is not copied: callers set it themselves.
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
    // The plain switches have no value in g, since main records only their flags. This call is
    // therefore what turns them on, even when p began as a copy of the given parameters.
    if (given->incomplete) p->incompleteCodes = 1;
    if (given->padding) p->randomPadding = 1;
    if (given->extraPadding) p->maxExtraPaddingBytes = g->maxExtraPaddingBytes;
    if (given->tableBits) p->tableExtraBits = g->tableExtraBits;
    if (given->header) p->randomHeaderBytes = 1;
}

// The options that shape a generated file; a DDS file brings its own shape.
static int refuseShapeOptions(const GivenOptions* given) {
    const struct {
        int given;
        const char* name;
    } shaping[] = {{given->random, "--random"}, {given->format, "--format"}, {given->size, "--size"},
                   {given->levels, "--levels"}, {given->faces, "--faces"}, {given->order, "--order"}};
    // Stops at the first such option and returns its status 2; a result of 0 means the conversion
    // can go on.
    for (const auto& option : shaping)
        if (option.given) return badOptions("this option does not apply to --from-dds", option.name);
    return 0;
}

// A DXT1 file has no alpha palettes, so their sizes cannot apply: status 2 after saying so.
static int refuseAlphaPalettes(const GivenOptions* given, bool dxt5, const char* file) {
    static const char* alphaOptions[2] = {"--alpha-endpoints", "--alpha-selectors"};
    int status = 0;
    // Kinds 2 and 3 are the alpha palettes. The loop does not stop at the first hit, so both
    // options are named if both were given.
    for (int kind = 2; kind < 4; kind++)
        if (given->palettes[kind] && !dxt5) {
            fprintf(stderr, "crnsynth: %s applies to DXT5 files, and %s is not one\n", alphaOptions[kind - 2], file);
            status = 2;
        }
    return status;
}

// Exit status 0 with the CRN file in crn, else 1 or 2 after saying why.
static int makeFromDds(const GivenOptions* given, const char* name, GrowBuffer* crn) {
    // Checked before the input is opened, so an option mistake is reported even when the file is
    // missing.
    if (int refused = refuseShapeOptions(given)) return refused;
    GrowBuffer dds = {};
    if (!readInput(name, &dds)) {
        freeGrowBuffer(&dds);
        return 1;
    }
    CrnFileDescription description;
    // ddsIsDxt5 is also 0 for data that does not parse, so an alpha size given with an unreadable
    // DDS ends here with status 2 rather than below with 1.
    int status = refuseAlphaPalettes(given, ddsIsDxt5(dds.data, dds.size), name);
    if (status == 0) {
        // A limit comes from the options only if its flag is set. Otherwise the format's maximum
        // applies, not the small default in given->params, which is meant for synthetic files and
        // would merge values nobody asked to merge.
        uint32_t limits[4];
        for (int kind = 0; kind < 4; kind++)
            limits[kind] = given->palettes[kind] ? given->params.paletteCounts[kind] : (uint32_t)maxPaletteEntries;
        if (!describeDds(dds.data, dds.size, &description, limits)) {
            fprintf(stderr, "crnsynth: %s is not a DXT1/DXT5 DDS file this tool reads\n", name);
            status = 1;
        }
    }
    // The description holds its own palettes and index arrays and no pointer into the DDS bytes,
    // so these can go before the CRN file is written.
    freeGrowBuffer(&dds);
    if (status != 0) return status;
    // Without these options the description keeps the zeros describeDds put there, which ask for
    // the smallest tables and no random choices. The seed matters only together with one of them.
    if (given->extraSymbols || given->unusedCodes || given->incomplete || given->padding ||
        given->extraPadding || given->tableBits || given->header) {
        // A scratch set of parameters, used to carry the bit-level options and the seed into the
        // description. The shape flags are known to be clear here, as refuseShapeOptions has
        // passed.
        SynthParams bitLevel;
        defaultSynthParams(&bitLevel);
        bitLevel.seed = given->params.seed;
        applyGiven(given, &bitLevel);
        applyBitLevelChoices(&bitLevel, &description);
    }
    int ok = writeCrnFile(&description, crn, nullptr);
    // Reached only after describeDds succeeded, and released whether or not the writing did.
    freeCrnDescription(&description);
    if (!ok) fprintf(stderr, "crnsynth: cannot make the file from %s (out of memory)\n", name);
    return ok ? 0 : 1;
}

// Builds the parameters in layers: a base, drawn from the seed or taken from the defaults, then
// the explicit options on top. Checks run on the final mix, because each value can be fine alone
// and still not fit the others.
static int makeSynthetic(const GivenOptions* given, GrowBuffer* crn) {
    SynthParams params;
    if (given->random) randomSynthParams(given->params.seed, &params);
    else params = given->params;
    // Needed in both cases: after a random draw it restores the user's choices, and otherwise it
    // still switches on the options that are only flags.
    applyGiven(given, &params);
    // Uses the final format, which --random may have drawn. An alpha size given without --format
    // can thus be accepted with one seed and refused with another.
    if (int refused = refuseAlphaPalettes(given, params.format == crnFormatDxt5, "the file asked for"))
        return refused;
    if (!synthParamsValid(&params)) return badOptions("inconsistent options", nullptr);
    if (!synthesizeCrn(&params, crn)) {
        fprintf(stderr, "crnsynth: cannot make the file (out of memory or too large)\n");
        return 1;
    }
    return 0;
}

// A byte count, with an optional K, M or G (powers of 1024).
static int parseByteCount(const char* text, uint64_t* value) {
    if (!text) return 0;
    size_t n = strlen(text);
    int shift = 0;
    char last = n ? text[n - 1] : 0;
    if (last == 'K' || last == 'M' || last == 'G') {
        // "3M" gives shift 20 and leaves one digit to parse, so the result is 3 << 20, or 3145728.
        shift = last == 'K' ? 10 : last == 'M' ? 20 : 30;
        n--;
    }
    char digits[24];
    // Catches a lone suffix such as "K", where no digits remain, and text too long for the copy.
    if (n == 0 || n >= sizeof(digits)) return 0;
    memcpy(digits, text, n);
    digits[n] = '\0';
    uint64_t v;
    // The limit is 2^34 - 1, chosen for the largest shift of 30 so that the shift below cannot
    // overflow 64 bits. It holds for smaller suffixes and plain byte counts too.
    if (!parseNumber(digits, 0, UINT64_MAX >> 30, &v)) return 0;
    *value = v << shift;
    return 1;
}

// The generated stream, written as it is made; an output file that fails is removed.
static int writeStream(const char* name, int force, uint64_t seed, uint64_t size) {
    SynthStream stream;
    // Opened before the output, so running out of memory here leaves the output name untouched.
    if (!openSynthStream(&stream, seed, size)) {
        fprintf(stderr, "crnsynth: out of memory\n");
        return 1;
    }
    bool toStdout = !strcmp(name, "-");
    FILE* file = toStdout ? stdout : openOutputFile(name, force);
    if (!file) {
        if (errno == EEXIST) fprintf(stderr, "crnsynth: %s exists; it is left as it is (-f replaces it)\n", name);
        else fprintf(stderr, "crnsynth: cannot create %s: %s\n", name, strerror(errno));
        closeSynthStream(&stream);
        return 1;
    }
    // Static because a megabyte is a lot to ask of the stack.
    static uint8_t piece[1 << 20];
    int ok = 1;
    uint64_t n;
    // Ends when the stream returns 0 bytes or a write comes up short. Testing ok first keeps the
    // loop from making another piece after a failed write.
    while (ok && (n = readSynthStream(&stream, piece, sizeof piece)) > 0)
        ok = fwrite(piece, 1, (size_t)n, file) == n;
    // Buffered bytes can still fail to go out, so the flush is part of the result; it is skipped
    // if a write has already failed.
    ok = ok && fflush(file) == 0;
    closeSynthStream(&stream);
    if (!ok) fprintf(stderr, "crnsynth: cannot write %s: %s\n", toStdout ? "standard output" : name, strerror(errno));
    // Standard output has nothing to commit or discard. A file must get one of the two, depending
    // on whether all the bytes went out.
    if (!toStdout) {
        if (!ok) discardOutputFile(file);
        else if (!commitOutputFile(file)) ok = 0;
    }
    return ok ? 0 : 1;
}

int main(int argc, char** argv) {
    GivenOptions given;
    // Zero flags mean that nothing was given. The defaults go in afterwards, since clearing the
    // structure would wipe them.
    memset(&given, 0, sizeof(given));
    SynthParams* g = &given.params;
    defaultSynthParams(g);
    const char* fromDds = nullptr;
    const char* output = nullptr;
    uint64_t streamSize = 0;
    int stream = 0;
    // The position in this list is the palette kind, so its order must match paletteCounts and
    // given.palettes.
    static const char* paletteOptions[4] = {"--color-endpoints", "--color-selectors", "--alpha-endpoints",
                                            "--alpha-selectors"};
    // Options are handled left to right, and a repeated one overwrites the earlier value. --help
    // and --version act as soon as they are reached, so a bad option before them is reported
    // first.
    for (int i = 1; i < argc; i++) {
        const char* option = argv[i];
        // Looks one word ahead; null at the end of the line, which the parsers and comparisons
        // below treat as a bad value.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t number = 0;
        // Assumed for the named options that follow; the last branch resets it for switches and
        // the output name, and sets it again for palette sizes.
        int takesValue = 1;
        if (!strcmp(option, "-h") || !strcmp(option, "--help")) {
            fputs(usage, stdout);
            return 0;
        } else if (!strcmp(option, "--version")) {
            fputs("crnsynth " QVTX_VERSION_STRING "\n", stdout);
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
            // The range check alone would let 2 to 5 through, so they are excluded separately.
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
        } else if (!strcmp(option, "--stream")) {
            if (!parseByteCount(value, &streamSize)) return badOptions("bad stream size", value);
            stream = 1;
        } else if (!strcmp(option, "--from-dds")) {
            if (!value) return badOptions("--from-dds needs an input file", nullptr);
            fromDds = value;
        } else {
            takesValue = 0;
            int kind = 0;
            while (kind < 4 && strcmp(option, paletteOptions[kind])) kind++;
            // kind stops at 4 when no palette option matched; below that it is the index of the
            // one that did.
            if (kind < 4) {
                if (!parseNumber(value, 1, maxPaletteEntries, &number))
                    return badOptions("bad palette size", value);
                g->paletteCounts[kind] = (uint32_t)number;
                given.palettes[kind] = 1;
                takesValue = 1;
            } else if (!strcmp(option, "--random")) {
                given.random = 1;
            } else if (!strcmp(option, "-f")) {
                given.force = 1;
            } else if (!strcmp(option, "--incomplete-codes")) {
                given.incomplete = 1;
            } else if (!strcmp(option, "--random-padding")) {
                given.padding = 1;
            } else if (!strcmp(option, "--random-header")) {
                given.header = 1;
            } else if (option[0] == '-' && option[1] != '\0') {
                // A single "-" is let through, because it names standard output and must reach the
                // next branch.
                return badOptions("unknown option", option);
            } else if (!output) {
                output = option;
            } else {
                return badOptions("more than one output file", option);
            }
        }
        // Skips the word already used as a value, so that it is not read as an option or output
        // name.
        if (takesValue) i++;
    }
    if (!output) return badOptions("no output file", nullptr);
    // Leaves before the whole-file buffer is set up, as a stream may be far larger than memory.
    if (stream) return writeStream(output, given.force, g->seed, streamSize);

    GrowBuffer crn = {};
    int status = fromDds ? makeFromDds(&given, fromDds, &crn) : makeSynthetic(&given, &crn);
    // The output is opened only after the content is complete, so a failed conversion does not
    // disturb an existing file even with -f.
    if (status == 0 && !writeOutput(output, given.force, &crn)) status = 1;
    // Runs on failure too, since the buffer may hold part of a file by then.
    freeGrowBuffer(&crn);
    return status;
}
