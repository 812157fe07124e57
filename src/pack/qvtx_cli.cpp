// qvtx: parse, open, compress or list, and say what went wrong on stderr.
#include "pack/qvtx_cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "bits/grow_buffer.h"
#include "container/container_format.h"
#include "crn/static_tables.h"
#include "pack/container_list.h"
#include "pack/pack_options.h"
#include "pack/packer.h"
#include "platform/files.h"

namespace {

enum { exitSuccess = 0, exitFailure = 1, exitUsage = 2 };

bool isStandard(const char* name) { return strcmp(name, "-") == 0; }

const char* displayName(const char* name, const char* standard) {
    return isStandard(name) ? standard : name;
}

FILE* openInput(const char* name) {
    if (isStandard(name)) return stdin;
    errno = 0;
    FILE* file = openInputFile(name);
    if (!file)
        fprintf(stderr, "qvtx: cannot open '%s': %s\n", name,
                errno ? strerror(errno) : "not a readable file");
    return file;
}

// The whole input in one buffer, read in pieces of ioPieceSize.
int readWholeInput(FILE* input, GrowBuffer* buffer) {
    for (;;) {
        uint8_t* tail = reserveTail(buffer, ioPieceSize);
        if (!tail) return 0;
        size_t got = fread(tail, 1, ioPieceSize, input);
        buffer->size += got;
        if (got < ioPieceSize) return !ferror(input);
    }
}

void printSummary(const PackStatistics* s) {
    fprintf(stderr,
            "qvtx: %llu bytes in, %llu out; %u CRN file%s found, %u modelled "
            "(%llu bytes as %llu stream bytes), %u raw (%u unreadable, %u unproven, %u too large); "
            "%u group%s, %u raw block%s (%llu bytes), %u stored chunk%s (%llu bytes)\n",
            (unsigned long long)s->inputBytes, (unsigned long long)s->outputBytes, s->crnFound,
            s->crnFound == 1 ? "" : "s", s->crnModelled, (unsigned long long)s->crnFileBytes,
            (unsigned long long)s->crnStreamBytes,
            s->crnUnreadable + s->crnUnproven + s->crnTooLarge, s->crnUnreadable, s->crnUnproven,
            s->crnTooLarge, s->groups, s->groups == 1 ? "" : "s", s->rawBlocks,
            s->rawBlocks == 1 ? "" : "s", (unsigned long long)s->rawBytes, s->storedChunks,
            s->storedChunks == 1 ? "" : "s", (unsigned long long)s->storedBytes);
}

int runList(const PackOptions* options) {
    FILE* input = openInput(options->inputName);
    if (!input) return exitFailure;
    ListTotals totals;
    char error[256] = "";
    int ok = listContainer(input, stdout, &totals, error, sizeof error);
    if (input != stdin) fclose(input);
    if (fflush(stdout) != 0) ok = 0;
    if (!ok)
        fprintf(stderr, "qvtx: %s: %s\n", displayName(options->inputName, "standard input"),
                error[0] ? error : "cannot write the listing");
    return ok ? exitSuccess : exitFailure;
}

int runCompress(const PackOptions* options) {
    FILE* input = openInput(options->inputName);
    if (!input) return exitFailure;
    FILE* output;
    if (isStandard(options->outputName)) {
        if (isatty(STDOUT_FILENO)) {
            fprintf(stderr, "qvtx: not writing a container to a terminal; name an output file\n");
            if (input != stdin) fclose(input);
            return exitFailure;
        }
        output = stdout;
    } else {
        output = createOutputFile(options->outputName);
        if (!output) {
            int reason = errno;
            if (reason == EEXIST)
                fprintf(stderr, "qvtx: '%s' exists; it is left as it is\n", options->outputName);
            else
                fprintf(stderr, "qvtx: cannot create '%s': %s\n", options->outputName,
                        strerror(reason));
            if (input != stdin) fclose(input);
            return exitFailure;
        }
    }
    const char* outName = displayName(options->outputName, "standard output");

    GrowBuffer data = {};
    int ok = readWholeInput(input, &data);
    if (!ok)
        fprintf(stderr, "qvtx: cannot read '%s': %s\n",
                displayName(options->inputName, "standard input"),
                data.failed ? "out of memory" : strerror(errno));
    if (input != stdin) fclose(input);

    PackStatistics statistics;
    if (ok) {
        PackSettings settings;
        settings.threadCount = options->threadCount;
        settings.memoryLimit = options->memoryLimit;
        settings.progress = isatty(STDERR_FILENO);
        settings.groupTarget = options->groupTarget;
        ContainerWriter writer = {output, 0, 0};
        PackResult result = packBytes(data.data, data.size, &settings, &writer, &statistics);
        if (result == packNoMemory) {
            fprintf(stderr, "qvtx: out of memory\n");
            ok = 0;
        } else if (result == packWriteFailed) {
            fprintf(stderr, "qvtx: cannot write '%s': %s\n", outName, strerror(errno));
            ok = 0;
        }
    }
    freeGrowBuffer(&data);
    if (fflush(output) != 0 && ok) {
        fprintf(stderr, "qvtx: cannot write '%s': %s\n", outName, strerror(errno));
        ok = 0;
    }
    if (output != stdout && fclose(output) != 0 && ok) {
        fprintf(stderr, "qvtx: cannot close '%s': %s\n", outName, strerror(errno));
        ok = 0;
    }
    if (!ok && output != stdout)
        fprintf(stderr, "qvtx: '%s' is incomplete\n", options->outputName);
    if (ok && options->verbose) printSummary(&statistics);
    return ok ? exitSuccess : exitFailure;
}

}  // namespace

int runQvtx(int argc, char** argv) {
    PackOptions options;
    if (!parsePackCommandLine(argc, argv, processorCount(), &options)) {
        fprintf(stderr, "qvtx: %s\ntry 'qvtx -h' for help\n", options.error);
        return exitUsage;
    }
    if (options.action == packActionHelp) {
        fputs(packUsageText, stdout);
        return fflush(stdout) == 0 ? exitSuccess : exitFailure;
    }
    // A closed pipe must show up as a write error with a message, not end the process.
    ignoreBrokenPipe();
    if (options.action == packActionList) return runList(&options);
    return runCompress(&options);
}
