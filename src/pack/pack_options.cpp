// Option parsing of qvtx: the option forms of unqvtx (-t N, N%, Np; -m and -g: N, NM, NG; values
// attached or in the next argument; "--"), plus the modes -l and --test and the flags -f, -q,
// -v and -h, with a reason for each error. An option that the chosen mode would not use is an
// error rather than silently ignored. The -t and -m values are read by the value parsers
// unqvtx uses too, -g by the memory parser.
#include "pack/pack_options.h"

#include <cstdio>
#include <cstring>

#include "common/option_values.h"

namespace {

// Turns argv into a PackOptions in two passes: the first finds only the mode, the second checks
// each argument against it, stores option values over the defaults and gathers the names at the
// front of argv. The first error is formatted into the options' error text and ends parsing with
// 0. Checks that need both file names, or a name that may come after its option, wait until the
// loop is done.
const char compressUsage[] = "usage: qvtx [-f] [-v] [-t N|N%] [-m N|NM|NG] [-g N|NM|NG] [--split-size N] [--] [input|-] [output|-]";
const char listUsage[] = "usage: qvtx -l [-q] [--] [file|-]...";
const char testUsage[] = "usage: qvtx --test [-q] [-t N|N%] [-m N|NM|NG] [--] [file|-]...";

}  // namespace

// The header's extern declaration gives this const external linkage, so it has to stay outside the
// unnamed namespaces. The defaults 32 and 4G are written out in the text and must follow
// defaultGroupTarget and defaultSplitSize.
const char packUsageText[] =
    "usage: qvtx [-f] [-v] [-t N|N%] [-m N|NM|NG] [-g N|NM|NG] [--split-size N] [--]\n"
    "            [input|-] [output|-]\n"
    "       qvtx -l [-q] [--] [file|-]...\n"
    "       qvtx --test [-q] [-t N|N%] [-m N|NM|NG] [--] [file|-]...\n"
    "       qvtx -h | --version\n"
    "Compresses the CRN texture files found in the input into a container that\n"
    "unqvtx turns back into the identical bytes; all other bytes are stored.\n"
    "  -t N    threads that model CRN files (N, or N% / Np of the processors;\n"
    "          default: all processors, at most 256); with --test, that rebuild them\n"
    "  -m N    memory limit of the unqvtx that will decode the result, in MiB\n"
    "          (16 to 65536) or with a suffix M or G; groups are sized to fit\n"
    "          both this and unqvtx's default of 512 MiB with any thread count;\n"
    "          with --test, the limit the containers are decoded under\n"
    "  -g N    size of a block group, in MiB (16 to 65536) or with a suffix M\n"
    "          or G (default 32): smaller groups let unqvtx read the next group\n"
    "          from a pipe while it rebuilds one, larger ones keep more cores busy\n"
    "  --split-size N\n"
    "          a new container stream after every N MiB (or NM, NG) of input\n"
    "          (default 4G), so that the container can be cut at the offsets that\n"
    "          -l prints and its pieces decoded on separate machines\n"
    "  -f      replace an existing output file (only once the new one is complete)\n"
    "  -v      print a summary on stderr\n"
    "  -l      list containers: their frames, groups and blocks, with totals, and\n"
    "          check their framing and CRN headers\n"
    "  --test  decode containers in memory as unqvtx does, writing nothing, and\n"
    "          print 'FILE: ok' or the first fault of each\n"
    "  -q      with -l, print the totals only; with --test, the faults only\n"
    "  -h      this help\n"
    "Without -f the output file must not exist; \"-\" or no name means standard input\n"
    "or output. A failed or interrupted run removes the output file it created.\n";

namespace {

// Each format must consume exactly one string: messages without a detail end in %s and are given
// "". Text longer than the error array is cut off. The result is 0 so that the parser can return
// the call directly.
int usageError(PackOptions* options, const char* format, const char* detail) {
    snprintf(options->error, sizeof options->error, format, detail);
    return 0;
}

// The mode, found before the options are read so that every error names the right usage.
PackAction modeOf(int argc, char** argv) {
    PackAction action = packActionCompress;
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++) {
        // Help and version win at once, even after -l or --test; a "--" ends the search, as what
        // follows it is names.
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return packActionHelp;
        if (strcmp(argv[i], "--version") == 0) return packActionVersion;
        // Only the first mode argument changes the action; a second one is left for the parser to
        // refuse.
        if (strcmp(argv[i], "-l") == 0 && action == packActionCompress) action = packActionList;
        if (strcmp(argv[i], "--test") == 0 && action == packActionCompress) action = packActionTest;
    }
    return action;
}

// Completes the "does not apply to" messages; help and version return before any of these can
// arise.
const char* modeName(PackAction action) {
    return action == packActionList ? "-l" : action == packActionTest ? "--test" : "compressing";
}

// Which modes use an option letter.
bool appliesTo(char letter, PackAction action) {
    switch (letter) {
    case 't':
    case 'm': return action == packActionCompress || action == packActionTest;
    case 'q': return action == packActionList || action == packActionTest;
    // The caller has already refused letters outside "tmgfqv", so nothing unknown is accepted
    // here.
    default: return action == packActionCompress;   // g, f, v
    }
}

}  // namespace

