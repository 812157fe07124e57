// CRN palettes: the values blocks contribute, the distance that orders the entries,
// recovery of the file order from stored ranks, and re-emission of a palette region.
#include "rebuild/palette_coding.h"

#include <cstring>

#include "bits/bit_buffer.h"
#include "bits/huffman.h"
#include "bits/bit_run.h"
#include "crn/static_tables.h"
#include "rebuild/palette_collect.h"
#include "rebuild/palette_order.h"

uint32_t selectorsToLinear(uint32_t s) { return linearColorSelectors(s); }

uint32_t selectorsFromLinear(uint32_t linear) { return colorSelectorsInCodeOrder(linear); }

uint64_t alphaSelectorsToLinear(uint64_t selectors) { return linearAlphaSelectors(selectors); }

uint64_t alphaSelectorsFromLinear(uint64_t linear) {
    return mapAlphaSelectorPairs(linear, alphaPairRemap);
}

uint64_t blockPaletteValue(const BlockValues* values, int kind, uint64_t block) {
    return blockValueOfKind(values, kind, block);
}

// Collects the values of one palette kind from the blocks: numbered where the block
// values say where to record the numbers; alpha endpoints of many blocks through a map of
// their values in scratch (the values are then in increasing order, which the restore does
// not depend on).
static int collectValues(PaletteTable* table, int kind, const BlockValues* values, uint64_t totalBlocks,
                         uint32_t limit, uint64_t* scratch, int* numbered) {
    static_assert((uint32_t)denseAlphaEndpointWords <= (uint32_t)maxPaletteEntries,
                  "the map fits in the remaining entries");
    const CollectKernels* kernels = collectKernels(collectKernelsBest);
    *numbered = 1;
    if (kind == paletteColorEndpoints && values->endpointLiterals)
        return kernels->number[kind](table, values->endpointLiterals, values->literalCount, limit,
                                     values->literalNumbers);
    if (kind == paletteColorSelectors && values->selectorNumbers)
        return kernels->number[kind](table, values->colorSelectors, totalBlocks, limit, values->selectorNumbers);
    *numbered = 0;
    if (kind == paletteAlphaEndpoints && totalBlocks >= denseAlphaEndpointBlocks)
        return collectAlphaEndpointsDense(table, values, totalBlocks, limit, scratch);
    return kernels->collect[kind](table, values, totalBlocks, limit);
}

static inline uint32_t square(int32_t d) { return (uint32_t)(d * d); }

static inline int32_t fieldDifference(uint64_t a, uint64_t b, unsigned shift, uint32_t mask) {
    return (int32_t)((a >> shift) & mask) - (int32_t)((b >> shift) & mask);
}

uint32_t paletteDistance(uint64_t a, uint64_t b, int kind) {
    switch (kind) {
    case paletteColorEndpoints:
        return square(fieldDifference(a, b, 5, 63)) + 4 * square(fieldDifference(a, b, 11, 31)) +
               4 * square(fieldDifference(a, b, 0, 31)) + square(fieldDifference(a, b, 21, 63)) +
               4 * square(fieldDifference(a, b, 27, 31)) + 4 * square(fieldDifference(a, b, 16, 31));
    case paletteColorSelectors: {
        uint64_t x = a ^ b;
        return (uint32_t)(colorSelectorDistance[x & 255] + colorSelectorDistance[(x >> 8) & 255] +
                          colorSelectorDistance[(x >> 16) & 255] + colorSelectorDistance[(x >> 24) & 255]);
    }
    case paletteAlphaEndpoints:
        return square(fieldDifference(a, b, 0, 255)) + square(fieldDifference(a, b, 8, 255));
    default: {
        uint64_t x = a ^ b;
        int32_t sum = 0;
        for (unsigned i = 0; i < 8; i++) sum += alphaSelectorDistance[(x >> (6 * i)) & 63];
        return (uint32_t)sum;
    }
    }
}

static inline int candidateBefore(const PaletteCandidate* a, const PaletteCandidate* b) {
    return a->distance < b->distance || (a->distance == b->distance && a->value < b->value);
}

