// The command line of unqvtx: options -t and -m, up to two positionals, "--", and the
// opening of the two streams (input first, so a bad input never leaves an output behind).
#include "cli/options.h"

#include <cstring>
#include <fcntl.h>

#include "platform/files.h"

namespace {

bool streamAvailable(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace

int parseCommandLine(int argc, char** argv, uint32_t processorCount, Options* options) {
    if (processorCount == 0) processorCount = 1;
    options->inputName = "-";
    options->outputName = "-";
    options->threadCount = defaultThreadCount(processorCount);
    options->memoryLimit = defaultMemoryLimit;

    bool optionsAllowed = true;
    int positionals = 0;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (optionsAllowed && strcmp(arg, "--") == 0) {
            optionsAllowed = false;
            continue;
        }
        if (optionsAllowed && arg[0] == '-' && arg[1] != '\0') {
            char letter = arg[1];
            const char* value = arg + 2;
            if (*value == '\0') {
                if (i + 1 >= argc) return 0;
                value = argv[++i];
            }
            int ok;
            if (letter == 't') ok = parseThreadValue(value, processorCount, &options->threadCount);
            else if (letter == 'm') ok = parseMemoryValue(value, &options->memoryLimit);
            else ok = 0;
            if (!ok) return 0;
            continue;
        }
        if (positionals == 0) options->inputName = arg;
        else if (positionals == 1) options->outputName = arg;
        else return 0;
        positionals++;
    }
    return 1;
}

int openStreams(const Options* options, FILE** input, FILE** output) {
    *input = nullptr;
    *output = nullptr;
    // Checked before anything is opened, which could take over a closed descriptor.
    bool stdinUsable = streamAvailable(0);
    bool stdoutUsable = streamAvailable(1);

    FILE* in;
    if (strcmp(options->inputName, "-") == 0) {
        if (!stdinUsable) return 0;
        in = stdin;
    } else {
        in = openInputFile(options->inputName);
        if (!in) return 0;
    }

    FILE* out;
    if (strcmp(options->outputName, "-") == 0) out = stdoutUsable ? stdout : nullptr;
    else out = createOutputFile(options->outputName);
    if (!out) {
        if (in != stdin) fclose(in);
        return 0;
    }
    // Both streams pass bytes through unchanged on POSIX; there is no text mode to leave.
    *input = in;
    *output = out;
    return 1;
}