int parsePackCommandLine(int argc, char** argv, uint32_t processorCount, PackOptions* options) {
    // The default thread count and percentages are worked out from this number, so it must be at
    // least 1.
    if (processorCount == 0) processorCount = 1;
    memset(options, 0, sizeof *options);
    options->action = modeOf(argc, argv);
    options->usageLine = options->action == packActionList   ? listUsage
                         : options->action == packActionTest ? testUsage
                                                             : compressUsage;
    options->inputName = "-";
    options->outputName = "-";
    options->names = argv + 1;
    options->threadCount = defaultThreadCount(processorCount);
    options->memoryLimit = defaultMemoryLimit;
    options->groupTarget = defaultGroupTarget;
    options->splitSize = defaultSplitSize;
    // The other arguments are not checked in these modes, and nameCount stays 0.
    if (options->action == packActionHelp || options->action == packActionVersion) return 1;

    bool optionsAllowed = true;
    bool modeSeen = false;
    int positionals = 0;
    for (int i = 1; i < argc; i++) {
        char* arg = argv[i];
        if (optionsAllowed && strcmp(arg, "--") == 0) {
            optionsAllowed = false;
            continue;
        }
        if (optionsAllowed && (strcmp(arg, "-l") == 0 || strcmp(arg, "--test") == 0)) {
            // The action is already set by modeOf, so this pass only makes sure that a single mode
            // argument was given.
            if (modeSeen) return usageError(options, "-l and --test exclude each other%s", "");
            modeSeen = true;
            continue;
        }
        // This must come before the general option branch, which refuses everything else that
        // starts with two dashes. The value is always the next argument, never attached.
        if (optionsAllowed && strcmp(arg, "--split-size") == 0) {
            if (options->action != packActionCompress)
                return usageError(options, "--split-size does not apply to %s", modeName(options->action));
            if (i + 1 >= argc) return usageError(options, "option %s needs a value", arg);
            if (!parseMemoryValue(argv[++i], &options->splitSize))
                return usageError(options, "bad split size '%s' (16 to 65536 MiB, or NM or NG up to 64G)",
                                  argv[i]);
            continue;
        }
        // A lone "-" has no second character and falls through to the names, where it means
        // standard input or output.
        if (optionsAllowed && arg[0] == '-' && arg[1] != '\0') {
            char letter = arg[1];
            if (arg[1] == '-' || !strchr("tmgfqv", letter))
                return usageError(options, "unknown option %s", arg);
            if (!appliesTo(letter, options->action)) {
                // This message takes a character and a string, which usageError's single detail
                // cannot carry.
                snprintf(options->error, sizeof options->error, "-%c does not apply to %s", letter,
                         modeName(options->action));
                return 0;
            }
            if (letter == 'f' || letter == 'q' || letter == 'v') {
                // Flags cannot be joined: "-fv" is an unknown option, "-f -v" is right.
                if (arg[2] != '\0') return usageError(options, "unknown option %s", arg);
                if (letter == 'f') options->force = 1;
                else if (letter == 'q') options->quiet = 1;
                else options->verbose = 1;
                continue;
            }
            // For "-t8" the value is the "8" two characters in; for "-t 8" that place holds the
            // terminator, so the next argument is taken and skipped by the loop.
            const char* value = arg + 2;
            if (*value == '\0') {
                if (i + 1 >= argc) return usageError(options, "option %s needs a value", arg);
                value = argv[++i];
            }
            int valid = letter == 't'   ? parseThreadValue(value, processorCount, &options->threadCount)
                        : letter == 'm' ? parseMemoryValue(value, &options->memoryLimit)
                                        : parseMemoryValue(value, &options->groupTarget);
            // The doubled percent sign in the thread message prints as one, since the text is a
            // format.
            if (!valid)
                return usageError(options,
                                  letter == 't'   ? "bad thread count '%s' (1 to 256, or a percentage with %% or p)"
                                  : letter == 'm' ? "bad memory limit '%s' (16 to 65536 MiB, or NM or NG up to 64G)"
                                                  : "bad group size '%s' (16 to 65536 MiB, or NM or NG up to 64G)",
                                  value);
            continue;
        }
        // Only compressing limits the names, to an input and an output; the other modes take any
        // number.
        if (options->action == packActionCompress && positionals >= 2)
            return usageError(options, "unexpected argument '%s'", arg);
        // Every name read so far stands at or before i, so this moves nothing unread.
        argv[1 + positionals++] = arg;
    }
    options->nameCount = positionals;
    if (options->action != packActionCompress) return 1;
    // These are the gathered names, not the original arguments: for "qvtx -f a b" the loop has
    // moved a to argv[1] and b to argv[2]. A name not given leaves its "-" default.
    if (positionals > 0) options->inputName = argv[1];
    if (positionals > 1) options->outputName = argv[2];
    // The names are compared as text; "-" twice is allowed, as it stands for two different
    // streams.
    if (strcmp(options->inputName, "-") != 0 && strcmp(options->inputName, options->outputName) == 0)
        return usageError(options, "input and output are the same file '%s'", options->inputName);
    // Checked only now because the output name may follow -f; standard output has no existing file
    // to replace.
    if (options->force && strcmp(options->outputName, "-") == 0)
        return usageError(options, "-f needs an output file%s", "");
    return 1;
}
