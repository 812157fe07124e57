// A long test stream: CRN files between random bytes, made while it is read, so that
// streams of many GiB never need storing. The same seed and size give the same bytes.
#pragma once
#include <cstdint>
#include "bits/grow_buffer.h"
#include "crnsynth/synth_random.h"

enum : uint32_t { synthStreamPoolFiles = 40 };

struct SynthStream {
    GrowBuffer pool[synthStreamPoolFiles];   // the files it draws from
    SynthRandom random;
    uint64_t left;           // bytes of the stream still to come
    uint32_t pieceFile;      // the file being copied, or synthStreamPoolFiles for a gap
    uint64_t pieceOffset;    // bytes of the current piece given so far
    uint64_t pieceSize;
    uint64_t gapSeed;        // of the current gap's bytes
};

// Makes the pool of files; 0 when out of memory.
int openSynthStream(SynthStream* stream, uint64_t seed, uint64_t size);
// Up to n bytes of the stream into `to`; fewer only at its end.
uint64_t readSynthStream(SynthStream* stream, uint8_t* to, uint64_t n);
void closeSynthStream(SynthStream* stream);
