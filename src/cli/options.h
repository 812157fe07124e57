// Settings of unqvtx from its command line, and the opening of its two streams.
#pragma once
#include <cstdint>
#include <cstdio>
#include "common/option_values.h"

struct Options {
    const char* inputName;    // "-" is standard input
    const char* outputName;   // "-" is standard output
    uint32_t threadCount;     // 1..256
    uint64_t memoryLimit;     // 16 MiB..64 GiB
};

// 1 and options filled, or 0 for a usage error. argv[0] is the program name.
int parseCommandLine(int argc, char** argv, uint32_t processorCount, Options* options);
// 1 with both streams open (input first); 0 after closing whatever was opened.
int openStreams(const Options* options, FILE** input, FILE** output);
// The whole program: exit status 0, 1 or 2.
int runUnqvtx(int argc, char** argv);
