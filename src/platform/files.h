// The file services the command lines need, on POSIX.
#pragma once
#include <cstdint>
#include <cstdio>
#include "platform/memory.h"
#include "platform/processors.h"

// Opens a file for reading; null on failure.
FILE* openInputFile(const char* name);
// Creates a new file for writing, never opening or truncating an existing one
// (O_EXCL, no symbolic link followed); null on failure.
FILE* createOutputFile(const char* name);
// Makes writes to a closed pipe, or past the file size limit, fail with an error instead
// of ending the process.
void ignoreBrokenPipe();

// For an input that is a regular file (standard input too): 1 with its descriptor and its
// size now, so that its bytes may be mapped rather than read; else 0.
int mappableInput(FILE* input, MappableFile* file);
// Makes a mapped input that loses pages (the file cut shorter while it is read) end the
// process the way a failed read ends it: `message` (if not null) on standard error, then
// exit with `status`. Whichever thread touches the lost pages, the fault ends it there:
// what the output stream still buffers is not written.
void exitWhenMappedInputShrinks(int status, const char* message);
