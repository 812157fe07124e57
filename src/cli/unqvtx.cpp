// The whole program: parse, open, decode through the library, finish; the exit status
// is its only report.
#include <cstring>

#include "api/file_decode.h"
#include "cli/options.h"
#include "container/frame_loop.h"
#include "container/read_ahead.h"
#include "platform/files.h"
#include "platform/memory.h"

enum { exitSuccess = 0, exitFailure = 1, exitUsage = 2 };

// Under the leak checker every block is freed before the exit, so that it checks them all.
#if defined(__SANITIZE_ADDRESS__)
static const int checkedForLeaks = 1;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
static const int checkedForLeaks = 1;
#else
static const int checkedForLeaks = 0;
#endif
#else
static const int checkedForLeaks = 0;
#endif

int runUnqvtx(int argc, char** argv) {
    uint32_t processors = processorCount();
    Options options;
    if (!parseCommandLine(argc, argv, processors, &options)) return exitUsage;
    if (strcmp(options.inputName, "-") != 0 &&
        strcmp(options.inputName, options.outputName) == 0)
        return exitUsage;

    // A write to a closed pipe or past the file size limit must fail like any other
    // write, not end the process.
    ignoreBrokenPipe();
    // Freed groups leave the process, so that the memory limit holds.
    mapLargeBlocksAlone();
    // The process ends with the run (see main).
    if (!checkedForLeaks) leaveMemoryToExit(1);
    FILE* input;
    FILE* output;
    if (!openStreams(&options, &input, &output)) return exitFailure;
    // From a pipe, keep reading while groups are rebuilt: the producer is not held up.
    input = readAheadIfStreamed(input);
    // From a file, each group's bytes are mapped rather than copied into fresh memory; a
    // file cut shorter meanwhile fails as a read of it would.
    MappableFile file;
    const MappableFile* mappable = nullptr;
    if (mappableInput(input, &file)) {
        exitWhenMappedInputShrinks(exitFailure, nullptr);
        mappable = &file;
    }

    // Every failure of the decode is status 1; the options were checked above.
    const qvtx_decode_options settings = {options.threadCount, options.memoryLimit};
    int ok = decodeMappableFile(input, mappable, output, &settings) == QVTX_OK;
    if (fflush(output) != 0) ok = 0;
    if (input != stdin) fclose(input);
    if (output != stdout && fclose(output) != 0) ok = 0;
    return ok ? exitSuccess : exitFailure;
}
