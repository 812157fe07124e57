// The caller's read and write functions as C streams, so that the frame loop reads and
// writes them as it does files.
#pragma once
#include <cstdio>
#include "qvtx/qvtx.h"

// Null if the stream cannot be set up. Closing it does not call the function again.
FILE* openReadCallbackStream(qvtx_read_fn read, void* user);
// Unbuffered, so each write reaches the function at once and a failure is seen where it
// happens.
FILE* openWriteCallbackStream(qvtx_write_fn write, void* user);
