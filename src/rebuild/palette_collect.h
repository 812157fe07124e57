// Collecting the distinct values that the blocks use of one palette kind into its table, and
// placing a palette's entries into the same slots: the probe loops as one set per
// instruction set (the best the processor has is chosen once, on first use), and alpha
// endpoints through a map of all their 2^16 values.
#pragma once
#include <cstdint>

#include "rebuild/block_model.h"

// The distinct values of the kind (alpha selectors keyed as blocks store them) into the
// table, in the order blocks first use them, as addDistinctValue would put them; 0 when
// more than limit are used.
typedef int CollectFn(PaletteTable* table, const BlockValues* values, uint64_t totalBlocks, uint32_t limit);

// The same of count 32-bit words of a numbered palette (color endpoints: the endpoint
// literals; color selectors: the blocks' selectors, turned linear) into the table's word
// collection, with each word's distinct number, as numberDistinctValue gives them.
typedef int NumberFn(PaletteTable* table, const uint8_t* words, uint64_t count, uint32_t limit,
                     uint16_t* numbers);

// Every entry of a table whose values and count are final into its slots, from the last
// down, so that each slot ends naming the lowest entry of its value and every entry links
// to the next higher one of the same value. A slot not yet indexed is either empty or,
// when the slots hold a collection, a collected value. collected: how many values the
// collection in the slots holds (0 for slots that are all empty). Returns whether a value
// is held twice.
typedef int PlaceFn(PaletteTable* table, uint32_t collected);

struct CollectKernels {
    CollectFn* collect[paletteKindCount];
    NumberFn* number[numberedPaletteCount];
    PlaceFn* place;
};

enum { collectKernelsBest = -1, collectKernelsPlain = 0, collectKernelsAvx2 = 1, collectKernelSetCount = 2 };

// The plain set, and the x86 one (null where the processor or the build lacks it). Wider
// windows than AVX2's four slots gain nothing: most values sit in their first slot or the
// next, and a wider window more often spans two cache lines.
const CollectKernels* plainCollectKernels();
const CollectKernels* avx2CollectKernels();

// A set by its number, null where it is missing; the best one for collectKernelsBest.
const CollectKernels* collectKernels(int set);

// From this many blocks on, alpha endpoints are collected through the map: clearing and
// reading it costs less than probing for so many blocks.
enum : uint64_t { denseAlphaEndpointBlocks = 512 };

// Words of scratch that collecting alpha endpoints through the map takes: a byte per value.
enum : uint32_t { denseAlphaEndpointWords = 65536 / 8 };

// The alpha endpoint values that blocks use into an empty table in increasing order (not in the
// order of first use; the slots are left empty); 0 when more than limit are used. scratch
// holds denseAlphaEndpointWords words.
int collectAlphaEndpointsDense(PaletteTable* table, const BlockValues* values, uint64_t totalBlocks,
                               uint32_t limit, uint64_t* scratch);
