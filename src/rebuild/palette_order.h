// Recovery of a palette's file order from the stored ranks: each position takes the
// remaining entry at the given rank when the remaining entries are ordered by their
// distance to the entry placed before (ties by smaller value).
#pragma once
#include <cstdint>
#include "bits/byte_cursor.h"
#include "crn/crn_layout.h"

enum : uint32_t { paletteOrderBlock = 64, paletteOrderBlockCount = maxPaletteEntries / 64,
                  paletteOrderNearCapacity = 1024,
                  paletteOrderSmallRanks = 32, paletteOrderPlaneGroup = 16, paletteOrderWideGroup = 32,
                  paletteOrderNibbleGroup = 8 };

struct PaletteOrderNear {
    uint64_t key;    // distance above the slot number
    uint32_t index;  // slot of the entry
};

struct PaletteCandidate;

// Scratch of one order recovery; needs no clearing. The entries stay in slots sorted by
// value, so that among entries at equal distance the lower slot holds the smaller value; a
// placed entry leaves a dead slot behind until the slots are compacted.
struct PaletteOrderScratch {
    union {
        uint32_t packed[maxPaletteEntries];  // kind 2: the values' endpoints in 16 bits each
        // Kind 1: per group of 8 slots the low nibbles of every byte of the 8 entries, then
        // the high nibbles, each in the low half of its byte.
        uint32_t nibbles[2 * maxPaletteEntries];
        // Three 16-bit planes per slot, stored per group of 16 slots as 16 first planes, 16
        // second, 16 third. Kind 0: red and blue of color 0 doubled, as two bytes; the same
        // of color 1; the two greens. Kind 3: bits 0, 1 and 2 of the sixteen selectors.
        uint16_t planes[3 * maxPaletteEntries];
        // Kind 0 for the AVX-512 kernels: four 16-bit planes per slot in groups of 32 slots,
        // the fields doubled as the planes above have red and blue, and the weighted sum of
        // the squared fields.
        uint16_t dots[4 * maxPaletteEntries];
        // Kinds 1 and 3 for the kernels that look weights up by bytes: per block of 64 slots,
        // planes of 64 bytes, one per six bits of the value from the lowest (three color or
        // two alpha selectors), six planes for kind 1 and eight for kind 3; bit 6 of each of a
        // dead slot's bytes is set.
        uint8_t selectorBytes[8 * maxPaletteEntries];
        uint64_t sortRoom[maxPaletteEntries];  // while the entries are sorted, before the forms exist
    };
    union {
        // Of the selector kernels that weigh, for a query, only what differs from an earlier
        // one (the base): every slot's byte distance to the base. Valid only while set; a
        // recovery starts without a base, and the kernels that move slots move these
        // distances or drop the base.
        struct {
            uint8_t distance[maxPaletteEntries];
            uint64_t query;
            int valid;
            uint32_t slots;  // the distances hold for slots [0, slots)
            // The query of the last pass over every slot, and the passes in full since the
            // base was set that did not set it anew.
            uint64_t lastQuery;
            uint32_t passedOver;
        } base;
        // Of the endpoint kinds (which no base serves), per block the least and largest of
        // each byte of its forms over the slots live when the slots were last set or
        // squeezed: of color endpoints, the first three planes of the dot form; of alpha
        // endpoints, the two endpoints as one pair in the first.
        struct {
            uint16_t low[3][paletteOrderBlockCount];
            uint16_t high[3][paletteOrderBlockCount];
            uint32_t lastNearest;  // the distance of the entry found last, 0 as the boxes are measured
            uint64_t emptyBlocks[2];  // a bit per block found without live entries since then
        } nearBox;
        // Keeps the scratch, and so the decode workspace whose size the memory charges and the
        // compressor's group sizes are tuned to, at the size it had.
        uint16_t room[2 * maxPaletteEntries];
    };
    // All bits set in a dead slot, clear in a live one: ORed into its distance, it puts the
    // slot past every live one. 16 bits a slot for the kinds measured in 16-bit lanes (the
    // selectors in byte planes mark their dead slots in the planes).
    union {
        uint32_t dead32[maxPaletteEntries];
        uint16_t dead16[maxPaletteEntries];
    };
    // Of the slots to the last entry placed: every slot after a full pass, only the
    // blocks measured in full after a pass for the block minima.
    uint32_t distances[maxPaletteEntries];
    // The same of color endpoints in 16 bits, as the pass before counting at any rank keeps
    // them in place of the 32-bit ones.
    uint16_t narrowDistances[maxPaletteEntries];
    uint64_t live[paletteOrderBlockCount];   // one bit per live slot of each block
    uint32_t blockMinimum[paletteOrderBlockCount];
    uint32_t bound[paletteOrderBlockCount];  // no entry of the block is nearer than this
    uint32_t visit[paletteOrderBlockCount];  // blocks to visit: bound above the block number
    // No entry of the block lies nearer than this to the entry placed last, in the units of
    // a metric (the distance of selectors, 256 times its square root for endpoints): kept
    // from the blocks' measured minima as the entry placed last moves by its distance.
    uint32_t reach[paletteOrderBlockCount];
    // What bounds the distance from any alpha endpoint entry of a block: per endpoint
    // the smallest and largest value.
    struct {
        uint8_t low[2][paletteOrderBlockCount];
        uint8_t high[2][paletteOrderBlockCount];
    } box;
    PaletteOrderNear nearest[paletteOrderNearCapacity];
    // Of the entries at one coarse distance: their slots, and the distance within it above
    // the slot number (room for whole vectors past the last).
    uint16_t atCoarse[maxPaletteEntries + 32];
    uint32_t keys[maxPaletteEntries + 16];
    // With the stored distances: each shifted to fit a byte, 255 for dead slots, so that
    // counting passes take 32 slots a step.
    uint8_t coarse[maxPaletteEntries];
    // Of one recovery: the share of the live entries, in 65536ths, that the counts of
    // earlier placements found at or below each coarse distance; where the next count
    // starts (set when the recovery starts).
    uint16_t coarseShare[256];
    // With them, for endpoints: the sums over the live entries of each field and of its
    // square, from which the mean distance to any entry follows, once kept.
    int64_t fieldSums[6], fieldSquares[6];
    int fieldSumsKept;
};

