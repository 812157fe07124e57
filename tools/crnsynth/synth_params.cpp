// Turning synthesis parameters into CRN content: palettes with unused and repeated
// entries in random or nearest-neighbour order, and level data with every reuse code,
// including code 1 at a level's first block and codes 2 and 3 across face boundaries.
#include "crnsynth/synth_params.h"

#include <cstdlib>
#include <cstring>
#include "crn/crn_layout.h"
#include "crn/crn_walk.h"
#include "crn/static_tables.h"
#include "crnsynth/synth_random.h"
#include "rebuild/palette_coding.h"

// Turns a parameter set into the content of a CRN file, with the randomness drawn from one seed.
// Parameters come from fixed defaults or from a seed, and are range-checked before anything is
// allocated. Bit-level choices are then drawn first, palettes next and level data last, all from a
// single generator whose state passes through the steps. Because of that shared state, adding,
// removing or reordering a draw changes whatever is generated after it for the same seed. The
// finished description goes to the writer and is then freed.
void defaultSynthParams(SynthParams* p) {
    memset(p, 0, sizeof(*p));
    p->seed = 1;
    p->format = crnFormatDxt1;
    p->width = p->height = 64;
    p->levelCount = 1;
    p->faceCount = 1;
    for (int kind = 0; kind < 4; kind++) p->paletteCounts[kind] = 16;
    p->order = synthOrderNearest;
    p->reuseWeights[0] = 4;
    p->reuseWeights[1] = 3;
    p->reuseWeights[2] = 2;
    p->reuseWeights[3] = 1;
    p->usedPercent = 80;
    p->duplicatePercent = 10;
}

// Counts halvings of the longer side until it reaches 1, so 64x16 gives 7 levels and 300x20 gives
// 9 (300, 150, 75, 37, 18, 9, 4, 2, 1). A 1x1 texture gives 1.
static uint32_t fullMipChain(uint32_t width, uint32_t height) {
    uint32_t largest = width > height ? width : height, levels = 1;
    while (largest > 1) {
        largest >>= 1;
        levels++;
    }
    return levels;
}

// The thresholds are cumulative: 5% single-entry palettes, 45% up to 16 entries, 30% up to 256,
// 15% up to 2048, 3% up to 8191, and 2% exactly at the maximum, so that both limits turn up
// regularly.
static uint32_t randomPaletteCount(SynthRandom* random) {
    uint32_t roll = randomBelow(random, 100);
    if (roll < 5) return 1;
    if (roll < 50) return randomBetween(random, 2, 16);
    if (roll < 80) return randomBetween(random, 17, 256);
    if (roll < 95) return randomBetween(random, 257, 2048);
    if (roll < 98) return randomBetween(random, 2049, 8191);
    return maxPaletteEntries;
}

// Reads faceCount in its last branch, so the caller has to set that field first.
static void randomSize(SynthRandom* random, SynthParams* p) {
    uint32_t roll = randomBelow(random, 100);
    if (roll < 5) {
        p->width = p->height = 1;
    } else if (roll < 60) {
        p->width = randomBetween(random, 1, 64);
        p->height = randomBetween(random, 1, 64);
    } else if (roll < 85) {
        p->width = randomBetween(random, 1, 300);
        p->height = randomBetween(random, 1, 300);
    } else if (roll < 96) {
        // Long and thin, either way round.
        uint32_t thin = randomBetween(random, 1, 8), wide = randomBetween(random, 64, 2048);
        int across = randomPercent(random, 50);
        p->width = across ? wide : thin;
        p->height = across ? thin : wide;
    } else {
        // Six faces multiply the data, so large cube maps stop at 512 a side: 6 x 512 x 512 is
        // still well below one 2048 x 2048 face.
        uint32_t largest = p->faceCount == 6 ? 512 : 2048;
        p->width = randomBetween(random, 256, largest);
        p->height = randomBetween(random, 256, largest);
    }
}

