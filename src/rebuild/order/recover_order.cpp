// Palette order recovery. The entries are kept sorted by value, so that the tie between
// entries at equal distance goes to the lower slot. Every placement measures the
// remaining entries against the entry placed before in one vector pass (word-level forms
// of the palette distance, a minimum per block of 64 entries). Rank 0, which encoders
// leave nearly everywhere, is the first slot at the smallest block minimum, and the reach
// that earlier minima leave spares most blocks the pass; other small ranks measure only
// the blocks within a bound from the block minima; any other rank stores every distance
// and ranks only the entries at the coarse distance that holds it.
#include "rebuild/palette_order.h"

#include <cstdlib>
#include <cstring>

#include "crn/static_tables.h"

#include "rebuild/order/order_select.h"
#include "rebuild/order/order_slots.h"
#include "rebuild/order/slot_forms.h"

enum : uint32_t { boundedMinimumEntries = 2048 };

// Runs a pass block by block over forms built from the values in the first block of
// scratch slots; 0 when the scratch cannot be had.
static int passOverValues(int kind, SlotForm form, DistancePassFn* pass, const uint64_t* values, uint32_t n,
                          uint64_t prev, uint32_t* distances, uint32_t* blockMinimum) {
    PaletteOrderScratch* s = (PaletteOrderScratch*)malloc(sizeof(PaletteOrderScratch));
    if (!s) return 0;
    for (uint32_t start = 0; start < n; start += paletteOrderBlock) {
        uint32_t m = n - start < paletteOrderBlock ? n - start : (uint32_t)paletteOrderBlock;
        for (uint32_t j = 0; j < m; j++) setSlotForm(s, kind, form, j, values[start + j]);
        s->live[0] = m == paletteOrderBlock ? ~0ull : (1ull << m) - 1;
        s->base.valid = 0;  // the slots are new
        uint32_t unused;
        pass(s, values + start, 0, m, prev,
             blockMinimum ? blockMinimum + start / paletteOrderBlock : &unused);
        if (distances) memcpy(distances + start, s->distances, m * sizeof(uint32_t));
    }
    free(s);
    return 1;
}

int paletteDistances(int kind, const uint64_t* values, uint32_t n, uint64_t prev,
                     uint32_t* distances, int kernelSet) {
    const OrderKernels* kernels = orderKernels(kernelSet);
    return kernels &&
           passOverValues(kind, kernels->form[kind], kernels->pass[kind], values, n, prev, distances, nullptr);
}

int paletteBlockMinima(int kind, const uint64_t* values, uint32_t n, uint64_t prev,
                       uint32_t* blockMinimum, int kernelSet) {
    const OrderKernels* kernels = orderKernels(kernelSet);
    return kernels &&
           passOverValues(kind, kernels->form[kind], kernels->minima[kind], values, n, prev, nullptr, blockMinimum);
}

// The wait before a shortcut is tried again, and the next wait after a failure.
struct Backoff {
    uint32_t wait, next;
};

// Whether the shortcut is to be tried now; counts the wait down otherwise.
static int readyToTry(Backoff* b) {
    if (b->wait == 0) return 1;
    b->wait--;
    return 0;
}

static void settleTry(Backoff* b, int worked) {
    if (worked) {
        b->next = 1;
    } else {
        b->wait = b->next;
        b->next = b->next < 1024 ? 2 * b->next : b->next;
    }
}

// Each value's index above its bits, where the sort carries it; once sorted (stably),
// every value of a run of equal ones takes the first one's, the lowest.
static void carryOrigins(int kind, uint64_t* values, uint32_t count, PaletteOrderScratch* scratch) {
    static_assert(maxPaletteEntries <= 1u << (64 - paletteOriginShift), "an origin fits above the value");
    for (uint32_t j = 0; j < count; j++) values[j] |= (uint64_t)j << paletteOriginShift;
    sortCarriedPaletteValues(kind, values, count, scratch);
    for (uint32_t j = 1; j < count; j++)
        if (((values[j] ^ values[j - 1]) & paletteOrderValueMask) == 0) values[j] = values[j - 1];
}

int recoverPaletteOrderUsing(int kind, uint64_t* remaining, uint32_t count, ByteCursor* ranks,
                             PaletteOrderScratch* scratch, uint64_t* ordered, int kernelSet) {
    return recoverPaletteOrderFrom(kind, remaining, count, ranks, scratch, ordered, nullptr, kernelSet);
}

