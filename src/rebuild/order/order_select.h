// The selection strategies of order recovery: each finds the slot of the entry at a rank
// of the distance order from one query, or says (0) that it does not apply so that the
// caller takes the next.
#pragma once
#include <cstdint>

#include "rebuild/order/distance_plain.h"
#include "rebuild/order/order_slots.h"

// The slot at a small rank through the block bounds: the block nearest by its bound is
// measured first, which usually settles a threshold that most other blocks' bounds
// exceed; then, among the blocks whose bound is within the threshold, the nearest by
// bound is measured, and so on, each one lowering the threshold. 0 when the blocks left
// to measure hold so many entries that a full pass is cheaper.
int selectByBounds(const OrderSlots* o, uint64_t q, uint32_t rank, uint32_t live, uint32_t* slot);

// The slot at rank r when r is small and all slots are live, through a pass for the block
// minima only: the (r + 1)-th smallest block minimum T bounds its distance (r + 1 entries
// lie at or below T), so only the blocks whose minimum is at most T are measured in full
// and only their entries at or below T are ranked; rank 0 by the set's search for the nearest
// entry where it has one. 0 when that shortcut does not apply.
int selectNearRank(const OrderSlots* o, uint32_t rank, uint64_t prev, uint32_t* index);

// Any rank after a full coarse pass (the kernels' coarsePass): counting passes over the
// coarse distances find the one that holds rank r, and only the entries at it are ranked.
// The distance of the slot found is stored whatever the pass stored.
uint32_t selectByCounting(const OrderSlots* o, uint32_t rank, uint64_t prev);

// Sets what counting starts from, before the first placement of a recovery; each entry
// placed is then forgotten.
void initCoarseShares(PaletteOrderScratch* s, int kind);
// The placed entry taken out of the field sums, which only counting at any rank keeps;
// the check inline, as every placement makes it.
void forgetCountedFields(PaletteOrderScratch* s, int kind, uint64_t v);
inline void forgetCountedEntry(PaletteOrderScratch* s, int kind, uint64_t v) {
    if (s->fieldSumsKept) forgetCountedFields(s, kind, v);
}

// The reach of the blocks, from their minima as a pass over every block left them for
// the query; the query is the entry placed last until moveReach.
void measureReach(OrderSlots* o);

// The entry placed last has moved by distance from the query the reach held for: every
// block's reach shrinks by that much, as the distances are a metric (their square roots
// for endpoints); the shrinking waits for the next selection by reach, which shrinks and
// finds the least reach in one pass.
void moveReach(OrderSlots* o, uint32_t distance);

// Rank 0 through the reach: only the blocks whose reach is within the distance of the
// nearest entry found so far are measured (by the pass for block minima), and their reach
// set anew. 0 when so many blocks are within it that one pass over all is cheaper.
int selectByReach(OrderSlots* o, uint64_t q, uint32_t* slot);