// Starts from the defaults, so the optional fields set only under a percentage test below stay 0
// otherwise. The seed stored in the parameters is itself a draw, so content generation later runs
// on a sequence of its own.
void randomSynthParams(uint64_t seed, SynthParams* p) {
    defaultSynthParams(p);
    SynthRandom random = {seed ^ 0x6372736E7468ull};
    p->seed = nextRandom(&random);
    p->format = randomPercent(&random, 50) ? crnFormatDxt5 : crnFormatDxt1;
    p->faceCount = randomPercent(&random, 25) ? 6 : 1;
    randomSize(&random, p);
    uint32_t chain = fullMipChain(p->width, p->height);
    uint32_t roll = randomBelow(&random, 100);
    if (roll < 50) p->levelCount = chain;
    else if (roll < 95) p->levelCount = randomBetween(&random, 1, chain);
    else p->levelCount = randomBetween(&random, 1, maxCrnLevels);   // levels past 1x1 stay 1x1
    for (int kind = 0; kind < 4; kind++) p->paletteCounts[kind] = randomPaletteCount(&random);
    p->order = randomPercent(&random, 50) ? synthOrderNearest : synthOrderRandom;
    for (int code = 0; code < 4; code++) p->reuseWeights[code] = randomBelow(&random, 6);
    // Codes 0 and 1 are the only ones allowed where no block lies above, so one of them needs a
    // weight; otherwise pickReuseCode would draw below a total of 0, a division by zero.
    if (p->reuseWeights[0] + p->reuseWeights[1] == 0) p->reuseWeights[randomBelow(&random, 2)] = 1;
    p->usedPercent = randomBetween(&random, 5, 100);
    p->duplicatePercent = randomPercent(&random, 40) ? 0 : randomBetween(&random, 1, 50);
    if (randomPercent(&random, 30)) p->extraTableSymbols = randomBetween(&random, 1, 300);
    if (randomPercent(&random, 30)) p->unusedCodes = randomBetween(&random, 1, 20);
    p->incompleteCodes = randomPercent(&random, 30);
    p->randomPadding = randomPercent(&random, 50);
    if (randomPercent(&random, 30)) p->maxExtraPaddingBytes = randomBetween(&random, 1, 4);
    if (randomPercent(&random, 30)) p->tableExtraBits = randomBetween(&random, 1, 40);
    p->randomHeaderBytes = randomPercent(&random, 50);
}

int synthParamsValid(const SynthParams* p) {
    if (p->format != crnFormatDxt1 && p->format != crnFormatDxt5) return 0;
    if (p->width < 1 || p->width > 4096 || p->height < 1 || p->height > 4096) return 0;
    if (p->levelCount < 1 || p->levelCount > maxCrnLevels) return 0;
    if (p->faceCount != 1 && p->faceCount != 6) return 0;
    // DXT1 uses only the two color kinds, so its alpha counts may hold anything without failing
    // the check.
    int kinds = p->format == crnFormatDxt5 ? 4 : 2;
    for (int kind = 0; kind < kinds; kind++)
        if (p->paletteCounts[kind] < 1 || p->paletteCounts[kind] > maxPaletteEntries) return 0;
    if (p->order != synthOrderRandom && p->order != synthOrderNearest) return 0;
    if (p->reuseWeights[0] + p->reuseWeights[1] == 0) return 0;
    // A usedPercent of 0 is accepted, since makePalette still keeps one position.
    return p->usedPercent <= 100 && p->duplicatePercent <= 100;
}

// A selection sort done in place: entries before k are final, and the nearest of the rest is
// swapped into k. Swapping shuffles the remaining entries, but ties are settled by value and not
// by position, so the result depends only on the values present. The work grows with the square of
// count: 8192 entries take about 33.5 million distance computations.
void orderPaletteNearest(uint64_t* entries, uint32_t count, int kind) {
    uint64_t prev = 0;
    for (uint32_t k = 0; k < count; k++) {
        uint32_t best = k, bestDistance = paletteDistance(entries[k], prev, kind);
        for (uint32_t j = k + 1; j < count; j++) {
            uint32_t distance = paletteDistance(entries[j], prev, kind);
            if (distance < bestDistance || (distance == bestDistance && entries[j] < entries[best])) {
                best = j;
                bestDistance = distance;
            }
        }
        uint64_t chosen = entries[best];
        entries[best] = entries[k];
        entries[k] = chosen;
        prev = chosen;
    }
}

// Masks the draw to the entry's width: a 4-byte entry keeps the low 32 bits. The shift is defined
// only for entries under 8 bytes.
static uint64_t randomEntry(SynthRandom* random, int kind) {
    unsigned bits = 8 * (unsigned)paletteEntryBytes[kind];
    return nextRandom(random) & ((1ull << bits) - 1);
}

// The positions blocks may refer to: a share of the palette, never none.
struct UsedPositions {
    uint16_t* positions;
    uint32_t count;
};

// Fills and orders one palette, then chooses which positions blocks may use. The positions array
// belongs to the caller, who frees it; 0 means that its allocation failed.
static int makePalette(const SynthParams* p, int kind, SynthRandom* random, uint64_t* entries,
                       UsedPositions* used) {
    uint32_t n = p->paletteCounts[kind];
    // The first entry has nothing earlier to repeat, and the i > 0 test also keeps randomBelow
    // from getting a bound of 0. A repeated entry may itself be a repeat, so one value can occur
    // many times.
    for (uint32_t i = 0; i < n; i++)
        entries[i] = i > 0 && randomPercent(random, p->duplicatePercent) ? entries[randomBelow(random, i)]
                                                                          : randomEntry(random, kind);
    if (p->order == synthOrderNearest) orderPaletteNearest(entries, n, kind);
    used->positions = (uint16_t*)malloc(sizeof(uint16_t) * n);
    if (!used->positions) return 0;
    used->count = 0;
    // Positions are chosen after ordering, so they index the final palette. They fit 16 bits
    // because validation caps the count.
    for (uint32_t i = 0; i < n; i++)
        if (randomPercent(random, p->usedPercent)) used->positions[used->count++] = (uint16_t)i;
    if (used->count == 0) used->positions[used->count++] = (uint16_t)randomBelow(random, n);
    return 1;
}

