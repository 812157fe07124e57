// The generated stream: a pool of CRN files of realistic shapes, odd ones and broken ones,
// drawn at random between gaps of random bytes from a few bytes to a few MiB.
#include "crnsynth/synth_stream.h"

#include <cstring>

#include "crn/crn_layout.h"
#include "crnsynth/synth_params.h"

namespace {

enum : uint32_t { shapedFiles = 28, oddFiles = 8 };   // the rest are broken copies

// A texture as an encoder would write it: power-of-two sides, a full mip chain mostly,
// palettes of some hundreds to thousands of entries in the encoder's order.
void shapedParams(SynthRandom* random, SynthParams* p) {
    defaultSynthParams(p);
    p->seed = nextRandom(random);
    p->format = randomPercent(random, 50) ? crnFormatDxt5 : crnFormatDxt1;
    p->faceCount = randomPercent(random, 8) ? 6 : 1;
    uint32_t side = 1u << randomBetween(random, 6, p->faceCount == 6 ? 8 : 11);
    uint32_t aspect = randomBelow(random, 4);
    p->width = side;
    p->height = aspect == 0 ? side / 2 : aspect == 1 ? side * 2 : side;
    if (p->height == 0) p->height = 1;
    uint32_t chain = 1;
    while ((p->width >> chain) > 0 || (p->height >> chain) > 0) chain++;
    if (chain > maxCrnLevels) chain = maxCrnLevels;
    p->levelCount = randomPercent(random, 80) ? chain : 1;
    for (int kind = 0; kind < 4; kind++) p->paletteCounts[kind] = randomBetween(random, 32, 4096);
    p->order = randomPercent(random, 85) ? synthOrderNearest : synthOrderRandom;
    p->usedPercent = randomBetween(random, 60, 100);
    p->randomPadding = randomPercent(random, 30);
}

// Gap lengths: mostly short, so that files form runs, some long enough to end a run.
uint64_t gapLength(SynthRandom* random) {
    uint32_t roll = randomBelow(random, 100);
    if (roll < 45) return randomBelow(random, 65);
    if (roll < 75) return randomBetween(random, 65, 4096);
    if (roll < 90) return randomBetween(random, 4097, 65536);
    if (roll < 98) return randomBetween(random, 65537, 1u << 20);
    return randomBetween(random, (1u << 20) + 1, 4u << 20);
}

void startPiece(SynthStream* s) {
    bool gap = s->pieceFile != synthStreamPoolFiles;   // pieces alternate
    s->pieceOffset = 0;
    if (gap) {
        s->pieceFile = synthStreamPoolFiles;
        s->pieceSize = gapLength(&s->random);
        s->gapSeed = nextRandom(&s->random);
    } else {
        s->pieceFile = randomBelow(&s->random, synthStreamPoolFiles);
        s->pieceSize = s->pool[s->pieceFile].size;
    }
}

// Bytes [from, from + n) of a gap: each 8-byte word a function of the gap's seed and its
// place, so that the stream does not depend on the sizes it is read in.
void gapBytes(uint64_t seed, uint64_t from, uint8_t* to, uint64_t n) {
    while (n > 0) {
        SynthRandom word = {seed + (from / 8) * 0x9E3779B97F4A7C15ull};
        uint64_t value = nextRandom(&word);
        uint64_t skip = from % 8, take = 8 - skip < n ? 8 - skip : n;
        memcpy(to, (const uint8_t*)&value + skip, (size_t)take);
        from += take;
        to += take;
        n -= take;
    }
}

}  // namespace

int openSynthStream(SynthStream* s, uint64_t seed, uint64_t size) {
    memset(s, 0, sizeof *s);
    s->random.state = seed ^ 0x73747265616dull;
    int ok = 1;
    for (uint32_t i = 0; i < synthStreamPoolFiles && ok; i++) {
        SynthParams params;
        if (i < shapedFiles) shapedParams(&s->random, &params);
        else if (i < shapedFiles + oddFiles) randomSynthParams(nextRandom(&s->random), &params);
        if (i < shapedFiles + oddFiles) {
            ok = synthesizeCrn(&params, &s->pool[i]);
            continue;
        }
        // A copy of a shaped file with one byte of its last level changed: it fails its
        // data check and must come back as it is.
        const GrowBuffer* from = &s->pool[i - shapedFiles - oddFiles];
        uint8_t* bytes = reserveTail(&s->pool[i], from->size);
        ok = bytes != nullptr;
        if (!ok) break;
        memcpy(bytes, from->data, (size_t)from->size);
        s->pool[i].size = from->size;
        bytes[from->size - 1 - randomBelow(&s->random, 16)] ^= 0x10;
    }
    if (!ok) {
        closeSynthStream(s);
        return 0;
    }
    s->left = size;
    s->pieceFile = 0;   // so that the stream begins with a gap
    startPiece(s);
    return 1;
}

uint64_t readSynthStream(SynthStream* s, uint8_t* to, uint64_t n) {
    uint64_t given = 0;
    while (given < n && s->left > 0) {
        if (s->pieceOffset == s->pieceSize) {
            startPiece(s);
            continue;
        }
        uint64_t step = s->pieceSize - s->pieceOffset;
        if (step > n - given) step = n - given;
        if (step > s->left) step = s->left;
        if (s->pieceFile == synthStreamPoolFiles)
            gapBytes(s->gapSeed, s->pieceOffset, to + given, step);
        else
            memcpy(to + given, s->pool[s->pieceFile].data + s->pieceOffset, (size_t)step);
        s->pieceOffset += step;
        given += step;
        s->left -= step;
    }
    return given;
}

void closeSynthStream(SynthStream* s) {
    for (uint32_t i = 0; i < synthStreamPoolFiles; i++) freeGrowBuffer(&s->pool[i]);
    memset(s, 0, sizeof *s);
}
