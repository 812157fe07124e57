// Decoding for reliability tests: in process over memory streams, or through the real
// program as a child with chosen standard streams, its time bounded and its peak resident
// memory measured; and CRN blocks made by the test-file writer and the compressor.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rebuild/decode_failure.h"
#include "support/container_builder.h"
#include "crnsynth/synth_params.h"

struct MemoryDecode {
    int ok;
    Bytes output;
    DecodeFailure failure;   // why and where it stopped, when ok is 0
};
// runFrameLoop from a memory copy of `input` into a memory stream.
MemoryDecode decodeInMemory(const Bytes& input, uint32_t threads, uint64_t memoryLimit);

struct ChildRun {
    int status;          // exit status, or -1 when the child did not exit normally
    int signal;          // the signal that ended it, else 0
    bool timedOut;       // killed after the time bound
    long peakRssKb;      // the child's peak resident set (see runChild)
};
// Runs `path` with `args`, standard input on inFd and standard output on outFd (each
// closed if negative), standard error on /dev/null and SIGPIPE and SIGXFSZ at their
// defaults, killing it after `seconds`. `started`, if given, runs once the program runs.
// The peak resident set is read from the program's own memory as it exits; where it
// cannot be traced, the rusage figure stands in, which also counts this process's
// resident set at the time of the spawn.
ChildRun runChild(const std::string& path, const std::vector<std::string>& args, int inFd,
                  int outFd, double seconds = 60, const std::function<void()>& started = {});
// The same with the input taken from a file of these bytes and the output discarded.
ChildRun runChildOnBytes(const std::string& path, const std::vector<std::string>& args,
                         const Bytes& input, double seconds = 60);

struct CrnSample {
    Bytes file;              // the CRN file
    ContainerBlock block;    // its nine model streams
};
struct CrnSampleShape {
    uint32_t format;         // crnFormatDxt1 or crnFormatDxt5
    uint32_t width, height;
    uint32_t levelCount;
    uint32_t faceCount;
    uint32_t paletteEntries; // every palette
    uint64_t seed;
};
// A generated CRN file and its proven model; false if either could not be made.
bool makeCrnSample(const CrnSampleShape& shape, CrnSample* sample);
// The writer's settings for a shape, and a sample from any settings.
void crnSampleParams(const CrnSampleShape& shape, SynthParams* params);
bool makeCrnSampleWith(const SynthParams& params, CrnSample* sample);
// The block with its CRN file's data CRC changed and the header CRC made to match, so that
// only the rebuild can tell.
ContainerBlock withWrongDataCrc(ContainerBlock block);