static uint16_t pickUsed(SynthRandom* random, const UsedPositions* used) {
    return used->positions[randomBelow(random, used->count)];
}

// Walks the weights, subtracting each one the roll passes. With weights 4, 3, 2, 1 and above
// allowed the total is 10: a roll of 8 becomes 4, then 1, which is under 2, so code 2. Without
// above the total is 7, so a roll of at most 6 ends at code 0 or 1.
static uint32_t pickReuseCode(const SynthParams* p, SynthRandom* random, int allowAbove) {
    uint32_t total = p->reuseWeights[0] + p->reuseWeights[1];
    if (allowAbove) total += p->reuseWeights[2] + p->reuseWeights[3];
    uint32_t roll = randomBelow(random, total);
    for (uint32_t code = 0; code < 3; code++) {
        if (roll < p->reuseWeights[code]) return code;
        roll -= p->reuseWeights[code];
    }
    return 3;
}

// Fills chunk symbols and per-block indices of one level, in coding order.
static void makeLevel(const SynthParams* p, CrnFileDescription* d, uint32_t level, uint64_t first,
                      SynthRandom* random, const UsedPositions* used, CrnLevelWalk* walk) {
    uint32_t blocksX = levelBlocksAcross(d->width, level), blocksY = levelBlocksAcross(d->height, level);
    int dxt5 = d->format == crnFormatDxt5;
    // The walk restarts for a level but not for a face, which is what lets row 0 of a later face
    // refer to the face before it.
    startLevelWalk(walk, blocksX);
    // One symbol byte covers four blocks, so a level whose first block is 256 writes its symbols
    // from byte 64.
    uint8_t* chunk = d->chunkSymbols + first / 4;
    uint64_t block = first;
    for (uint32_t f = 0; f < d->faceCount; f++) {
        for (uint32_t r = 0; r < blocksY; r++) {
            // The top blocks of a chunk in row 0 of face 0 have no block above.
            int topAllowsAbove = f > 0 || r > 0;
            // Packs four 2-bit codes, lowest bits first: codes 1, 0, 2, 3 give 1 + 0 + 32 + 192 =
            // 225. The order of the draws is part of what a seed means.
            auto pickChunkSymbol = [&]() {
                uint32_t symbol = pickReuseCode(p, random, topAllowsAbove);   // top-left
                symbol |= pickReuseCode(p, random, 1) << 2;                    // bottom-left
                symbol |= pickReuseCode(p, random, topAllowsAbove) << 4;       // top-right
                symbol |= pickReuseCode(p, random, 1) << 6;                    // bottom-right
                *chunk++ = (uint8_t)symbol;
                return symbol;
            };
            for (uint32_t c = 0; c < blocksX; c++, block++) {
                uint32_t code = nextReuseCode(walk, r, c, pickChunkSymbol);
                // Only code 0 draws new endpoint indices. Code 1 matches neither branch, so the
                // block keeps the color and alpha already in the walk, while codes 2 and 3 both
                // load them from above.
                if (code == 0) {
                    walk->color = pickUsed(random, &used[0]);
                    if (dxt5) walk->alpha = pickUsed(random, &used[2]);
                } else if (code >= 2) {
                    takeIndicesFromAbove(walk, c);
                }
                recordBlockIndices(walk, c);
                d->colorEndpointIndex[block] = (uint16_t)walk->color;
                // Reuse codes cover endpoints only, so a selector is drawn for each block whatever
                // its code. The alpha draws stay under dxt5 because the alpha position lists are
                // empty for DXT1.
                d->colorSelectorIndex[block] = pickUsed(random, &used[1]);
                if (dxt5) {
                    d->alphaEndpointIndex[block] = (uint16_t)walk->alpha;
                    d->alphaSelectorIndex[block] = pickUsed(random, &used[3]);
                }
            }
        }
    }
}

