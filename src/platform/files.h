// The file services the command lines need, on POSIX.
#pragma once
#include <cstdint>
#include <cstdio>
#include "platform/processors.h"

// Opens a file for reading; null on failure.
FILE* openInputFile(const char* name);
// Creates a new file for writing, never opening or truncating an existing one
// (O_EXCL, no symbolic link followed); null on failure.
FILE* createOutputFile(const char* name);
// Makes writes to a closed pipe, or past the file size limit, fail with an error instead
// of ending the process.
void ignoreBrokenPipe();
