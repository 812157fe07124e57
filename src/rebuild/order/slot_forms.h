// Where each slot's entry lives in the forms that the passes read, and how an entry is
// written there or marked dead.
#pragma once
#include <cstdint>

#include "rebuild/order/distance_plain.h"
#include "rebuild/order/order_kernels.h"

// Where the group that holds slot starts in the planes (in groups of group slots) and in the
// nibbles.
inline uint32_t planeGroupOf(uint32_t slot, uint32_t group = paletteOrderPlaneGroup) {
    return slot / group * 3 * group;
}
inline uint32_t nibbleGroupOf(uint32_t slot) { return slot / paletteOrderNibbleGroup * 2 * paletteOrderNibbleGroup; }

// The grouped form of a kind from the group that holds slot on.
inline const void* groupsAt(const PaletteOrderScratch* s, int kind, uint32_t slot) {
    if (kind == paletteAlphaSelectors || kind == paletteColorEndpoints) return s->planes + planeGroupOf(slot);
    if (kind == paletteColorSelectors) return s->nibbles + nibbleGroupOf(slot);
    return s->packed + slot;
}

// Color endpoint planes: red and blue doubled, so that the squares of their differences
// carry the weight 4; both fit a signed byte.
inline uint16_t doubledRedBlue(uint32_t color) {
    return (uint16_t)(((color >> 11) & 31) << 1 | ((color & 31) << 1) << 8);
}

inline uint16_t endpointPlane(uint64_t v, unsigned b) {
    uint32_t c = (uint32_t)v;
    if (b < 2) return doubledRedBlue(b == 0 ? c & 0xFFFF : c >> 16);
    return (uint16_t)(((c >> 5) & 63) | ((c >> 21) & 63) << 8);
}

// Color endpoints as dot products (the AVX-512 form): with weights w of 4, 1 and 4 for red,
// green and blue, the distance is S(x) + S(q) - 2·sum w·x·q, S(v) being the weighted sum of
// the squared fields (at most 23314). A slot holds its fields doubled as unsigned byte pairs
// (red and blue of color 0, the same of color 1, the two greens), which a query's w·q (at
// most 124) multiply as signed bytes, each pair's sum at most 15876, and S of its entry; in
// 16 bits, S + S(q) does not wrap, and the distance comes out exact modulo 2^16 as it lies
// below. A dead slot's fields are 0 and its S all ones, which a saturating addition of S(q)
// keeps, so that it reads as the all-ones mark.
inline uint32_t dotGroupOf(uint32_t slot) { return slot / paletteOrderWideGroup * 4 * paletteOrderWideGroup; }

inline uint16_t endpointSquares(uint32_t c) {
    uint32_t sum = 0;
    for (unsigned k = 0; k < 2; k++, c >>= 16) {
        uint32_t r = c >> 11 & 31, g = c >> 5 & 63, b = c & 31;
        sum += 4 * (r * r + b * b) + g * g;
    }
    return (uint16_t)sum;
}

// Plane b of an entry's dot form (3: its S), or of a query's weights.
inline uint16_t endpointDotPlane(uint64_t v, unsigned b) {
    uint32_t c = (uint32_t)v;
    if (b == 3) return endpointSquares(c);
    return (uint16_t)(b < 2 ? endpointPlane(v, b) : 2 * endpointPlane(v, 2));
}

inline uint16_t endpointWeights(uint64_t q, unsigned b) {
    return (uint16_t)(b < 2 ? 2 * endpointPlane(q, b) : endpointPlane(q, 2));
}

// Alpha endpoints: endpoint 0 in the low 16 bits, endpoint 1 in the high ones, so that a
// 16-bit subtraction takes both differences and one multiply-add squares and sums them.
inline uint32_t spreadEndpoints(uint64_t v) { return (uint32_t)(v & 0xFF) | (uint32_t)(v & 0xFF00) << 8; }

// Selector byte planes: planes per entry of a kind, and where slot's first plane byte lies;
// each of a dead slot's bytes has the dead bit set besides its six bits.
inline constexpr unsigned selectorBytePlanes(int kind) { return kind == paletteColorSelectors ? 6 : 8; }
enum : uint8_t { selectorDeadBit = 0x40 };

inline uint8_t* selectorBytesAt(PaletteOrderScratch* s, int kind, uint32_t slot) {
    return s->selectorBytes + slot / paletteOrderBlock * (selectorBytePlanes(kind) * paletteOrderBlock) +
           slot % paletteOrderBlock;
}

