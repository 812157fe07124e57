// The set-up of the slot forms that only the AVX-512 kernels read, the selector byte planes
// and the endpoint dot form: loops over the slots of a block or group without the choice of
// form and kind that setSlotForm makes per slot, compiled for AVX-512 so that they vectorise
// in its lanes (on the real palettes half the time of the same loops in the baseline's
// vectors). Reached only through the AVX-512 kernel set, so only where the processor has it.
#include "rebuild/order/slot_forms.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include "rebuild/order/selector_bytes_avx512.h"

// Every slot of the selector byte planes, a plane of a block at a time.
template <int kind>
AVX512_TARGET static void setAllSelectorBytes512(PaletteOrderScratch* s, const uint64_t* values, uint32_t count) {
    for (uint32_t start = 0; start < count; start += paletteOrderBlock) {
        uint32_t n = count - start < paletteOrderBlock ? count - start : (uint32_t)paletteOrderBlock;
        uint8_t* at = selectorBytesAt(s, kind, start);
        const uint64_t* of = values + start;
        for (unsigned k = 0; k < selectorBytePlanes(kind); k++)
            for (uint32_t j = 0; j < n; j++) at[k * paletteOrderBlock + j] = (uint8_t)(of[j] >> 6 * k & 63);
    }
}

// Every slot of the color endpoint dot form, a group at a time.
AVX512_TARGET static void setAllEndpointDots512(PaletteOrderScratch* s, const uint64_t* values, uint32_t count) {
    for (uint32_t start = 0; start < count; start += paletteOrderWideGroup) {
        uint32_t n = count - start < paletteOrderWideGroup ? count - start : (uint32_t)paletteOrderWideGroup;
        uint16_t* at = s->dots + dotGroupOf(start);
        const uint64_t* of = values + start;
        for (uint32_t j = 0; j < n; j++)
            for (unsigned b = 0; b < 4; b++) at[b * paletteOrderWideGroup + j] = endpointDotPlane(of[j], b);
    }
}

void setAllSlotForms512(PaletteOrderScratch* s, int kind, SlotForm form, const uint64_t* values, uint32_t count) {
    if (form == slotFormDots) setAllEndpointDots512(s, values, count);
    else if (kind == paletteColorSelectors) setAllSelectorBytes512<paletteColorSelectors>(s, values, count);
    else setAllSelectorBytes512<paletteAlphaSelectors>(s, values, count);
}

#else
// Without the AVX-512 set these forms are never chosen; one slot at a time all the same.
void setAllSlotForms512(PaletteOrderScratch* s, int kind, SlotForm form, const uint64_t* values, uint32_t count) {
    for (uint32_t j = 0; j < count; j++) setSlotForm(s, kind, form, j, values[j]);
}
#endif
