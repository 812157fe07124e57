// Decoding from a regular file whose group bytes are mapped rather than read: for the
// command line, which answers for the file shrinking while it is mapped. The library's
// public entry points never map, since a library cannot take SIGBUS from its host.
#pragma once
#include <cstdio>

#include "platform/memory.h"
#include "qvtx/qvtx.h"

// qvtx_decode_file, with file the regular file that input reads.
qvtx_result decodeMappableFile(FILE* input, const MappableFile* file, FILE* output,
                               const qvtx_decode_options* options);