int recoverPaletteOrderFrom(int kind, uint64_t* remaining, uint32_t count, ByteCursor* ranks,
                            PaletteOrderScratch* scratch, uint64_t* ordered, uint16_t* origins, int kernelSet) {
    // The bounds pay for themselves with large palettes of alpha endpoints: two fields,
    // so that a block of 64 entries near in value spans a small box. With six fields (color
    // endpoints) or sixteen selectors the boxes of spread-out palettes are too wide to
    // prune, and the passes alone are faster.
    // Where the kernels find the nearest entry through boxes of their own, that serves rank 0.
    int bounded = kind == paletteAlphaEndpoints && count >= boundedMinimumEntries &&
                  !orderKernels(kernelSet)->nearest[kind];
    if (origins) carryOrigins(kind, remaining, count, scratch);
    else sortPaletteValues(kind, remaining, count, scratch);
    OrderSlots o;
    initOrderSlots(&o, kind, remaining, count, scratch, kernelSet, bounded);
    initCoarseShares(scratch, kind);

    // When the bounds or the reach stop pruning, passes are cheaper; each is tried again
    // after a wait that doubles with every failure (the reach is not kept meanwhile). The
    // bounds are used in runs of small ranks only, as encoders leave them, and serve the
    // palettes that have them; the reach serves rank 0 of the others.
    Backoff boxes = {0, 1}, reach = {0, 1};
    // Where the kernels find the nearest entry in one go (the selectors in byte planes, weighed
    // from the last pass's distances in the few planes where the next entry differs), that
    // costs less than the reach, which needs the block minima.
    NearestFn* nearest = o.kernels->nearest[kind];
    int reaching = !bounded && !nearest;
    uint32_t previousRank = 0;
    uint64_t prev = 0;
    // The ranks are read through a copy of the cursor, which the stores of a placement
    // cannot reach, so that it stays in registers.
    ByteCursor rankCursor = *ranks;
    for (uint32_t k = 0; k < count; k++) {
        uint32_t rank = readVarint(&rankCursor);
        uint32_t left = count - k;
        if (rankCursor.error || rank >= left) {
            *ranks = rankCursor;
            return 0;
        }
        uint32_t index = 0;
        int smallRun = rank < paletteOrderSmallRanks && previousRank < paletteOrderSmallRanks;
        previousRank = rank;
        int picked = 0;
        if (bounded && readyToTry(&boxes) && smallRun) {
            picked = selectByBounds(&o, prev, rank, left, &index);
            settleTry(&boxes, picked);
        } else if (reaching && readyToTry(&reach) && rank == 0 && o.reachKept) {
            picked = selectByReach(&o, prev, &index);
            settleTry(&reach, picked);
            o.reachKept = picked;
        }
        if (!picked) {
            if (rank == 0 && nearest) {
                // selectNearRank's first way, taken here as nearly every placement takes it.
                uint32_t distance;
                index = nearest(scratch, remaining, o.slots, prev, &distance);
                scratch->distances[index] = distance;
            } else if (selectNearRank(&o, rank, prev, &index)) {
                // The block minima of every block are fresh; they make the reach where rank 0
                // runs, as the reach serves only there.
                if (reaching && reach.wait == 0 && rank == 0) measureReach(&o);
            } else {
                // This pass leaves no block minima.
                o.kernels->coarsePass[kind](scratch, remaining, 0, o.slots, prev, scratch->blockMinimum);
                index = selectByCounting(&o, rank, prev);
            }
        }
        // Every path has stored the placed entry's distance.
        if (o.reachKept) moveReach(&o, scratch->distances[index]);
        uint64_t placed = remaining[index];
        ordered[k] = prev = placed & paletteOrderValueMask;
        if (origins) origins[k] = (uint16_t)(placed >> paletteOriginShift);
        forgetCountedEntry(scratch, kind, prev);
        removeSlot(&o, index);
    }
    *ranks = rankCursor;
    return 1;
}

int recoverPaletteOrder(int kind, uint64_t* remaining, uint32_t count, ByteCursor* ranks,
                        PaletteOrderScratch* scratch, uint64_t* ordered) {
    return recoverPaletteOrderUsing(kind, remaining, count, ranks, scratch, ordered, orderKernelsBest);
}
