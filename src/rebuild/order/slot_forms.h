// Where each slot's entry lives in the forms that the passes read, and how an entry is
// written there or marked dead.
#pragma once
#include <cstdint>

#include "rebuild/order/distance_plain.h"

// Where the group that holds slot starts in the planes and in the nibbles.
inline uint32_t planeGroupOf(uint32_t slot) { return slot / paletteOrderPlaneGroup * 3 * paletteOrderPlaneGroup; }
inline uint32_t nibbleGroupOf(uint32_t slot) { return slot / paletteOrderNibbleGroup * 2 * paletteOrderNibbleGroup; }

// The grouped form of a kind from the group that holds slot on.
inline const void* groupsAt(const PaletteOrderScratch* s, int kind, uint32_t slot) {
    if (kind == paletteAlphaSelectors || kind == paletteColorEndpoints) return s->planes + planeGroupOf(slot);
    if (kind == paletteColorSelectors) return s->nibbles + nibbleGroupOf(slot);
    return s->packed + slot;
}

// Bits 0, 2, 4 and so on of x, gathered in ever wider steps.
inline uint16_t evenBits(uint32_t x) {
    x &= 0x55555555u;
    x = (x | x >> 1) & 0x33333333u;
    x = (x | x >> 2) & 0x0F0F0F0Fu;
    x = (x | x >> 4) & 0x00FF00FFu;
    return (uint16_t)(x | x >> 8);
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

// Alpha endpoints: endpoint 0 in the low 16 bits, endpoint 1 in the high ones, so that a
// 16-bit subtraction takes both differences and one multiply-add squares and sums them.
inline uint32_t spreadEndpoints(uint64_t v) { return (uint32_t)(v & 0xFF) | (uint32_t)(v & 0xFF00) << 8; }

// Stores entry v in slot of the form that kind's passes read; the slot is live.
inline void setSlotForm(PaletteOrderScratch* s, int kind, uint32_t slot, uint64_t v) {
    if (kind == paletteAlphaSelectors || kind == paletteColorEndpoints) {
        uint16_t* at = s->planes + planeGroupOf(slot) + slot % paletteOrderPlaneGroup;
        for (unsigned b = 0; b < 3; b++)
            at[b * paletteOrderPlaneGroup] = kind == paletteAlphaSelectors ? selectorPlane(v, b) : endpointPlane(v, b);
    } else if (kind == paletteColorSelectors) {
        uint32_t* at = s->nibbles + nibbleGroupOf(slot) + slot % paletteOrderNibbleGroup;
        at[0] = (uint32_t)v & 0x0F0F0F0Fu;
        at[paletteOrderNibbleGroup] = (uint32_t)(v >> 4) & 0x0F0F0F0Fu;
        uint16_t* bits = s->selectorBits + slot / 32 * 64 + slot % 32;
        bits[0] = evenBits((uint32_t)v);
        bits[32] = evenBits((uint32_t)v >> 1);
    } else {
        s->packed[slot] = spreadEndpoints(v);
    }
    if (narrowLanes(kind)) s->dead16[slot] = 0;
    else s->dead32[slot] = 0;
}

// Moves slot from's forms to slot to, which turns live; cheaper than forming them anew.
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
        uint16_t* bits = s->selectorBits + to / 32 * 64 + to % 32;
        const uint16_t* bitsOf = s->selectorBits + from / 32 * 64 + from % 32;
        bits[0] = bitsOf[0];
        bits[32] = bitsOf[32];
    } else {
        s->packed[to] = s->packed[from];
    }
    if (narrowLanes(kind)) s->dead16[to] = 0;
    else s->dead32[to] = 0;
}

inline void markSlotDead(PaletteOrderScratch* s, int kind, uint32_t slot) {
    if (narrowLanes(kind)) s->dead16[slot] = 0xFFFF;
    else s->dead32[slot] = 0xFFFFFFFFu;
}
