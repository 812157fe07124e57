// The slots of one order recovery: set-up, forms, block boxes, removal and compaction.
#include "rebuild/order/order_slots.h"

#include <cstring>

#include "rebuild/order/slot_forms.h"

uint32_t largestDistance(int kind) {
    return kind == paletteColorEndpoints   ? 23314
           : kind == paletteColorSelectors ? 224
           : kind == paletteAlphaEndpoints ? 130050
                                           : 80;
}

// Sets the bound data of block b, whose slots are all live. The values are sorted, so that
// the second endpoint, their high byte, rises from the block's first slot to its last; only
// the first endpoint is scanned for, which the compiler vectorises.
static void measureBlock(OrderSlots* o, uint32_t b) {
    PaletteOrderScratch* s = o->s;
    uint32_t start = b * paletteOrderBlock, end = blockEnd(o, b);
    uint32_t low = 255, high = 0;
    for (uint32_t j = start; j < end; j++) {
        uint32_t first = (uint32_t)(o->values[j] & 255);
        low = first < low ? first : low;
        high = first > high ? first : high;
    }
    s->box.low[0][b] = (uint8_t)low;
    s->box.high[0][b] = (uint8_t)high;
    s->box.low[1][b] = (uint8_t)(o->values[start] >> 8);
    s->box.high[1][b] = (uint8_t)(o->values[end - 1] >> 8);
}

// Live bits and bound data of all blocks, every slot live.
static void measureAllBlocks(OrderSlots* o) {
    PaletteOrderScratch* s = o->s;
    uint32_t blocks = blocksOf(o->slots);
    for (uint32_t b = 0; b < blocks; b++) {
        uint32_t n = blockEnd(o, b) - b * paletteOrderBlock;
        s->live[b] = n == 64 ? ~0ull : (1ull << n) - 1;
        if (o->bounded) measureBlock(o, b);
    }
    if (o->kernels->measureBoxes[o->kind]) o->kernels->measureBoxes[o->kind](s, o->slots);
}

// The live slots moved down over the dead ones, in order; their number. The live bits are
// walked a set bit at a time, as dead slots lie anywhere, and the blocks before the first
// dead slot stay in place.
template <int kind>
static uint32_t squeezeLiveSlots(OrderSlots* o) {
    PaletteOrderScratch* s = o->s;
    uint32_t n = 0, blocks = blocksOf(o->slots);
    for (uint32_t b = 0; b < blocks; b++) {
        uint32_t start = b * paletteOrderBlock, end = blockEnd(o, b);
        uint64_t live = s->live[b];
        uint64_t full = end - start == paletteOrderBlock ? ~0ull : (1ull << (end - start)) - 1;
        if (n == start && live == full) {
            n = end;
            continue;
        }
        for (; live; live &= live - 1) {
            uint32_t j = start + (uint32_t)__builtin_ctzll(live);
            if (n != j) {
                o->values[n] = o->values[j];
                moveSlotForm(s, kind, n, j);
            }
            n++;
        }
    }
    return n;
}

// By the kernel set where it squeezes the forms it reads (byte planes, the dot form).
void compactSlots(OrderSlots* o) {
    uint32_t n = o->kernels->squeeze[o->kind]   ? o->kernels->squeeze[o->kind](o->s, o->values, o->slots)
                 : o->kind == paletteColorEndpoints ? squeezeLiveSlots<paletteColorEndpoints>(o)
                 : o->kind == paletteColorSelectors ? squeezeLiveSlots<paletteColorSelectors>(o)
                 : o->kind == paletteAlphaEndpoints ? squeezeLiveSlots<paletteAlphaEndpoints>(o)
                                                    : squeezeLiveSlots<paletteAlphaSelectors>(o);
    o->slots = n;
    o->deadCount = 0;
    o->reachKept = 0;  // entries moved between blocks
    measureAllBlocks(o);
}

uint32_t firstSlotAt(const OrderSlots* o, uint32_t block, uint64_t q, uint32_t bound) {
    uint32_t slot = o->kernels->firstWithin[o->kind](o->s, o->values, block * paletteOrderBlock,
                                                     blockEnd(o, block), q, bound);
    o->s->distances[slot] = bound;
    return slot;
}

// By digits of digitBits from the lowest, as many as the kind's values have: a count and a
// stable move per digit, where a comparison sort would take thirteen rounds of comparisons.
// Every digit is counted in one pass over the values, and a digit that all of them share is
// not moved by, as its move would keep the order.
template <unsigned digitBits, unsigned digits>
static void sortByDigits(uint64_t* values, uint32_t count, uint64_t* room) {
    constexpr uint32_t digitMask = (1u << digitBits) - 1;
    uint32_t start[digits][1u << digitBits] = {};
    for (uint32_t j = 0; j < count; j++)
        for (unsigned digit = 0; digit < digits; digit++) start[digit][values[j] >> (digitBits * digit) & digitMask]++;
    uint64_t* from = values;
    uint64_t* to = room;
    for (unsigned digit = 0; digit < digits; digit++) {
        unsigned shift = digitBits * digit;
        uint32_t* first = start[digit];
        if (first[from[0] >> shift & digitMask] == count) continue;
        for (uint32_t b = 0, sum = 0; b <= digitMask; b++) {
            uint32_t n = first[b];
            first[b] = sum;
            sum += n;
        }
        for (uint32_t j = 0; j < count; j++) to[first[from[j] >> shift & digitMask]++] = from[j];
        uint64_t* swap = from;
        from = to;
        to = swap;
    }
    if (from != values) memcpy(values, from, count * sizeof *values);
}