uint64_t selectCandidateAtRank(PaletteCandidate* candidates, uint32_t count, uint32_t rank) {
    if (rank == 0) {
        const PaletteCandidate* best = &candidates[0];
        for (uint32_t j = 1; j < count; j++)
            if (candidateBefore(&candidates[j], best)) best = &candidates[j];
        return best->value;
    }
    // Hoare partitioning around the middle element, keeping the side that holds rank.
    int64_t lo = 0, hi = (int64_t)count - 1;
    int64_t target = rank;
    while (lo < hi) {
        PaletteCandidate pivot = candidates[lo + (hi - lo) / 2];
        int64_t i = lo, j = hi;
        while (i <= j) {
            while (candidateBefore(&candidates[i], &pivot)) i++;
            while (candidateBefore(&pivot, &candidates[j])) j--;
            if (i <= j) {
                PaletteCandidate t = candidates[i];
                candidates[i] = candidates[j];
                candidates[j] = t;
                i++;
                j--;
            }
        }
        // Now [lo, j] <= pivot <= [i, hi]; anything strictly between equals the pivot.
        if (target <= j) hi = j;
        else if (target >= i) lo = i;
        else break;
    }
    return candidates[target].value;
}

int restorePalette(DecodeWorkspace* workspace, int kind, const PaletteRegion* region,
                   uint64_t totalBlocks, const BlockValues* values, ByteCursor* paletteStream) {
    return restorePaletteInto(&workspace->paletteTables[kind], workspace->remaining, &workspace->orderScratch,
                              kind, region, totalBlocks, values, paletteStream);
}

int restorePaletteInto(PaletteTable* table, uint64_t* remaining, PaletteOrderScratch* orderScratch, int kind,
                       const PaletteRegion* region, uint64_t totalBlocks, const BlockValues* values,
                       ByteCursor* paletteStream) {
    uint32_t entryCount = region->count;
    if (entryCount == 0 || entryCount > maxPaletteEntries) return 0;

    int numbered;
    if (!collectValues(table, kind, values, totalBlocks, entryCount, remaining, &numbered)) return 0;
    uint32_t used = table->count;

    uint32_t missing = readVarint(paletteStream);
    if (paletteStream->error || missing != entryCount - used) return 0;

    memcpy(remaining, table->values, used * sizeof *remaining);
    unsigned entryBytes = (unsigned)paletteEntryBytes[kind];
    for (uint32_t j = used; j < entryCount; j++) remaining[j] = readUIntLE(paletteStream, entryBytes);
    if (paletteStream->error) return 0;

    // A numbered palette knows its collected values by their place in remaining, which is
    // their distinct number: the recovery's origins number the entries, in place of the links.
    uint16_t* origins = numbered ? table->chain : nullptr;
    if (!recoverPaletteOrderFrom(kind, remaining, entryCount, paletteStream, orderScratch, table->values, origins,
                                 orderKernelsBest))
        return 0;

    table->count = entryCount;
    if (numbered) numberPlacedEntries(table);
    else indexCollectedPalette(table, used);
    return 1;
}

// The codes of two fields as one table entry, the first one's above the second's: in the
// top bits as a code word keeps them, their length in the low byte, and pairUncoded where
// either field has no code. A single code takes the same form with an empty second word.
enum : uint64_t { pairUncoded = 1u << 8, pairLengthMask = 0xFF, pairCodeMask = ~0xFFFFFFFFull };

static inline uint64_t pairOfCodeWords(uint32_t first, uint32_t second) {
    uint32_t firstLength = first & 0xFFFF;
    return (uint64_t)(first & 0xFFFF0000u) << 32 | ((uint64_t)(second & 0xFFFF0000u) << 32) >> firstLength |
           (firstLength + (second & 0xFFFF)) | (first == 0 || second == 0 ? (uint64_t)pairUncoded : 0);
}

static inline uint64_t singleCodeWord(uint32_t word) {
    return (uint64_t)(word & 0xFFFF0000u) << 32 | (word & 0xFFFF) | (word == 0 ? (uint64_t)pairUncoded : 0);
}