// When extraTableSymbols is 0 the table sizes in the description are left as they were and no
// draws are spent on them.
static void chooseBitLevel(const SynthParams* p, CrnFileDescription* d, SynthRandom* random) {
    if (p->extraTableSymbols) {
        d->tableSymbolCounts[0] = randomBetween(random, 0, 256);
        for (int t = 1; t < crnTableCount; t++) {
            // Tables 1, 2 and 3 follow palette kinds 0, 1 and 2, and a later one follows kind 3.
            // The size is capped at the palette maximum: 8190 entries plus a draw of 10 gives
            // 8192, not 8200.
            uint32_t count = p->paletteCounts[t == 1 ? 0 : t == 2 ? 1 : t == 3 ? 2 : 3];
            uint32_t wanted = count + randomBetween(random, 0, p->extraTableSymbols);
            d->tableSymbolCounts[t] = wanted < maxPaletteEntries ? wanted : (uint32_t)maxPaletteEntries;
        }
        // A field mask of 31 needs 32 symbols, hence the + 1 before the random extra.
        for (int kind = 0; kind < 4; kind++)
            for (int t = 0; t < 2; t++)
                d->paletteTableSymbolCounts[kind][t] =
                    (uint32_t)paletteFieldMask[kind][t] + 1 + randomBetween(random, 0, p->extraTableSymbols);
    }
    d->unusedCodes = p->unusedCodes;
    d->incompleteCodes = p->incompleteCodes;
    d->randomPadding = p->randomPadding;
    d->maxExtraPaddingBytes = p->maxExtraPaddingBytes;
    d->tableExtraBits = p->tableExtraBits;
    if (p->randomHeaderBytes) {
        for (int i = 0; i < 12; i++) d->unexamined[i] = (uint8_t)nextRandom(random);
        // Bit 0 of the flags stays clear whatever is drawn.
        d->flags = (uint16_t)(nextRandom(random) & 0xFFFE);
        d->extraHeaderBytes = randomBelow(random, 9);
        d->absentPaletteOffsets[0] = randomBelow(random, 1u << 24);
        d->absentPaletteOffsets[1] = randomBelow(random, 1u << 24);
    }
    // Gives the description a seed of its own, drawn last and regardless of the options above.
    d->seed = nextRandom(random);
}

// Works on a copy because the palette counts must come from the description, not from the
// parameters. An absent palette counts as 1 entry, so its table size is never drawn from 0. The
// generator starts afresh from the seed, as in synthesizeDescription.
void applyBitLevelChoices(const SynthParams* params, CrnFileDescription* d) {
    SynthParams p = *params;
    for (int kind = 0; kind < 4; kind++) p.paletteCounts[kind] = d->paletteCounts[kind] ? d->paletteCounts[kind] : 1;
    SynthRandom random = {p.seed};
    chooseBitLevel(&p, d, &random);
}

// Clears the description before validating, so invalid parameters leave it zeroed with nothing to
// free. If a palette fails, the allocated arrays are freed here and the caller gets 0.
int synthesizeDescription(const SynthParams* p, CrnFileDescription* d) {
    memset(d, 0, sizeof(*d));
    if (!synthParamsValid(p)) return 0;
    d->format = p->format;
    d->width = p->width;
    d->height = p->height;
    d->levelCount = p->levelCount;
    d->faceCount = p->faceCount;
    int kinds = p->format == crnFormatDxt5 ? 4 : 2;
    for (int kind = 0; kind < kinds; kind++) d->paletteCounts[kind] = p->paletteCounts[kind];
    if (!allocateCrnDescription(d)) return 0;

    SynthRandom random = {p->seed};
    chooseBitLevel(p, d, &random);
    // Zeroed so that kinds not reached, whether alpha in DXT1 or those after a failure, hold null,
    // which free accepts.
    UsedPositions used[4] = {};
    int ok = 1;
    for (int kind = 0; ok && kind < kinds; kind++)
        ok = makePalette(p, kind, &random, d->paletteEntries[kind], &used[kind]);
    if (ok) {
        CrnLevelWalk walk;
        uint64_t first = 0;
        for (uint32_t j = 0; j < d->levelCount; j++) {
            makeLevel(p, d, j, first, &random, used, &walk);
            // Advances past all faces of the level, so the block arrays hold a level's faces
            // together before the next level starts.
            first += (uint64_t)levelBlocksAcross(d->width, j) * levelBlocksAcross(d->height, j) * d->faceCount;
        }
    }
    for (int kind = 0; kind < 4; kind++) free(used[kind].positions);
    if (!ok) freeCrnDescription(d);
    return ok;
}

// The description needs no initialization here, as synthesizeDescription clears it first. It is
// freed whether or not writing succeeds.
int synthesizeCrn(const SynthParams* params, GrowBuffer* out) {
    CrnFileDescription description;
    if (!synthesizeDescription(params, &description)) return 0;
    int ok = writeCrnFile(&description, out, nullptr);
    freeCrnDescription(&description);
    return ok;
}

// The drawn parameters stay within the validated ranges, so a 0 here comes from allocation or from
// the writer.
int synthesizeRandomCrn(uint64_t seed, GrowBuffer* out) {
    SynthParams params;
    randomSynthParams(seed, &params);
    return synthesizeCrn(&params, out);
}
