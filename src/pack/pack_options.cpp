// Option parsing of qvtx: the option forms of unqvtx (-t N, N%, Np; -m and -g: N, NM, NG; values
// attached or in the next argument; "--"), plus -l, -v and -h, with a reason for each error.
// The -t and -m values are read by unqvtx's own value parsers, -g by its memory parser.
#include "pack/pack_options.h"

#include <cstdio>
#include <cstring>

#include "cli/options.h"

const char packUsageText[] =
    "usage: qvtx [-t N|N%] [-m N|NM|NG] [-g N|NM|NG] [-v] [--] [input|-] [output|-]\n"
    "       qvtx -l [input|-]\n"
    "       qvtx -h\n"
    "Compresses the CRN texture files found in the input into a container that\n"
    "unqvtx turns back into the identical bytes; all other bytes are stored.\n"
    "  -t N    threads that model CRN files (N, or N% / Np of the processors;\n"
    "          default: all processors, at most 256)\n"
    "  -m N    memory limit of the unqvtx that will decode the result, in MiB\n"
    "          (16 to 65536) or with a suffix M or G; groups are sized to fit\n"
    "          both this and unqvtx's default of 512 MiB with any thread count\n"
    "  -g N    size of a block group, in MiB (16 to 65536) or with a suffix M\n"
    "          or G (default 32): smaller groups let unqvtx read the next group\n"
    "          from a pipe while it rebuilds one, larger ones keep more cores busy\n"
    "  -l      list a container: its frames, groups and blocks, and check its framing\n"
    "  -v      print a summary on stderr\n"
    "  -h      this help\n"
    "The output file must not exist; \"-\" or no name means standard input or output.\n";

namespace {

int usageError(PackOptions* options, const char* format, const char* detail) {
    snprintf(options->error, sizeof options->error, format, detail);
    return 0;
}

}  // namespace

int parsePackCommandLine(int argc, char** argv, uint32_t processorCount, PackOptions* options) {
    if (processorCount == 0) processorCount = 1;
    memset(options, 0, sizeof *options);
    options->action = packActionCompress;
    options->inputName = "-";
    options->outputName = "-";
    options->threadCount = processorCount < maxThreadCount ? processorCount : maxThreadCount;
    options->memoryLimit = defaultMemoryLimit;
    options->groupTarget = defaultGroupTarget;

    bool optionsAllowed = true;
    int positionals = 0;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (optionsAllowed && strcmp(arg, "--") == 0) {
            optionsAllowed = false;
            continue;
        }
        if (optionsAllowed && strcmp(arg, "--help") == 0) {
            options->action = packActionHelp;
            continue;
        }
        if (optionsAllowed && arg[0] == '-' && arg[1] != '\0') {
            char letter = arg[1];
            if (letter == 'l' || letter == 'v' || letter == 'h') {
                if (arg[2] != '\0') return usageError(options, "unknown option %s", arg);
                if (letter == 'l') options->action = packActionList;
                else if (letter == 'v') options->verbose = 1;
                else options->action = packActionHelp;
                continue;
            }
            if (letter != 't' && letter != 'm' && letter != 'g')
                return usageError(options, "unknown option %s", arg);
            const char* value = arg + 2;
            if (*value == '\0') {
                if (i + 1 >= argc) return usageError(options, "option %s needs a value", arg);
                value = argv[++i];
            }
            int valid = letter == 't'   ? parseThreadValue(value, processorCount, &options->threadCount)
                        : letter == 'm' ? parseMemoryValue(value, &options->memoryLimit)
                                        : parseMemoryValue(value, &options->groupTarget);
            if (!valid)
                return usageError(options,
                                  letter == 't'   ? "bad thread count '%s' (1 to 256, or a percentage with %% or p)"
                                  : letter == 'm' ? "bad memory limit '%s' (16 to 65536 MiB, or NM or NG up to 64G)"
                                                  : "bad group size '%s' (16 to 65536 MiB, or NM or NG up to 64G)",
                                  value);
            continue;
        }
        if (positionals == 0) options->inputName = arg;
        else if (positionals == 1) options->outputName = arg;
        else return usageError(options, "unexpected argument '%s'", arg);
        positionals++;
    }
    if (options->action == packActionList && positionals > 1)
        return usageError(options, "-l takes one input, not '%s'", options->outputName);
    if (options->action == packActionCompress && strcmp(options->inputName, "-") != 0 &&
        strcmp(options->inputName, options->outputName) == 0)
        return usageError(options, "input and output are the same file '%s'", options->inputName);
    return 1;
}
