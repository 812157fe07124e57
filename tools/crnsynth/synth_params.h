// Generated CRN content: parameters that say what kind of file to make, a generator that
// turns them (and their seed) into a file description, and the one-call entry points
// that tests elsewhere use to obtain CRN files.
#pragma once
#include <cstdint>
#include "bits/grow_buffer.h"
#include "crnsynth/crn_writer.h"

enum { synthOrderRandom = 0, synthOrderNearest = 1 };

struct SynthParams {
    uint64_t seed;
    uint32_t format;              // crnFormatDxt1 or crnFormatDxt5
    uint32_t width, height;       // 1..4096
    uint32_t levelCount;          // 1..16
    uint32_t faceCount;           // 1 or 6
    uint32_t paletteCounts[4];    // 1..8192 each (alpha kinds ignored for DXT1)
    uint32_t order;               // synthOrderRandom or synthOrderNearest

    // Content mix.
    uint32_t reuseWeights[4];     // relative weights of reuse codes 0..3
    uint32_t usedPercent;         // share of palette positions that blocks refer to
    uint32_t duplicatePercent;    // share of palette entries repeating an earlier value

    // Bit-level choices, passed on to the writer (see CrnFileDescription).
    uint32_t extraTableSymbols;   // tables get up to this many symbols more than needed
    uint32_t unusedCodes;
    uint32_t incompleteCodes;
    uint32_t randomPadding;
    uint32_t maxExtraPaddingBytes;
    uint32_t tableExtraBits;
    uint32_t randomHeaderBytes;   // unexamined header bytes, flag bits and extra header bytes
};

// A small plain DXT1 file: 64x64, one level, one face, 16-entry palettes, every reuse code.
void defaultSynthParams(SynthParams* params);
// Every parameter drawn from the seed: both formats, cube maps, odd and thin sizes, full
// or partial mip chains, palettes of 1 to 8192 entries; most files small, a few large.
void randomSynthParams(uint64_t seed, SynthParams* params);
// 1 when every parameter is in range.
int synthParamsValid(const SynthParams* params);

// Fills a description (allocating its arrays; free with freeCrnDescription).
int synthesizeDescription(const SynthParams* params, CrnFileDescription* description);
// Sets the bit-level choices of the parameters (table sizes, unused and incomplete codes,
// padding, extra bits, header bytes), drawn from their seed, in a description made
// elsewhere, such as from a DDS file; table sizes follow the description's palettes.
void applyBitLevelChoices(const SynthParams* params, CrnFileDescription* description);
// Appends a CRN file made from the parameters to out. 1 on success.
int synthesizeCrn(const SynthParams* params, GrowBuffer* out);
int synthesizeRandomCrn(uint64_t seed, GrowBuffer* out);

// Puts the entries in the order an encoder leaves them: starting from 0, each next entry
// is the nearest remaining one by the palette distance (ties to the smaller value).
void orderPaletteNearest(uint64_t* entries, uint32_t count, int kind);
