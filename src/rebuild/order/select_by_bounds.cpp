// Small ranks of large alpha endpoint palettes through the boxes of the blocks: only the
// blocks whose bound is within the distance of the best entries found so far are measured.
#include "rebuild/order/order_select.h"

#include <algorithm>

// The rank + 1 smallest keys seen so far, in order, and the distance above which no
// entry can join them.
struct NearList {
    PaletteOrderNear* keys;
    uint32_t wanted, found, threshold;
};

static void visitBlock(const OrderSlots* o, NearList* near, uint32_t b, uint64_t q) {
    PaletteOrderScratch* s = o->s;
    uint32_t start = b * paletteOrderBlock, end = blockEnd(o, b), minimum;
    o->pass(s, o->values, start, end, q, &minimum);
    if (minimum > near->threshold) return;
    // While nothing is kept yet every live entry is a candidate; for rank 0 those at the
    // block minimum are enough, unless all of them are dead.
    uint32_t limit = near->found == 0 && near->wanted == 1 ? minimum : near->threshold;
    uint64_t candidates = o->within(s->distances + start, end - start, 0, limit) & s->live[b];
    if (!candidates && limit != near->threshold)
        candidates = o->within(s->distances + start, end - start, 0, near->threshold) & s->live[b];
    for (; candidates; candidates &= candidates - 1) {
        uint32_t j = start + (uint32_t)__builtin_ctzll(candidates);
        uint32_t d = s->distances[j];
        if (d > near->threshold) continue;
        uint64_t key = (uint64_t)d << slotBits | j;
        uint32_t i = near->found;
        if (i == near->wanted) {
            if (key >= near->keys[i - 1].key) continue;
            i--;
        } else {
            near->found++;
        }
        for (; i > 0 && near->keys[i - 1].key > key; i--) near->keys[i] = near->keys[i - 1];
        near->keys[i] = PaletteOrderNear{key, j};
        if (near->found == near->wanted)
            near->threshold = (uint32_t)(near->keys[near->wanted - 1].key >> slotBits);
    }
}

// Rank 0: the block minima alone settle the distance of the nearest entry, so the blocks
// are measured by the pass for the minima (kept in the scratch's block minima), and only
// those whose minimum it is are measured in full for the tie, where the lowest slot wins.
// The blocks within the first block's minimum are visited in block order: each visit may
// lower the threshold, which the later ones are checked against; the bounds of those left
// out are raised past every threshold for the tie pass.
static int nearestByBounds(const OrderSlots* o, uint64_t q, uint32_t first, uint32_t live, uint32_t* slot) {
    PaletteOrderScratch* s = o->s;
    uint32_t blocks = blocksOf(o->slots);
    o->minima(s, o->values, first * paletteOrderBlock, blockEnd(o, first), q, s->blockMinimum + first);
    uint32_t nearest = s->blockMinimum[first], within = nearest, visited = 0;
    s->bound[first] = 0;
    for (uint32_t base = 0; base < blocks; base += 64) {
        uint32_t n = blocks - base < 64 ? blocks - base : 64;
        for (uint64_t m = o->within(s->bound + base, n, 0, within); m; m &= m - 1) {
            uint32_t b = base + (uint32_t)__builtin_ctzll(m);
            if (b == first) continue;
            if (s->bound[b] > nearest) {
                s->bound[b] = UINT32_MAX;
                continue;
            }
            if (++visited * paletteOrderBlock > live / 8) return 0;
            o->minima(s, o->values, b * paletteOrderBlock, blockEnd(o, b), q, s->blockMinimum + b);
            nearest = s->blockMinimum[b] < nearest ? s->blockMinimum[b] : nearest;
        }
    }
    for (uint32_t base = 0; base < blocks; base += 64) {
        uint32_t n = blocks - base < 64 ? blocks - base : 64;
        for (uint64_t m = o->within(s->bound + base, n, 0, within); m; m &= m - 1) {
            uint32_t b = base + (uint32_t)__builtin_ctzll(m);
            if (s->blockMinimum[b] != nearest) continue;
            *slot = firstSlotAt(o, b, q, nearest);
            return 1;
        }
    }
    return 0;
}

// The slot at a small rank through the block bounds: the block nearest by its bound is
// measured first, which usually settles a threshold that most other blocks' bounds
// exceed; then, among the blocks whose bound is within the threshold, the nearest by
// bound is measured, and so on, each one lowering the threshold. 0 when the blocks left
// to measure hold so many entries that a full pass is cheaper.
int selectByBounds(const OrderSlots* o, uint64_t q, uint32_t rank, uint32_t live, uint32_t* slot) {
    PaletteOrderScratch* s = o->s;
    uint32_t blocks = blocksOf(o->slots);
    // Blocks without live entries are never visited: past every threshold.
    uint32_t first = o->bounds(s, q, blocks, s->bound);
    if (rank == 0) return nearestByBounds(o, q, first, live, slot);
    NearList near = {s->nearest, rank + 1, 0, UINT32_MAX};
    visitBlock(o, &near, first, q);

    // The other blocks within the threshold, nearest by bound first; each visit may lower
    // the threshold and so end the visits early.
    uint32_t largest = largestDistance(o->kind), count = 0;
    uint32_t within = near.threshold < largest ? near.threshold : largest;
    for (uint32_t base = 0; base < blocks; base += 64) {
        uint32_t n = blocks - base < 64 ? blocks - base : 64;
        for (uint64_t m = o->within(s->bound + base, n, 0, within); m; m &= m - 1) {
            uint32_t b = base + (uint32_t)__builtin_ctzll(m);
            if (b != first) s->visit[count++] = s->bound[b] << 8 | b;
        }
    }
    std::sort(s->visit, s->visit + count);
    uint32_t measured = 0;
    for (uint32_t i = 0; i < count && s->visit[i] >> 8 <= near.threshold; i++) {
        if (measured > live / 8) return 0;
        visitBlock(o, &near, s->visit[i] & 255, q);
        measured += paletteOrderBlock;
    }
    *slot = near.keys[rank].index;
    return 1;
}
