// The passes that order recovery runs over its slots, as one set of function pointers per
// instruction set; the set for the processor is chosen once, on first use.
#pragma once
#include <cstdint>

#include "rebuild/palette_order.h"

// A pass over slots [start, end) of the scratch forms (start a multiple of 64): the
// distance of each slot's entry to prev, a dead slot's marked past every live one, stored
// by slot number into the scratch's distances and coarse distances by the passes that
// store; the minimum of every block of 64 from start on into blockMinimum.
typedef void DistancePassFn(PaletteOrderScratch* scratch, const uint64_t* values, uint32_t start, uint32_t end,
                            uint64_t prev, uint32_t* blockMinimum);

// The number of the n coarse distances at most c, or equal to c.
typedef uint32_t CountFn(const uint8_t* coarse, uint32_t n, uint32_t c);

// One bit per coarse distance of [0, n) (at most 64) equal to c.
typedef uint64_t CoarseEqualFn(const uint8_t* coarse, uint32_t n, uint32_t c);

// The slot of the (nth + 1)-th, in slot order, of the total slots of [0, n) whose coarse
// distance is c.
typedef uint32_t NthEqualFn(const uint8_t* coarse, uint32_t n, uint32_t c, uint32_t nth, uint32_t total);

// The slots of [0, n) whose coarse distance is c, in order, into slots; their number.
// slots has room for n + 32.
typedef uint32_t CollectFn(const uint8_t* coarse, uint32_t n, uint32_t c, uint16_t* slots);

// The key at rank (counting from 0) among n distinct keys, which it may reorder; keys has
// room for n rounded up to 16.
typedef uint32_t KeyAtRankFn(uint32_t* keys, uint32_t n, uint32_t rank);

// One bit per distance of [0, n) (at most 64) from low to high.
typedef uint64_t WithinFn(const uint32_t* distances, uint32_t n, uint32_t low, uint32_t high);

// Bounds of the blocks of alpha endpoint slots: the squared distance from the query's
// fields to the nearest point of each block's box, past every distance for blocks
// without live entries (the boxes and bounds have room up to the next multiple of 16
// blocks). Returns the first block of the smallest bound.
typedef uint32_t BoundsFn(const PaletteOrderScratch* scratch, uint64_t query, uint32_t blocks,
                          uint32_t* bound);

// The reach of blocks [0, blocks): each shrunk by step (not below 0), and then the first
// block of the least reach, in one go; the first block of the least reach; the blocks other
// than skip whose reach is at most within, listed in order, and their number. The reach
// and the list have room up to the next multiple of 16 blocks.
typedef uint32_t ShrinkReachFn(uint32_t* reach, uint32_t blocks, uint32_t step);
typedef uint32_t LeastReachFn(const uint32_t* reach, uint32_t blocks);
typedef uint32_t ListReachFn(const uint32_t* reach, uint32_t blocks, uint32_t within, uint32_t skip,
                             uint32_t* list);

// The block minima, as a pass for the minima alone gives them, of the count blocks listed
// (of slots [0, slots)), each into blockMinimum at its block number.
typedef void ListedMinimaFn(PaletteOrderScratch* scratch, const uint64_t* values, uint32_t slots,
                            const uint32_t* list, uint32_t count, uint64_t prev, uint32_t* blockMinimum);

// The reach of blocks [0, blocks) from their minima (rooted for endpoints).
typedef void ReachOfMinimaFn(const uint32_t* minimum, uint32_t blocks, int rooted, uint32_t* reach);

// The first slot of [start, end) (within one block) whose distance to prev, a dead slot's
// marked past every live one, is at most bound; end when there is none. Nothing is stored.
typedef uint32_t FirstWithinFn(const PaletteOrderScratch* scratch, const uint64_t* values, uint32_t start,
                               uint32_t end, uint64_t prev, uint32_t bound);

// The live slot of [0, slots) nearest to prev, the lowest of those at the least distance,
// which goes into distance; every slot's distance is left where the set's passes keep it.
typedef uint32_t NearestFn(PaletteOrderScratch* scratch, const uint64_t* values, uint32_t slots, uint64_t prev,
                           uint32_t* distance);

// Sets the boxes of blocks [0, blocks of slots) from slots [0, slots), every one live, where
// the set's nearest entry of a kind reads them.
typedef void MeasureBoxesFn(PaletteOrderScratch* scratch, uint32_t slots);

// The live slots of [0, slots) (those whose live bits are set) moved down over the dead
// ones, in order, forms and values; their number.
typedef uint32_t SqueezeFn(PaletteOrderScratch* scratch, uint64_t* values, uint32_t slots);

// The forms a kernel set reads a kind's slots in: planes in groups of 16 slots (kinds 0 and
// 3; kind 1 in nibbles, kind 2 packed), the selectors' byte planes, or color endpoints as
// dot products in groups of 32.
enum SlotForm { slotFormGroups, slotFormBytes, slotFormDots };

struct OrderKernels {
    DistancePassFn* pass[4];    // per kind: distances and block minima
    DistancePassFn* minima[4];  // per kind: block minima only
    ListedMinimaFn* listedMinima[4];  // per kind
    WithinFn* within;
    BoundsFn* bounds;
    CountFn* countAtMost;
    CountFn* countEqual;
    CoarseEqualFn* coarseEqual;
    CollectFn* collectEqual;
    KeyAtRankFn* keyAtRank;
    ShrinkReachFn* shrinkReach;
    LeastReachFn* leastReach;
    ListReachFn* listReach;
    ReachOfMinimaFn* reachOfMinima;
    // Per kind: the full pass before counting at any rank, which stores the coarse distances,
    // and the distances only where the coarse ones do not hold them; it need not give the
    // block minima.
    DistancePassFn* coarsePass[4];
    NthEqualFn* nthEqual;
    FirstWithinFn* firstWithin[4];  // per kind
    // Per kind the form of its slots, and what squeezes them where the set has its own
    // squeeze for that form (null where the slots move one at a time, as the byte planes
    // never do).
    SlotForm form[4];
    SqueezeFn* squeeze[4];
    // Per kind the nearest entry in one go, where the set has it (rank 0 then needs neither the
    // block minima nor the reach), and what measures the block boxes it reads, where it reads
    // them.
    NearestFn* nearest[4];
    MeasureBoxesFn* measureBoxes[4];
};

// The plain set, and the x86 ones (null where the processor or the build lacks them).
const OrderKernels* plainOrderKernels();
const OrderKernels* avx2OrderKernels();
const OrderKernels* avx512OrderKernels();

// A set by its number (orderKernelsPlain and so on), null where it is missing; the best
// the processor has for orderKernelsBest.
const OrderKernels* orderKernels(int set);