// Alpha selector palettes this large sort by four digits of 12 bits rather than six bytes:
// two moves fewer for the count of 4096 digits more.
enum : uint32_t { fewestWideAlphaSelectors = 2048 };

// 32-bit values by three digits of 11, 11 and 10 bits, moved as 32-bit keys between two
// halves of room and back into values by the last move: a move fewer than by bytes, and
// each of half the width. Counting 2048 digits pays from a palette of about this size on.
enum : uint32_t { wideDigitBits = 11, wideDigitCount = 3, wideDigitValues = 1u << wideDigitBits,
                  fewestWideDigitValues = 1024 };

static void sortByWideDigits(uint64_t* values, uint32_t count, uint64_t* room) {
    uint32_t start[wideDigitCount][wideDigitValues] = {};
    for (uint32_t j = 0; j < count; j++) {
        uint32_t v = (uint32_t)values[j];
        for (unsigned digit = 0; digit < wideDigitCount; digit++)
            start[digit][v >> (wideDigitBits * digit) & (wideDigitValues - 1)]++;
    }
    // The digits that move anything, in turn; the last of them moves into values.
    unsigned moving[wideDigitCount], moves = 0;
    for (unsigned digit = 0; digit < wideDigitCount; digit++)
        if (start[digit][(uint32_t)values[0] >> (wideDigitBits * digit) & (wideDigitValues - 1)] != count)
            moving[moves++] = digit;
    uint32_t* keys[2] = {(uint32_t*)room, (uint32_t*)room + count};
    for (unsigned move = 0; move < moves; move++) {
        unsigned shift = wideDigitBits * moving[move];
        uint32_t* first = start[moving[move]];
        for (uint32_t b = 0, sum = 0; b < wideDigitValues; b++) {
            uint32_t n = first[b];
            first[b] = sum;
            sum += n;
        }
        uint32_t* to = keys[move & 1];
        const uint32_t* from = keys[(move & 1) ^ 1];
        if (move == 0) {
            for (uint32_t j = 0; j < count; j++) {
                uint32_t v = (uint32_t)values[j];
                to[first[v >> shift & (wideDigitValues - 1)]++] = v;
            }
        } else if (move + 1 == moves) {
            for (uint32_t j = 0; j < count; j++) values[first[from[j] >> shift & (wideDigitValues - 1)]++] = from[j];
            return;
        } else {
            for (uint32_t j = 0; j < count; j++) to[first[from[j] >> shift & (wideDigitValues - 1)]++] = from[j];
        }
    }
    // One move at most: its keys, if any, are in the first half of room.
    if (moves == 1)
        for (uint32_t j = 0; j < count; j++) values[j] = keys[0][j];
}

void sortPaletteValues(int kind, uint64_t* values, uint32_t count, PaletteOrderScratch* s) {
    if (count == 0) return;
    if (kind == paletteAlphaEndpoints) sortByDigits<8, 2>(values, count, s->sortRoom);
    else if (kind == paletteAlphaSelectors && count >= fewestWideAlphaSelectors)
        sortByDigits<12, 4>(values, count, s->sortRoom);
    else if (kind == paletteAlphaSelectors) sortByDigits<8, 6>(values, count, s->sortRoom);
    else if (count >= fewestWideDigitValues) sortByWideDigits(values, count, s->sortRoom);
    else sortByDigits<8, 4>(values, count, s->sortRoom);
}

// The digit sorts move whole words; only the wide one moves 32-bit keys, which would drop
// the carried bits: three digits of 11 bits over whole words sort as it does.
void sortCarriedPaletteValues(int kind, uint64_t* values, uint32_t count, PaletteOrderScratch* s) {
    if (count != 0 && (kind == paletteColorEndpoints || kind == paletteColorSelectors) &&
        count >= fewestWideDigitValues)
        sortByDigits<wideDigitBits, wideDigitCount>(values, count, s->sortRoom);
    else
        sortPaletteValues(kind, values, count, s);
}

void initOrderSlots(OrderSlots* o, int kind, uint64_t* values, uint32_t count, PaletteOrderScratch* s,
                    int kernelSet, int bounded) {
    const OrderKernels* kernels = orderKernels(kernelSet);
    *o = OrderSlots{kind, kernels->pass[kind], kernels->minima[kind], kernels->within, kernels->bounds,
                    values, count, 0, s, bounded, 0, kernels, kernels->form[kind], 0};
    if (o->form == slotFormBytes || o->form == slotFormDots)
        setAllSlotForms512(s, kind, o->form, values, count);
    else
        for (uint32_t j = 0; j < count; j++) setSlotForm(s, kind, o->form, j, values[j]);
    s->base.valid = 0;
    measureAllBlocks(o);
}
