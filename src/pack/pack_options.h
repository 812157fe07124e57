// The command line of qvtx: what to do, where from and to, and for which decoder settings.
#pragma once
#include <cstdint>

enum PackAction { packActionCompress = 0, packActionList, packActionTest, packActionHelp,
                  packActionVersion };

// Groups of this size let unqvtx read the next group from a pipe while it rebuilds one,
// and still hold enough files to keep many cores busy.
const uint64_t defaultGroupTarget = 32ull << 20;

// A new container stream every 4 GiB of input: pieces that one machine decodes in minutes,
// and few of them.
const uint64_t defaultSplitSize = 4ull << 30;

struct PackOptions {
    PackAction action;
    const char* inputName;    // "-" is standard input
    const char* outputName;   // "-" is standard output
    char** names;             // the names given, in order (-l and --test take several)
    int nameCount;
    uint32_t threadCount;     // 1..256: threads that model CRN files, or that --test rebuilds on
    uint64_t memoryLimit;     // the decoder's -m the groups must fit (default: its default)
    uint64_t groupTarget;     // bytes a group may take before the next begins
    uint64_t splitSize;       // input bytes after which a new container stream begins
    int verbose;              // a summary on stderr when done
    int force;                // an existing output is replaced
    int quiet;                // -l: the totals only; --test: the faults only
    const char* usageLine;    // the one line of usage for the chosen mode
    char error[160];          // the usage error, when parsing fails
};

// 1 with options filled, or 0 with options->error describing the usage error.
// -t and -m take the values unqvtx takes, with the same digit and suffix rules. The names
// are gathered at the front of argv, from argv[1] on, which options->names points to.
int parsePackCommandLine(int argc, char** argv, uint32_t processorCount, PackOptions* options);
extern const char packUsageText[];
