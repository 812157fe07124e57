// The slots of one order recovery: set-up, forms, block boxes, removal and compaction.
#include "rebuild/order/order_slots.h"

#include <algorithm>

#include "rebuild/order/block_boxes.h"
#include "rebuild/order/distance_plain.h"
#include "rebuild/palette_coding.h"

unsigned valueBits(int kind) {
    return kind == paletteAlphaEndpoints ? 16 : kind == paletteAlphaSelectors ? 48 : 32;
}

// Where the group that holds slot starts in the planes and in the nibbles.
uint32_t planeGroupOf(uint32_t slot) {
    return slot / paletteOrderPlaneGroup * 3 * paletteOrderPlaneGroup;
}

uint32_t nibbleGroupOf(uint32_t slot) {
    return slot / paletteOrderNibbleGroup * 2 * paletteOrderNibbleGroup;
}

// The grouped form of a kind from the group that holds slot on.
const void* groupsAt(const PaletteOrderScratch* s, int kind, uint32_t slot) {
    if (kind == paletteAlphaSelectors) return s->planes + planeGroupOf(slot);
    if (kind == paletteColorSelectors) return s->nibbles + nibbleGroupOf(slot);
    return nullptr;
}

// Stores entry v in slot of the form that kind's passes read.
void setSlotForm(PaletteOrderScratch* s, int kind, uint32_t slot, uint64_t v) {
    if (kind == paletteAlphaSelectors) {
        uint16_t* at = s->planes + planeGroupOf(slot) + slot % paletteOrderPlaneGroup;
        for (unsigned b = 0; b < 3; b++) at[b * paletteOrderPlaneGroup] = selectorPlane(v, b);
    } else if (kind == paletteColorSelectors) {
        uint32_t* at = s->nibbles + nibbleGroupOf(slot) + slot % paletteOrderNibbleGroup;
        at[0] = (uint32_t)v & 0x0F0F0F0Fu;
        at[paletteOrderNibbleGroup] = (uint32_t)(v >> 4) & 0x0F0F0F0Fu;
    } else {
        s->packed[slot] = (uint32_t)v;
    }
}

// A sort key that keeps near entries near each other: the fields interleaved bit by
// bit from the most significant bit.
static uint64_t clusterKey(uint64_t v) {
    uint32_t f[2];
    endpointFields(v, f);
    uint64_t key = 0;
    for (int bit = 7; bit >= 0; bit--) key = key << 2 | ((f[0] >> bit) & 1) << 1 | ((f[1] >> bit) & 1);
    return key;
}

// Sets the bound data of block b from its live slots.
static void measureBlock(OrderSlots* o, uint32_t b) {
    PaletteOrderScratch* s = o->s;
    uint32_t start = b * paletteOrderBlock, end = blockEnd(o, b);
    uint64_t live = s->live[b];
    uint32_t low[2] = {255, 255}, high[2] = {0, 0}, f[2];
    for (uint32_t j = start; j < end; j++) {
        if (!(live >> (j - start) & 1)) continue;
        endpointFields(o->values[j], f);
        for (unsigned i = 0; i < 2; i++) {
            low[i] = f[i] < low[i] ? f[i] : low[i];
            high[i] = f[i] > high[i] ? f[i] : high[i];
        }
    }
    for (unsigned i = 0; i < 2; i++) {
        s->box.low[i][b] = (uint8_t)low[i];
        s->box.high[i][b] = (uint8_t)high[i];
    }
}

// Widens the bound data of block b to take in value v.
static void includeInBlock(OrderSlots* o, uint32_t b, uint64_t v) {
    PaletteOrderScratch* s = o->s;
    uint32_t f[2];
    endpointFields(v, f);
    for (unsigned i = 0; i < 2; i++) {
        if (f[i] < s->box.low[i][b]) s->box.low[i][b] = (uint8_t)f[i];
        if (f[i] > s->box.high[i][b]) s->box.high[i][b] = (uint8_t)f[i];
    }
}

// Live bits and bound data of all blocks, every slot live.
static void measureAllBlocks(OrderSlots* o) {
    PaletteOrderScratch* s = o->s;
    uint32_t blocks = blocksOf(o->slots);
    for (uint32_t b = 0; b < blocks; b++) {
        uint32_t n = blockEnd(o, b) - b * paletteOrderBlock;
        s->live[b] = n == 64 ? ~0ull : (1ull << n) - 1;
        measureBlock(o, b);
    }
}

// Sorts the values by their cluster key, through keys (count entries) and the values
// of candidates as temporary room.
static void sortByClusterKey(uint64_t* values, uint32_t count, uint64_t* keys,
                             PaletteCandidate* candidates) {
    for (uint32_t j = 0; j < count; j++) {
        keys[j] = clusterKey(values[j]) << 13 | j;
        candidates[j].value = values[j];
    }
    std::sort(keys, keys + count);
    for (uint32_t j = 0; j < count; j++) values[j] = candidates[keys[j] & 8191].value;
}
static void copySlot(OrderSlots* o, uint32_t to, uint32_t from) {
    o->values[to] = o->values[from];
    setSlotForm(o->s, o->kind, to, o->values[from]);
}

// Squeezes the dead slots out, keeping the live ones in order (and so the blocks near
// in value).
void compactSlots(OrderSlots* o) {
    uint32_t n = 0;
    for (uint32_t j = 0; j < o->slots; j++)
        if (isLive(o, j)) copySlot(o, n++, j);
    o->slots = n;
    o->deadCount = 0;
    measureAllBlocks(o);
}

// A pick through the bounds leaves its slot dead, keeping the blocks in order; once a
// quarter of the slots are dead they cost more than a compaction.
void removeKeepingOrder(OrderSlots* o, uint32_t j) {
    o->s->live[j / paletteOrderBlock] &= ~(1ull << (j % paletteOrderBlock));
    o->deadCount++;
    if (o->deadCount * 4 > o->slots) compactSlots(o);
}

// A pick after a full pass (all slots live) takes the last slot's entry into its place;
// that block's bound data widens to hold it.
void removeByLast(OrderSlots* o, uint32_t j) {
    uint32_t last = o->slots - 1;
    if (j != last) {
        copySlot(o, j, last);
        if (o->bounded) includeInBlock(o, j / paletteOrderBlock, o->values[j]);
    }
    o->s->live[last / paletteOrderBlock] &= ~(1ull << (last % paletteOrderBlock));
    o->slots = last;
}

void initOrderSlots(OrderSlots* o, int kind, uint64_t* values, uint32_t count,
                    PaletteOrderScratch* s, PaletteCandidate* candidates, int bounded) {
    const OrderKernels* kernels = orderKernels(1);
    *o = OrderSlots{kind, valueBits(kind), kernels->pass[kind], kernels->minima[kind], kernels->within,
                    kernels->bounds, values, count, 0, s, bounded};
    if (bounded) sortByClusterKey(values, count, s->sortKeys, candidates);
    for (uint32_t j = 0; j < count; j++) setSlotForm(s, kind, j, values[j]);
    if (bounded) measureAllBlocks(o);
    else
        for (uint32_t b = 0; b < blocksOf(count); b++) s->live[b] = ~0ull;
}
