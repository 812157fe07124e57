// Runs of short codes written into a BitBuffer's region by whole-word stores, with no branch
// on when a word fills: each code joins the pending bits, all of them are stored as eight
// bytes, and the whole bytes among them are passed. Stores, not ORs: the bytes from the
// first pending one on must hold no bits but the pending ones (as in a zero-filled region
// written in order), and the caller keeps eight bytes of room past the last code.
#pragma once
#include <cstdint>
#include <cstring>

#include "bits/bit_buffer.h"

struct WordRun {
    uint64_t pending;  // from bit 63 down: the bits of the byte at next first
    uint32_t bits;     // below 8 after each store
    uint8_t* next;
};

inline WordRun beginWordRun(const BitBuffer* buffer) {
    uint8_t* next = buffer->writeData + (buffer->bitPos >> 3);
    uint32_t bits = (uint32_t)(buffer->bitPos & 7);
    // The bits of the first byte before bitPos are someone else's: they are stored back.
    return WordRun{bits ? (uint64_t)next[0] << 56 : 0, bits, next};
}

// The bytes from the run's first pending one to the region's end.
inline uint64_t wordRunRoom(const WordRun* run, const BitBuffer* buffer) {
    return (uint64_t)(buffer->writeData + buffer->size - run->next);
}

// A code word of huffmanCodeWord (code in the top bits, length in the low 16; 0 adds
// nothing) to the pending bits, which must leave room for it: three codes of up to 16 bits
// between stores.
inline void runPutCodeWord(WordRun* run, uint32_t word) {
    run->pending |= ((uint64_t)(word & 0xFFFF0000u) << 32) >> run->bits;
    run->bits += word & 0xFFFF;
}

// The pending bits stored as eight bytes, which must lie in the region, and the whole bytes
// among them passed.
inline void runStore(WordRun* run) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    uint64_t bigEndian = run->pending;
#else
    uint64_t bigEndian = __builtin_bswap64(run->pending);
#endif
    memcpy(run->next, &bigEndian, 8);
    uint32_t whole = run->bits >> 3;
    run->next += whole;
    run->pending <<= 8 * whole;
    run->bits &= 7;
}

// Brings the buffer's bitPos up to the run's end; the bytes are all in place.
inline void endWordRun(const WordRun* run, BitBuffer* buffer) {
    buffer->bitPos = 8 * (uint64_t)(run->next - buffer->writeData) + run->bits;
}