// A pair table entry (at most 32 bits) into the run, which the caller settles before its
// word could overflow.
static inline void runPairEntry(BitRun* run, uint64_t pair) {
    run->word |= (pair & pairCodeMask) >> run->count;
    run->count += (uint32_t)(pair & pairLengthMask);
}

// How many of the left entries, each at most entryBits long, the run has room for from
// where it stands: so many are written before the room is looked at again, which stops
// where a look before each entry would.
static inline uint32_t entriesWithRoom(const BitRun* run, const uint8_t* end, uint64_t entryBits, uint32_t left) {
    uint64_t room = 8 * (uint64_t)(end - run->next), kept = run->count + bitRunSlack;
    uint64_t fit = room < kept ? 0 : (room - kept) / entryBits;
    return fit < left ? (uint32_t)fit : left;
}

// Selector palettes whose fields are all XORed and coded from one table (color selectors:
// eight of 4 bits; alpha selectors: eight of 6): the entries of such a kind take their fields
// two at a time. Color endpoints take red and green of each color as a pair and blue alone.
template <int kind>
inline constexpr bool codedInPairs =
    kind == paletteColorSelectors || kind == paletteAlphaSelectors || kind == paletteColorEndpoints;

// A color endpoint palette this large pays for its table of 2048 pairs, an alpha selector
// one for its 4096; a color selector one always does for its 256.
template <int kind>
inline constexpr uint32_t fewestPairedEntries = kind == paletteColorSelectors ? 0
                                                : kind == paletteColorEndpoints ? 512 : 2048;

// The longest code of a table, from its counts of each length.
static inline uint32_t longestCodeLength(const HuffmanTable* code) {
    uint32_t longest = maxHuffmanCodeLength;
    while (longest > 0 && code->lengthCounts[longest] == 0) longest--;
    return longest;
}

// Selector entries through a bit run, two fields per code word, from a table of the codes
// of every pair built for the palette: an entry takes four look-ups rather than eight, and
// settles after every pairsPerSettle of them (two where four codes of the table's longest
// fit the word with the bits that wait after a settle). As far as entries fit the region
// with the run's slack; returns how many were coded, the sink's error set where a field
// has no code.
template <int kind, uint32_t pairsPerSettle>
static uint32_t encodeFieldPairs(const PaletteTable* table, uint32_t count, const HuffmanTable* code,
                                 BitSink* sink) {
    constexpr uint32_t fieldBits = kind == paletteColorSelectors ? 4 : 6, fieldMask = (1u << fieldBits) - 1;
    constexpr uint32_t pairCount = 1u << (2 * fieldBits);
    static_assert(4 % pairsPerSettle == 0, "an entry's pairs settle in whole groups");
    static_assert(paletteFieldCount[kind] == 8 && paletteFieldMask[kind][0] == (int32_t)fieldMask, "paired fields");
    uint64_t pairs[pairCount];
    for (uint32_t b = 0; b < pairCount; b++)
        pairs[b] = pairOfCodeWords(zeroCodeWordOf(code, b & fieldMask), zeroCodeWordOf(code, b >> fieldBits));
    constexpr uint64_t entryBits = paletteFieldCount[kind] * maxHuffmanCodeLength;
    const uint8_t* end = sinkRegionEnd(sink);
    BitRun run = beginBitRun(sink);
    uint64_t uncoded = 0, prev = 0;
    uint32_t k = 0;
    for (uint32_t fit; (fit = entriesWithRoom(&run, end, entryBits, count - k)) != 0;)
        for (uint32_t stop = k + fit; k < stop; k++) {
            uint64_t v = table->values[k], x = v ^ prev;
            for (uint32_t b = 0; b < 4; b++) {
                uint64_t pair = pairs[(x >> (2 * fieldBits * b)) & (pairCount - 1)];
                uncoded |= pair;
                runPairEntry(&run, pair);
                if (b % pairsPerSettle == pairsPerSettle - 1) settleBitRun(&run);
            }
            prev = v;
        }
    endBitRun(run, sink);
    sink->error = (uncoded & pairUncoded) != 0;
    return k;
}

