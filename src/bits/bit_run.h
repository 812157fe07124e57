// Runs of code words written into a BitSink's region where it is known to have room: the
// bits gather in a 64-bit word that is stored whole after every few code words, with no
// branch on how many bits are pending.
#pragma once
#include <cstdint>
#include "bits/bit_buffer.h"
#include "common/byte_order.h"

// The word holds every bit from the byte at next on, those before the sink's position
// included, so it is stored rather than ORed in. The bytes after the last bit are zero in
// the region and in the word, which lets a store reach past the bits it carries: a run
// needs bitRunSlack bits of room beyond its last bit.
struct BitRun {
    uint64_t word;    // from bit 63 down
    uint32_t count;   // bits in word; below 8 after settleBitRun
    uint8_t* next;
};

enum : uint32_t { bitRunSlack = 64, bitRunWordsPerSettle = 3 };

// Whether a run of at most n bits may start at the sink's position.
inline bool sinkHasRunRoom(const BitSink* sink, uint64_t n) { return sinkHasRoom(sink, n + bitRunSlack); }

// The end of the sink's region, for a run that checks its room as it goes.
inline const uint8_t* sinkRegionEnd(const BitSink* sink) {
    return sink->next + (sink->endBit - sink->bitPos + sink->pendingBits) / 8;
}

// Whether n more bits may follow the run's bits in a region that ends at end.
inline bool runHasRoom(const BitRun* run, const uint8_t* end, uint64_t n) {
    return 8 * (uint64_t)(end - run->next) >= run->count + n + bitRunSlack;
}

// Stores the word and keeps only the bits of its last, partial byte.
inline void settleBitRun(BitRun* run) {
    storeBE64(run->next, run->word);
    run->next += run->count >> 3;
    run->word <<= run->count & ~7u;
    run->count &= 7;
}

inline BitRun beginBitRun(const BitSink* sink) {
    // Beyond the sink's pending bits the region holds only the bits of the first byte
    // that were there before the sink began.
    BitRun run = {sink->pending | loadBE64(sink->next), sink->pendingBits, sink->next};
    settleBitRun(&run);
    return run;
}

// A code word of huffmanCodeWord (0, no code, adds nothing). At most bitRunWordsPerSettle
// of them between settles: 7 + 3 x 16 bits fit the word.
inline void runCodeWord(BitRun* run, uint32_t word) {
    run->word |= ((uint64_t)(word & 0xFFFF0000u) << 32) >> run->count;
    run->count += word & 0xFFFF;
}

// Two code words of huffmanCodeWord as one: the second's code joined below the first's in
// 32 bits, so that the run takes them with one shift into its word. Counts as two words
// between settles.
inline void runCodeWordPair(BitRun* run, uint32_t first, uint32_t second) {
    uint32_t firstLength = first & 0xFFFF;
    uint32_t codes = (first & 0xFFFF0000u) | (second & 0xFFFF0000u) >> firstLength;
    run->word |= ((uint64_t)codes << 32) >> run->count;
    run->count += firstLength + (second & 0xFFFF);
}

// A code word less one has this bit set only for the word 0 (no code): every other word
// holds its length, 1 to 16, in its low 16 bits.
enum : uint32_t { runMissingWord = 0x8000 };

// A list of code words of huffmanCodeWord into the run, settling after every
// bitRunWordsPerSettle of them and at the end; runMissingWord when one of them is 0 (no
// code), else 0.
inline uint32_t runCodeWordList(BitRun* run, const uint32_t* words, uint32_t count) {
    BitRun r = *run;
    uint32_t missing = 0;   // bit 15 set by a word 0 less one: every other word holds its length
    const uint32_t* end = words + count;
    for (; end - words >= 3; words += 3) {
        missing |= (words[0] - 1) | (words[1] - 1) | (words[2] - 1);
        runCodeWordPair(&r, words[0], words[1]);
        runCodeWord(&r, words[2]);
        settleBitRun(&r);
    }
    for (; words < end; words++) {
        missing |= *words - 1;
        runCodeWord(&r, *words);
    }
    settleBitRun(&r);
    *run = r;
    return missing & runMissingWord;
}

typedef uint32_t RunCodeWordListFn(BitRun* run, const uint32_t* words, uint32_t count);
// runCodeWordList in AVX-512, null where the processor or the build lacks it; the best form
// the processor has, chosen once.
RunCodeWordListFn* avx512RunCodeWordList();
RunCodeWordListFn* bestRunCodeWordList();

// Back into the sink, at the position after the run's bits.
inline void endBitRun(BitRun run, BitSink* sink) {
    settleBitRun(&run);
    sink->bitPos += (uint64_t)(run.next - sink->next) * 8 + run.count - sink->pendingBits;
    sink->next = run.next;
    sink->pending = run.word;
    sink->pendingBits = run.count;
}
