// An output file that is complete or absent: created new (or, when replacing, as a
// temporary file beside the name that takes the name only when finished), and removed
// after a failure or when SIGINT, SIGTERM or SIGHUP ends the process. One at a time.
#pragma once
#include <cstdio>

// Creates the output: with replace 0, `name` itself, failing with EEXIST when it exists (a
// symbolic link included); with replace 1, a new temporary file in the same directory.
// Null on failure, with errno set.
FILE* openOutputFile(const char* name, int replace);
// Flushes and closes the output and, when replacing, renames it over `name` (a symbolic
// link there is replaced, never followed). 1 on success; 0 with errno set, and the output
// removed.
int commitOutputFile(FILE* file);
// Closes and removes the output after a failure; `name` keeps whatever it held before.
void discardOutputFile(FILE* file);
