// The compressor's input, read once front to back: a C stream or bytes in memory, both
// behind one read call, so that a file, a pipe and a test's bytes take the same path.
#pragma once
#include <cstdint>
#include <cstdio>

struct PackInput {
    FILE* file;              // read with fread when set; not owned
    const uint8_t* bytes;    // else these bytes are the input; not owned
    uint64_t size;           // of `bytes`
    uint64_t offset;         // bytes delivered so far
    int ended;               // the input has no more bytes (or failed)
    int failed;              // a read error; sticky
};

PackInput packInputFromFile(FILE* file);
PackInput packInputFromBytes(const uint8_t* bytes, uint64_t size);
// Up to n bytes into `to`, in requests of at most ioPieceSize bytes; fewer only when the
// input ends or fails. Returns the number of bytes delivered.
uint64_t readPackInput(PackInput* input, uint8_t* to, uint64_t n);
