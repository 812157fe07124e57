// The command line of unqvtx: options -t and -m, up to two positionals, "--", and the
// opening of the two streams (input first, so a bad input never leaves an output behind).
#include "cli/options.h"

#include <cstring>
#include <fcntl.h>

#include "platform/files.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal number at the start of value, 1 to 65536; *end is the first non-digit.
// Accumulation stops before it could pass 65536, so no width can overflow.
int readNumber(const char* value, uint32_t* number, const char** end) {
    if (!isDigit(value[0])) return 0;
    uint32_t n = 0;
    const char* p = value;
    for (; isDigit(*p); p++) {
        uint32_t digit = (uint32_t)(*p - '0');
        if (n > 6553 || (n == 6553 && digit > 6)) return 0;
        n = n * 10 + digit;
    }
    if (n == 0) return 0;
    *number = n;
    *end = p;
    return 1;
}

}  // namespace

int parseThreadValue(const char* value, uint32_t processors, uint32_t* threadCount) {
    uint32_t n;
    const char* end;
    if (!readNumber(value, &n, &end)) return 0;
    if (*end == '%' || *end == 'p') {
        if (end[1] != '\0') return 0;
        uint64_t count = ((uint64_t)processors * n + 99) / 100;
        if (count > maxThreadCount) count = maxThreadCount;
        *threadCount = count == 0 ? 1 : (uint32_t)count;
        return 1;
    }
    if (*end != '\0' || n > maxThreadCount) return 0;
    *threadCount = n;
    return 1;
}

int parseMemoryValue(const char* value, uint64_t* memoryLimit) {
    uint32_t n;
    const char* end;
    if (!readNumber(value, &n, &end)) return 0;
    uint64_t limit;
    if (*end == 'G' || *end == 'g') {
        if (end[1] != '\0') return 0;
        limit = (uint64_t)n << 30;
    } else {
        if (*end == 'M' || *end == 'm') {
            if (end[1] != '\0') return 0;
        } else if (*end != '\0') {
            return 0;
        }
        limit = (uint64_t)n << 20;
        if (limit < minMemoryLimit) return 0;
    }
    if (limit > maxMemoryLimit) return 0;
    *memoryLimit = limit;
    return 1;
}

namespace {

bool streamAvailable(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace

int parseCommandLine(int argc, char** argv, uint32_t processorCount, Options* options) {
    if (processorCount == 0) processorCount = 1;
    options->inputName = "-";
    options->outputName = "-";
    options->threadCount = processorCount < maxThreadCount ? processorCount : maxThreadCount;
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
