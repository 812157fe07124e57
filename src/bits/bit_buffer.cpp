// Most-significant-bit-first reads and writes of single fields over one fixed region,
// and the verbatim fill of a region's tail from a model stream.
#include "bits/bit_buffer.h"
#include <cstring>

// The 24 bits starting at the byte that holds bitPos; bytes past the end count as 0.
static uint32_t bitWindow(const BitBuffer* bits) {
    uint64_t i = bits->bitPos >> 3;
    uint32_t window = 0;
    for (uint64_t j = i; j < i + 3; j++) {
        window <<= 8;
        if (j < bits->size) window |= bits->readData[j];
    }
    return window;
}

uint32_t peekBitsNearEnd(const BitBuffer* bits, unsigned m) {
    unsigned k = (unsigned)(bits->bitPos & 7);
    return (bitWindow(bits) >> (24 - k - m)) & ((1u << m) - 1);
}

void endBitSink(BitSink sink, BitBuffer* bits) {
    for (uint32_t i = 0; 8 * i < sink.pendingBits; i++) sink.next[i] |= (uint8_t)(sink.pending >> (56 - 8 * i));
    bits->bitPos = sink.bitPos;
    bits->error = sink.error;
}

int copyRawBits(BitBuffer* bits, ByteCursor* cursor) {
    uint32_t r = readVarint(cursor);
    if (cursor->error) return 0;
    if (bits->error) return 0;
    if (r != bitsLeft(bits)) return 0;
    uint64_t n = ((uint64_t)r + 7) / 8;
    if (cursor->size - cursor->pos < n) {
        cursor->error = 1;
        return 0;
    }
    if (r == 0) return 1;
    const uint8_t* stored = takeBytes(cursor, n);
    if (!stored) return 0;
    uint8_t* dest = bits->writeData + (bits->bitPos >> 3);
    unsigned k = (unsigned)(bits->bitPos & 7);
    if (k == 0) {
        memcpy(dest, stored, n);
        return 1;
    }
    // The leading k bits of the first byte are already written and stored as zeros.
    if (stored[0] > (255u >> k)) return 0;
    dest[0] |= stored[0];
    memcpy(dest + 1, stored + 1, n - 1);
    return 1;
}