// The six differences of two color endpoint entries, each modulo its field's size, in the
// fields' places: the top bit of every field is set in the first and clear in the second
// before the subtraction, so that no field borrows from the next, and then put right.
static inline uint32_t colorFieldDifferences(uint32_t v, uint32_t prev) {
    constexpr uint32_t fieldTops = 0x84108410u;  // bits 15, 10 and 4 of both colors
    return ((v | fieldTops) - (prev & ~fieldTops)) ^ ((v ^ ~prev) & fieldTops);
}

// Color endpoint entries through a bit run: the field differences taken at once, and each
// color's red and green (its bits 5 to 15 of the differences) as one look-up in a table of
// every pair of their codes, blue alone; a color's codes join before they enter the run,
// which settles once per color rather than once per three codes. As encodeFieldPairs.
template <int kind>
static uint32_t encodeColorEndpointPairs(const PaletteTable* table, uint32_t count, const HuffmanTable* redBlue,
                                         const HuffmanTable* green, BitSink* sink) {
    static_assert(kind == paletteColorEndpoints && paletteFieldShift[kind][0] == 11 &&
                      paletteFieldShift[kind][1] == 5 && paletteFieldShift[kind][2] == 0 &&
                      paletteFieldShift[kind][3] == 27 && paletteFieldShift[kind][4] == 21 &&
                      paletteFieldShift[kind][5] == 16,
                  "red, green and blue of each color, the first color in the low half");
    uint64_t redGreen[32 * 64], blue[32], greens[64];
    for (uint32_t b = 0; b < 64; b++) greens[b] = singleCodeWord(zeroCodeWordOf(green, b));
    // A red's row of pairs: every green's code shifted by the same length, which vectorises.
    for (uint32_t r = 0; r < 32; r++) {
        uint64_t red = singleCodeWord(zeroCodeWordOf(redBlue, r));
        uint32_t redLength = (uint32_t)(red & pairLengthMask);
        for (uint32_t g = 0; g < 64; g++)
            redGreen[r * 64 + g] = (red & ~pairLengthMask) | (greens[g] & pairCodeMask) >> redLength |
                                   (greens[g] & pairUncoded) | (redLength + (greens[g] & pairLengthMask));
        blue[r] = red;
    }
    constexpr uint64_t entryBits = paletteFieldCount[kind] * maxHuffmanCodeLength;
    const uint8_t* end = sinkRegionEnd(sink);
    BitRun run = beginBitRun(sink);
    uint64_t uncoded = 0;
    uint32_t prev = 0, k = 0;
    for (uint32_t fit; (fit = entriesWithRoom(&run, end, entryBits, count - k)) != 0;)
        for (uint32_t stop = k + fit; k < stop; k++) {
            uint32_t v = (uint32_t)table->values[k], d = colorFieldDifferences(v, prev);
            for (uint32_t color = 0; color < 2; color++, d >>= 16) {
                uint64_t pair = redGreen[d >> 5 & 2047], single = blue[d & 31];
                uncoded |= pair | single;
                // At most 48 bits, after at most 7 that wait.
                uint32_t pairLength = (uint32_t)(pair & pairLengthMask);
                run.word |= ((pair & pairCodeMask) | (single & pairCodeMask) >> pairLength) >> run.count;
                run.count += pairLength + (uint32_t)(single & pairLengthMask);
                settleBitRun(&run);
            }
            prev = v;
        }
    endBitRun(run, sink);
    sink->error = (uncoded & pairUncoded) != 0;
    return k;
}