// Places the count entries of remaining (any order; they are sorted) into ordered in file
// order, reading one rank per position from ranks. 0 when a rank cannot be read or is not
// below the number of entries still to place.
int recoverPaletteOrder(int kind, uint64_t* remaining, uint32_t count, ByteCursor* ranks,
                        PaletteOrderScratch* scratch, uint64_t* ordered);

// The kernel sets of order recovery: the plain one, and one per x86 instruction set; the
// recovery takes the best the processor has.
enum { orderKernelsBest = -1, orderKernelsPlain = 0, orderKernelsAvx2 = 1, orderKernelsAvx512 = 2,
       orderKernelSetCount = 3 };
int orderKernelSetAvailable(int set);

// The same with a given kernel set, which must be available.
int recoverPaletteOrderUsing(int kind, uint64_t* remaining, uint32_t count, ByteCursor* ranks,
                             PaletteOrderScratch* scratch, uint64_t* ordered, int kernelSet);

// Values lie below 2^48; above them a recovery that reports origins carries each entry's
// origin through the sort and the squeezes, where every pass and form ignores it.
enum : uint32_t { paletteOriginShift = 48 };
enum : uint64_t { paletteOrderValueMask = (1ull << paletteOriginShift) - 1 };

// The same placements, and for each placed entry ordered[k] its origin origins[k]: the
// lowest index in remaining (as given) of an entry of that value, so that a caller who
// knows its entries by index needs no lookup by value.
int recoverPaletteOrderFrom(int kind, uint64_t* remaining, uint32_t count, ByteCursor* ranks,
                            PaletteOrderScratch* scratch, uint64_t* ordered, uint16_t* origins, int kernelSet);

// The rank of each of the count entries, given in file order, that recovery reads for it:
// the number of entries not yet placed that come before it in the order from the entry
// placed before (entries equal to it do not count). sorted has room for count values. 0
// when an entry cannot be found, which does not happen.
int rankPaletteOrder(int kind, const uint64_t* entries, uint32_t count, PaletteOrderScratch* scratch,
                     uint64_t* sorted, uint32_t* ranks, int kernelSet);

// The same placements by a full distance pass and the plain selection at every placement:
// the reference for the fast recovery.
int recoverPaletteOrderPlain(int kind, uint64_t* remaining, uint32_t count, ByteCursor* ranks,
                             PaletteCandidate* candidates, uint64_t* ordered);

// The distance of every one of the n entries to prev, as paletteDistance gives it, by
// the pass of a kernel set that order recovery uses. 0 when the set is missing or its
// scratch cannot be allocated.
int paletteDistances(int kind, const uint64_t* values, uint32_t n, uint64_t prev,
                     uint32_t* distances, int kernelSet);

// The minimum distance to prev of every block of 64 of the n entries, by the pass that
// measures the block minima alone; as paletteDistances.
int paletteBlockMinima(int kind, const uint64_t* values, uint32_t n, uint64_t prev,
                       uint32_t* blockMinimum, int kernelSet);