// Stores entry v in slot in the form that kind's passes read, as the kernel set says; the
// slot is live.
inline void setSlotForm(PaletteOrderScratch* s, int kind, SlotForm form, uint32_t slot, uint64_t v) {
    if (form == slotFormBytes) {
        uint8_t* at = selectorBytesAt(s, kind, slot);
        for (unsigned k = 0; k < selectorBytePlanes(kind); k++) at[k * paletteOrderBlock] = (uint8_t)(v >> 6 * k & 63);
        return;
    }
    if (form == slotFormDots) {
        uint16_t* at = s->dots + dotGroupOf(slot) + slot % paletteOrderWideGroup;
        for (unsigned b = 0; b < 4; b++) at[b * paletteOrderWideGroup] = endpointDotPlane(v, b);
        return;
    }
    if (kind == paletteAlphaSelectors || kind == paletteColorEndpoints) {
        uint16_t* at = s->planes + planeGroupOf(slot) + slot % paletteOrderPlaneGroup;
        for (unsigned b = 0; b < 3; b++)
            at[b * paletteOrderPlaneGroup] = kind == paletteAlphaSelectors ? selectorPlane(v, b) : endpointPlane(v, b);
    } else if (kind == paletteColorSelectors) {
        uint32_t* at = s->nibbles + nibbleGroupOf(slot) + slot % paletteOrderNibbleGroup;
        at[0] = (uint32_t)v & 0x0F0F0F0Fu;
        at[paletteOrderNibbleGroup] = (uint32_t)(v >> 4) & 0x0F0F0F0Fu;
    } else {
        s->packed[slot] = spreadEndpoints(v);
    }
    if (narrowLanes(kind)) s->dead16[slot] = 0;
    else s->dead32[slot] = 0;
}

// setSlotForm of slots [0, count) in the byte planes or the dot form, the forms that only the
// AVX-512 kernels read, compiled for AVX-512 (slot_forms_avx512.cpp).
void setAllSlotForms512(PaletteOrderScratch* s, int kind, SlotForm form, const uint64_t* values, uint32_t count);

// Moves slot from's grouped forms to slot to, which turns live; cheaper than forming them
// anew. The byte planes and the dot form are squeezed by their kernel set instead.
inline void moveSlotForm(PaletteOrderScratch* s, int kind, uint32_t to, uint32_t from) {
    if (kind == paletteAlphaSelectors || kind == paletteColorEndpoints) {
        uint16_t* at = s->planes + planeGroupOf(to) + to % paletteOrderPlaneGroup;
        const uint16_t* of = s->planes + planeGroupOf(from) + from % paletteOrderPlaneGroup;
        for (unsigned b = 0; b < 3; b++) at[b * paletteOrderPlaneGroup] = of[b * paletteOrderPlaneGroup];
    } else if (kind == paletteColorSelectors) {
        uint32_t* at = s->nibbles + nibbleGroupOf(to) + to % paletteOrderNibbleGroup;
        const uint32_t* of = s->nibbles + nibbleGroupOf(from) + from % paletteOrderNibbleGroup;
        at[0] = of[0];
        at[paletteOrderNibbleGroup] = of[paletteOrderNibbleGroup];
    } else {
        s->packed[to] = s->packed[from];
    }
    if (narrowLanes(kind)) s->dead16[to] = 0;
    else s->dead32[to] = 0;
}

inline void markSlotDead(PaletteOrderScratch* s, int kind, SlotForm form, uint32_t slot) {
    if (form == slotFormBytes) {
        // Every plane marked and the base distance a dead mark, which the selector kernels'
        // weighing from the base then keeps.
        uint8_t* at = selectorBytesAt(s, kind, slot);
        for (unsigned k = 0; k < selectorBytePlanes(kind); k++) at[k * paletteOrderBlock] |= selectorDeadBit;
        s->base.distance[slot] = 0xFF;
    } else if (form == slotFormDots) {
        uint16_t* at = s->dots + dotGroupOf(slot) + slot % paletteOrderWideGroup;
        for (unsigned b = 0; b < 4; b++) at[b * paletteOrderWideGroup] = b == 3 ? 0xFFFF : 0;
    } else if (narrowLanes(kind)) s->dead16[slot] = 0xFFFF;
    else s->dead32[slot] = 0xFFFFFFFFu;
}