// The entries of a palette as the differences of each field from the entry before,
// with the kind fixed so that the field loop unrolls: through a bit run, settled every
// three codes, while an entry's longest codes and the run's slack fit in the region; the rest
// through a sink that checks each code. The codes come from tables zero-filled before
// their builds, so a symbol past the table reads as one without a code (the fields are
// below 256).
template <int kind>
static void encodeEntries(const PaletteTable* table, uint32_t count, const HuffmanTable* first,
                          const HuffmanTable* second, BitBuffer* bits) {
    constexpr int fieldCount = paletteFieldCount[kind];
    constexpr bool subtract = kind == paletteColorEndpoints || kind == paletteAlphaEndpoints;
    auto codeWord = [&](uint64_t v, uint64_t prev, int j) {
        uint64_t symbol = subtract ? (v >> paletteFieldShift[kind][j]) - (prev >> paletteFieldShift[kind][j])
                                   : (v ^ prev) >> paletteFieldShift[kind][j];
        const HuffmanTable* code = kind == paletteColorEndpoints && (j == 1 || j == 4) ? second : first;
        return zeroCodeWordOf(code, (uint32_t)(symbol & (uint64_t)paletteFieldMask[kind][j]));
    };
    uint64_t prev = 0;
    uint32_t k = 0;
    BitSink sink = beginBitSink(bits);
    constexpr uint64_t entryBits = fieldCount * maxHuffmanCodeLength;
    bool paired = false;
    if constexpr (codedInPairs<kind>) {
        paired = count >= fewestPairedEntries<kind> && !sink.error && sinkHasRunRoom(&sink, entryBits);
        if (paired) {
            if constexpr (kind == paletteColorEndpoints) k = encodeColorEndpointPairs<kind>(table, count, first, second, &sink);
            else if (4 * longestCodeLength(first) + 7 <= 64) k = encodeFieldPairs<kind, 2>(table, count, first, &sink);
            else k = encodeFieldPairs<kind, 1>(table, count, first, &sink);
            if (k) prev = table->values[k - 1];
        }
    }
    if (!paired && !sink.error && sinkHasRunRoom(&sink, entryBits)) {
        const uint8_t* end = sinkRegionEnd(&sink);
        BitRun run = beginBitRun(&sink);
        uint32_t uncoded = 0;
        for (uint32_t fit; (fit = entriesWithRoom(&run, end, entryBits, count - k)) != 0;)
            for (uint32_t stop = k + fit; k < stop; k++) {
                uint64_t v = table->values[k];
                for (int j = 0; j < fieldCount; j++) {
                    uint32_t word = codeWord(v, prev, j);
                    uncoded |= word == 0;
                    runCodeWord(&run, word);
                    if (j % bitRunWordsPerSettle == bitRunWordsPerSettle - 1 || j == fieldCount - 1)
                        settleBitRun(&run);
                }
                prev = v;
            }
        endBitRun(run, &sink);
        sink.error = uncoded;
    }
    for (; k < count; k++) {
        uint64_t v = table->values[k];
        for (int j = 0; j < fieldCount; j++) sinkCheckedCodeWord(&sink, codeWord(v, prev, j));
        prev = v;
    }
    endBitSink(sink, bits);
}

int encodePalette(DecodeWorkspace* workspace, int kind, const PaletteRegion* region,
                  uint8_t* file, ByteCursor* storedStream) {
    uint8_t* bytes = file + region->offset;
    BitBuffer bits = {bytes, bytes, region->size, 0, 0};

    uint64_t tableBits = readVarint(storedStream);
    if (storedStream->error || tableBits == 0 || tableBits > 8 * (uint64_t)region->size) return 0;
    uint64_t tableBytes = (tableBits + 7) / 8;
    const uint8_t* stored = takeBytes(storedStream, tableBytes);
    if (!stored) return 0;
    memcpy(bytes, stored, tableBytes);

    HuffmanTable* tables = workspace->huffmanTables;
    HuffmanTable* first = &tables[tablePaletteFirst];
    HuffmanTable* second = &tables[tablePaletteSecond];
    if (!readHuffmanCode(&bits, first, &tables[tableScratch])) return 0;
    if (kind == paletteColorEndpoints && !readHuffmanCode(&bits, second, &tables[tableScratch]))
        return 0;
    if (bits.bitPos != tableBits) return 0;

    static void (*const encode[paletteKindCount])(const PaletteTable*, uint32_t, const HuffmanTable*,
                                                  const HuffmanTable*, BitBuffer*) = {
        encodeEntries<paletteColorEndpoints>, encodeEntries<paletteColorSelectors>,
        encodeEntries<paletteAlphaEndpoints>, encodeEntries<paletteAlphaSelectors>};
    encode[kind](&workspace->paletteTables[kind], region->count, first, second, &bits);
    if (bits.error) return 0;
    return copyRawBits(&bits, storedStream);
}
