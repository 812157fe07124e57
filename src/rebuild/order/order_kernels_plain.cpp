// The plain kernels of order recovery: the reference for the vector ones, and what runs
// where the processor has none.
#include "rebuild/order/block_boxes.h"
#include "rebuild/order/distance_plain.h"
#include "rebuild/order/slot_forms.h"
#include "rebuild/order/order_kernels.h"

// Wraps the shared scalar templates in functions of one signature per job and hands them out as a
// table of function pointers. A caller takes the table from plainOrderKernels once and picks a
// row's entry by kind, so the template arguments are settled before any loop over slots runs.
template <int kind, bool store, int keep = keepWide>
static void distancePassPlain(PaletteOrderScratch* s, const uint64_t* values, uint32_t start, uint32_t end,
                              uint64_t prev, uint32_t* blockMinimum) {
    distancePass<kind, store, keep>(s, values, start, end, prev, blockMinimum);
}

// Fills bound for the blocks first, since the search for the nearest live block reads what that
// step wrote.
static uint32_t boxBoundsPlain(const PaletteOrderScratch* s, uint64_t q, uint32_t blocks, uint32_t* bound) {
    boxBounds(s, q, blocks, bound);
    return nearestLiveBlock(s, blocks, bound);
}

template <int kind>
static void listedMinimaPlain(PaletteOrderScratch* s, const uint64_t* values, uint32_t slots, const uint32_t* list,
                              uint32_t count, uint64_t prev, uint32_t* blockMinimum) {
    for (uint32_t i = 0; i < count; i++) {
        // The last block may be partial: with blocks of 64 and 150 slots, block 2 starts at 128
        // and ends at 150, not 192. A listed block must start below slots, or the unsigned
        // subtraction wraps and end passes the slots.
        uint32_t start = list[i] * paletteOrderBlock, end = slots - start < paletteOrderBlock ? slots : start + paletteOrderBlock;
        // Offset by the block's number, so minima of unlisted blocks keep their old values.
        distancePass<kind, false>(s, values, start, end, prev, blockMinimum + list[i]);
    }
}

const OrderKernels* plainOrderKernels() {
    // Filled by position, so the order must follow the fields of OrderKernels. Null squeeze
    // entries send compactSlots to squeezeLiveSlots.
    static const OrderKernels kernels = {
        {distancePassPlain<0, true>, distancePassPlain<1, true>,
         distancePassPlain<2, true>, distancePassPlain<3, true>},
        {distancePassPlain<0, false>, distancePassPlain<1, false>,
         distancePassPlain<2, false>, distancePassPlain<3, false>},
        {listedMinimaPlain<0>, listedMinimaPlain<1>, listedMinimaPlain<2>, listedMinimaPlain<3>},
        distancesWithin,
        boxBoundsPlain,
        countAtMost,
        countEqual,
        coarseEqual,
        collectEqual,
        keyAtRank,
        shrinkReach,
        leastReach,
        listReach,
        reachOfMinima,
        {distancePassPlain<0, true, keepNarrow>, distancePassPlain<1, true, keepCoarse>,
         distancePassPlain<2, true>, distancePassPlain<3, true, keepCoarse>},
        nthEqual,
        {firstWithinPlain<0>, firstWithinPlain<1>, firstWithinPlain<2>, firstWithinPlain<3>},
        {slotFormGroups, slotFormGroups, slotFormGroups, slotFormGroups},
        {nullptr, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };
    return &kernels;
}
