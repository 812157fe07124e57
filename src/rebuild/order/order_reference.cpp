// The reference order recovery: a full distance pass and the plain selection at every
// placement. Every faster path is checked against it.
#include "rebuild/palette_coding.h"
#include "rebuild/palette_order.h"

int recoverPaletteOrderPlain(int kind, uint64_t* remaining, uint32_t count, ByteCursor* ranks,
                             PaletteCandidate* candidates, uint64_t* ordered) {
    uint32_t left = count;
    uint64_t prev = 0;
    for (uint32_t k = 0; k < count; k++) {
        uint32_t rank = readVarint(ranks);
        if (ranks->error || rank >= left) return 0;
        for (uint32_t j = 0; j < left; j++)
            candidates[j] = PaletteCandidate{remaining[j], paletteDistance(remaining[j], prev, kind)};
        uint64_t entry = selectCandidateAtRank(candidates, left, rank);
        ordered[k] = entry;
        uint32_t j = 0;
        while (remaining[j] != entry) j++;
        remaining[j] = remaining[--left];
        prev = entry;
    }
    return 1;
}
