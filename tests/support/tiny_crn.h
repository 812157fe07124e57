// A minimal CRN writer for tests: from palettes in file order and per-block palette
// indices it produces a whole CRN file and, alongside, the nine model streams from which
// the decoder must rebuild exactly that file.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bits/byte_cursor.h"
#include "crn/crn_layout.h"

struct TinyCrnSpec {
    uint32_t format = crnFormatDxt1;
    uint32_t width = 8;
    uint32_t height = 8;
    uint32_t levelCount = 1;
    uint32_t faceCount = 1;
    std::vector<uint64_t> palettes[4];   // linear entry values, in file order
    // Palette index per kind for every block, in global block order (levels, faces, rows, columns).
    std::vector<std::array<uint32_t, 4>> blocks;
    // Sets the padding bits of every region and adds a byte after each, so tails carry data.
    bool noisyTails = false;
    uint32_t chunkTableSymbols = 256;   // symbols of the chunk table (the decoder allows 256)
};

struct TinyCrn {
    std::vector<uint8_t> file;
    std::vector<uint8_t> streams[streamsPerBlock];
    size_t lastTailOffset;   // where in stream 8 the last level's tail begins
};

// Blocks of a spec's texture over all levels and faces.
uint64_t tinyCrnBlockCount(const TinyCrnSpec& spec);

// 1 on success; 0 for an inconsistent spec.
int writeTinyCrn(const TinyCrnSpec& spec, TinyCrn* out);

// Cursors over a TinyCrn's streams, each at position 0.
StreamSet tinyCrnStreams(const TinyCrn& crn);
