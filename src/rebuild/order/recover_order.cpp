// Palette order recovery. Every placement measures all remaining entries against the
// entry placed before, in one vector pass (word-level forms of the palette distance, a
// minimum per block of 64 entries). For the small ranks that encoders leave, the pass
// keeps only the block minima: they bound the distance of the wanted entry, so only the
// few blocks within that bound are measured in full and their entries ranked; other
// ranks store every distance and fall back to a selection over all keys.
#include "rebuild/palette_order.h"

#include <cstdlib>

#include "crn/static_tables.h"

#include "rebuild/order/order_select.h"
#include "rebuild/order/order_slots.h"

enum : uint32_t { boundedMinimumEntries = 2048 };

// Runs a pass block by block over forms built from the values in the first block of
// scratch slots; 0 when the scratch cannot be had.
static int passOverValues(int kind, DistancePassFn* pass, const uint64_t* values, uint32_t n,
                           uint64_t prev, uint32_t* distances, uint32_t* blockMinimum) {
    PaletteOrderScratch* s = (PaletteOrderScratch*)malloc(sizeof(PaletteOrderScratch));
    if (!s) return 0;
    for (uint32_t start = 0; start < n; start += paletteOrderBlock) {
        uint32_t m = n - start < paletteOrderBlock ? n - start : (uint32_t)paletteOrderBlock;
        for (uint32_t j = 0; j < m; j++) setSlotForm(s, kind, j, values[start + j]);
        uint32_t unused;
        pass(s->packed, groupsAt(s, kind, 0), values + start, m, prev,
             distances ? distances + start : nullptr,
             blockMinimum ? blockMinimum + start / paletteOrderBlock : &unused);
    }
    free(s);
    return 1;
}

int paletteDistances(int kind, const uint64_t* values, uint32_t n, uint64_t prev,
                     uint32_t* distances, int vectorUnit) {
    return passOverValues(kind, orderKernels(vectorUnit)->pass[kind], values, n, prev, distances, nullptr);
}

int paletteBlockMinima(int kind, const uint64_t* values, uint32_t n, uint64_t prev,
                       uint32_t* blockMinimum, int vectorUnit) {
    return passOverValues(kind, orderKernels(vectorUnit)->minima[kind], values, n, prev, nullptr, blockMinimum);
}

int recoverPaletteOrder(int kind, uint64_t* remaining, uint32_t count, ByteCursor* ranks,
                        PaletteOrderScratch* scratch, PaletteCandidate* candidates,
                        uint64_t* ordered) {
    // The bounds pay for themselves with large palettes of alpha endpoints: two fields,
    // so that a block of 64 near entries spans a small box. With six fields (color endpoints) or
    // sixteen selectors the boxes and value sets of spread-out palettes are too wide to
    // prune, and the full passes alone are faster.
    int bounded = kind == paletteAlphaEndpoints && count >= boundedMinimumEntries;
    OrderSlots o;
    initOrderSlots(&o, kind, remaining, count, scratch, candidates, bounded);

    // When the bounds stop pruning, full passes are cheaper; the bounds are tried again
    // after a wait that doubles with every failure.
    // A pick through the bounds between full passes costs a compaction; they are used
    // in runs of small ranks only, as encoders leave them.
    uint32_t wait = 0, backoff = 1, previousRank = 0;
    uint64_t prev = 0;
    for (uint32_t k = 0; k < count; k++) {
        uint32_t rank = readVarint(ranks);
        uint32_t left = count - k;
        if (ranks->error || rank >= left) return 0;
        uint32_t index = 0;
        int smallRun = rank < paletteOrderSmallRanks && previousRank < paletteOrderSmallRanks;
        previousRank = rank;
        if (bounded && smallRun && wait == 0) {
            if (selectByBounds(&o, prev, rank, left, &index)) {
                backoff = 1;
                ordered[k] = prev = remaining[index];
                removeKeepingOrder(&o, index);
                continue;
            }
            wait = backoff;
            backoff = backoff < 1024 ? 2 * backoff : backoff;
        } else if (wait) {
            wait--;
        }
        if (o.deadCount) compactSlots(&o);
        if (!selectNearRank(&o, rank, prev, &index)) {
            o.pass(scratch->packed, groupsAt(scratch, kind, 0), remaining, o.slots, prev, scratch->distances,
                   scratch->blockMinimum);
            if (!selectByHistogram(&o, rank, &index)) index = selectAnyRank(&o, rank, candidates);
        }
        ordered[k] = prev = remaining[index];
        removeByLast(&o, index);
    }
    return 1;
}
