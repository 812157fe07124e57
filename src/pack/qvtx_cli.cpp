// qvtx: parse, open, compress, list or test, and say what went wrong on stderr.
#include "pack/qvtx_cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/limits.h"
#include "container/container_format.h"
#include "container/frame_loop.h"
#include "container/read_ahead.h"
#include "crn/static_tables.h"
#include "pack/container_list.h"
#include "pack/pack_options.h"
#include "pack/packer.h"
#include "pack/progress_line.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/output_file.h"
#include "qvtx/version.h"

namespace {

// The usage status comes only from a command line that can't be parsed; failures after that return
// 1.
enum { exitSuccess = 0, exitFailure = 1, exitUsage = 2 };

bool isStandard(const char* name) { return strcmp(name, "-") == 0; }

// "-" stands for standard input or standard output depending on where it is used, so the caller
// passes the wording for its side.
const char* displayName(const char* name, const char* standard) {
    return isStandard(name) ? standard : name;
}

// For "-" this hands out stdin itself, which is why callers compare with stdin before closing. A
// null return has already been reported.
FILE* openInput(const char* name) {
    if (isStandard(name)) return stdin;
    // Cleared so that a refusal which sets no errno is told apart from a system error and gets the
    // fallback wording.
    errno = 0;
    FILE* file = openInputFile(name);
    if (!file)
        fprintf(stderr, "qvtx: cannot open '%s': %s\n", name,
                errno ? strerror(errno) : "not a readable file");
    return file;
}

// The input's size when it is a regular file, for the progress line; else 0.
uint64_t regularFileSize(FILE* input) {
    struct stat status;
    // A pipe or terminal has no length to measure against; with 0 the progress line leaves out the
    // percentage and the time left.
    if (fstat(fileno(input), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    return (uint64_t)status.st_size;
}

void showPackProgress(void* context, uint64_t inputDone, uint64_t) {
    showProgressLine((ProgressLine*)context, inputDone);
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

// The names given, or standard input when there are none.
struct NameList {
    const char* const* names;
    int count;
};

// The fallback array is static because the returned list points into it after the return.
// Otherwise the list borrows the names held by the options, which must outlive it.
NameList namesOrStandardInput(const PackOptions* options) {
    static const char* const standardName[] = {"-"};
    if (options->nameCount == 0) return {standardName, 1};
    return {(const char* const*)options->names, options->nameCount};
}

// Lists every name in turn and goes on after a failure, which is remembered in allOk and turns the
// exit status to 1 at the end.
int runList(const PackOptions* options) {
    uint32_t threads = processorCount();
    if (threads > maxThreadCount) threads = maxThreadCount;
    // With quiet the null stream drops the headings and the listing itself, while the totals below
    // still go to stdout.
    FILE* out = options->quiet ? nullptr : stdout;
    NameList list = namesOrStandardInput(options);
    const char* const* names = list.names;
    int nameCount = list.count;
    ListTotals sum;
    memset(&sum, 0, sizeof sum);
    int allOk = 1;
    for (int i = 0; i < nameCount; i++) {
        const char* label = displayName(names[i], "standard input");
        FILE* input = openInput(names[i]);
        if (!input) {
            allOk = 0;
            continue;
        }
        // Headings appear only when there are several names, with an empty line before each one
        // but that of the first name.
        if (out && nameCount > 1) fprintf(out, "%s%s:\n", i ? "\n" : "", label);
        ListTotals totals;
        // Starts empty so that a failure which leaves no text falls back to the general message
        // below.
        char error[256] = "";
        int ok = listContainer(input, out, threads, &totals, error, sizeof error);
        if (input != stdin) fclose(input);
        if (ok) {
            printListTotals(stdout, label, &totals, threads);
            // Only containers listed to the end enter the sum, so the final total leaves out the
            // failed ones.
            addListTotals(&sum, &totals);
        } else {
            // Pushes out the part already listed, so that the error follows it when both streams
            // go to the same place.
            fflush(stdout);
            fprintf(stderr, "qvtx: %s: %s\n", label, error[0] ? error : "cannot be listed");
            allOk = 0;
        }
    }
    // With a single name its own totals have already said everything.
    if (nameCount > 1) {
        char label[64];
        snprintf(label, sizeof label, "%stotal of %u file%s", options->quiet ? "" : "\n", sum.files,
                 sum.files == 1 ? "" : "s");
        printListTotals(stdout, label, &sum, threads);
    }
    // Buffered output may fail only when it is flushed, on a full disk for example, so the exit
    // status has to wait for this.
    if (fflush(stdout) != 0) {
        fprintf(stderr, "qvtx: cannot write the listing: %s\n", strerror(errno));
        allOk = 0;
    }
    return allOk ? exitSuccess : exitFailure;
}

// Decodes one container the way unqvtx does, into a sink that keeps nothing; 1 if sound,
// else 0 with the fault in text.
int testContainer(FILE* input, FILE* sink, const PackOptions* options, char* text, size_t size) {
    // The stream that comes back is the one read and closed from here on; the caller must not use
    // its own pointer after the call.
    input = readAheadIfStreamed(input);
    // From a file the groups are mapped, as unqvtx maps them.
    MappableFile file;
    const MappableFile* mappable = nullptr;
    if (mappableInput(input, &file)) {
        // Touching mapped pages beyond a file's new end raises a signal instead of a read error,
        // so the message and status are set up before decoding starts.
        exitWhenMappedInputShrinks(exitFailure, "qvtx: an input file was cut shorter while it was tested\n");
        mappable = &file;
    }
    DecodeFailure failure = noDecodeFailure();
    int ok = runFrameLoop(input, sink, options->threadCount, options->memoryLimit, &failure, mappable);
    if (input != stdin) fclose(input);
    if (!ok) formatDecodeFailure(&failure, text, size);
    return ok;
}

// Tests each name against one shared sink and goes on after a fault, so one bad container doesn't
// hide the state of the others.
int runTest(const PackOptions* options) {
    // Writes to /dev/null cost no more than the copies the decoder makes anyway.
    FILE* sink = fopen("/dev/null", "wb");
    if (!sink) {
        fprintf(stderr, "qvtx: cannot open /dev/null: %s\n", strerror(errno));
        return exitFailure;
    }
    NameList list = namesOrStandardInput(options);
    int allOk = 1;
    for (int i = 0; i < list.count; i++) {
        const char* label = displayName(list.names[i], "standard input");
        FILE* input = openInput(list.names[i]);
        if (!input) {
            allOk = 0;
            continue;
        }
        char fault[200] = "";
        // The input is closed inside this call, whether the container is sound or not.
        if (testContainer(input, sink, options, fault, sizeof fault)) {
            if (!options->quiet) printf("%s: ok\n", label);
        } else {
            // Faults are part of the report and go to stdout even with quiet, which drops only the
            // "ok" lines.
            printf("%s: %s\n", label, fault);
            allOk = 0;
        }
    }
    fclose(sink);
    if (fflush(stdout) != 0) {
        fprintf(stderr, "qvtx: cannot write the report: %s\n", strerror(errno));
        allOk = 0;
    }
    return allOk ? exitSuccess : exitFailure;
}

// Takes the errno of the failed open. EEXIST despite -f means that something other than a file or
// symbolic link has the name, so advising -f again would not help.
void reportCreateFailure(const PackOptions* options, int reason) {
    if (reason == EEXIST && options->force)
        fprintf(stderr, "qvtx: '%s' is not a file; -f replaces only files and symbolic links\n",
                options->outputName);
    else if (reason == EEXIST)
        fprintf(stderr, "qvtx: '%s' exists; it is left as it is (-f replaces it)\n", options->outputName);
    else
        fprintf(stderr, "qvtx: cannot create '%s': %s\n", options->outputName, strerror(reason));
}

// The input is opened first, so a wrong input name leaves the output untouched. Once a named
// output is open, the paths from there lead to either discardOutputFile or commitOutputFile, which
// settle whether it stays.
int runCompress(const PackOptions* options) {
    FILE* input = openInput(options->inputName);
    if (!input) return exitFailure;
    FILE* output;
    bool toFile = !isStandard(options->outputName);
    if (!toFile) {
        if (isatty(STDOUT_FILENO)) {
            fprintf(stderr, "qvtx: not writing a container to a terminal; name an output file\n");
            if (input != stdin) fclose(input);
            return exitFailure;
        }
        output = stdout;
    } else {
        output = openOutputFile(options->outputName, options->force);
        if (!output) {
            // errno is read right after the failed open, before closing the input can change it.
            reportCreateFailure(options, errno);
            if (input != stdin) fclose(input);
            return exitFailure;
        }
    }
    const char* outName = displayName(options->outputName, "standard output");

    PackStatistics statistics;
    PackSettings settings;
    memset(&settings, 0, sizeof settings);
    settings.threadCount = options->threadCount;
    settings.memoryLimit = options->memoryLimit;
    settings.groupTarget = options->groupTarget;
    settings.splitSize = options->splitSize;
    ProgressLine progress;
    // When stderr is not a terminal the null stream turns each progress call into an immediate
    // return, so a log gets no carriage returns.
    startProgressLine(&progress, isatty(STDERR_FILENO) ? stderr : nullptr, regularFileSize(input));
    settings.progress = showPackProgress;
    settings.progressContext = &progress;
    mapLargeBlocksAlone();
    ContainerWriter writer = {output, 0, 0};
    PackResult result = packStream(input, &settings, &writer, &statistics);
    // Saved at once, because wiping the progress line and closing the input may both overwrite
    // errno.
    int reason = errno;   // of the failing read or write
    // Comes before any message, so that the text doesn't land in the middle of a drawn line.
    endProgressLine(&progress);
    if (input != stdin) fclose(input);
    int ok = result == packOk;
    if (result == packNoMemory)
        fprintf(stderr, "qvtx: out of memory\n");
    else if (result == packReadFailed)
        fprintf(stderr, "qvtx: cannot read '%s': %s\n",
                displayName(options->inputName, "standard input"), strerror(reason));
    else if (result == packWriteFailed)
        fprintf(stderr, "qvtx: cannot write '%s': %s\n", outName, strerror(reason));
    // The last bytes may still sit in the stdio buffer, so a successful packStream doesn't yet
    // prove they were written. After an earlier failure the flush is skipped, since that error has
    // been reported.
    if (ok && fflush(output) != 0) {
        fprintf(stderr, "qvtx: cannot write '%s': %s\n", outName, strerror(errno));
        ok = 0;
    }
    // Only a named file can be withdrawn; what went to standard output stays there, and the exit
    // status alone marks it as incomplete.
    if (toFile) {
        if (!ok) {
            discardOutputFile(output);
            fprintf(stderr, "qvtx: '%s' is removed\n", options->outputName);
        } else if (!commitOutputFile(output)) {
            fprintf(stderr, "qvtx: cannot finish '%s': %s; it is removed\n", outName, strerror(errno));
            ok = 0;
        }
    }
    // The counts are printed only once the output is complete, so a failed run shows no summary.
    if (ok && options->verbose) printSummary(&statistics);
    return ok ? exitSuccess : exitFailure;
}

}  // namespace

// Settles usage errors, help and version before any input is opened, then hands over to one of the
// three actions, whose result becomes the exit status.
int runQvtx(int argc, char** argv) {
    PackOptions options;
    if (!parsePackCommandLine(argc, argv, processorCount(), &options)) {
        fprintf(stderr, "qvtx: %s\n%s\n", options.error, options.usageLine);
        return exitUsage;
    }
    if (options.action == packActionHelp || options.action == packActionVersion) {
        fputs(options.action == packActionHelp ? packUsageText : "qvtx " QVTX_VERSION_STRING "\n", stdout);
        // Help that could not be written, to a full disk for example, counts as a failure.
        return fflush(stdout) == 0 ? exitSuccess : exitFailure;
    }
    // A closed pipe must show up as a write error with a message, not end the process.
    ignoreBrokenPipe();
    if (options.action == packActionList) return runList(&options);
    if (options.action == packActionTest) return runTest(&options);
    // Listing and testing take a list of names, while compression works on one input and one
    // output.
    return runCompress(&options);
}
