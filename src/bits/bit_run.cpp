// The form of the code word list writer that the processor runs best, chosen once.
#include "bits/bit_run.h"

static uint32_t plainRunCodeWordList(BitRun* run, const uint32_t* words, uint32_t count) {
    return runCodeWordList(run, words, count);
}

RunCodeWordListFn* bestRunCodeWordList() {
    // A function-local static: initialised exactly once even when threads race to it.
    static RunCodeWordListFn* const best = avx512RunCodeWordList() ? avx512RunCodeWordList() : plainRunCodeWordList;
    return best;
}
