// Most-significant-bit-first reader and writer over one fixed byte region.
// Writes OR into bytes that must be zero; the region never grows.
#pragma once
#include <cstdint>
#include "bits/byte_cursor.h"
#include "common/byte_order.h"

struct BitBuffer {
    const uint8_t* readData;  // what reads and peeks look at
    uint8_t* writeData;       // what writes change; null for a read-only buffer
    uint64_t size;            // bytes in the region
    uint64_t bitPos;          // 0..size*8
    uint32_t error;           // sticky
};

inline uint64_t bitsLeft(const BitBuffer* bits) { return bits->size * 8 - bits->bitPos; }

// ORs the n (0..32) lowest bits of value into data at bit position bitPos, most
// significant first; the caller has checked that they fit.
inline void orBitsAt(uint8_t* data, uint64_t bitPos, uint32_t value, unsigned n) {
    while (n != 0) {
        unsigned free = 8 - (unsigned)(bitPos & 7);
        unsigned take = free < n ? free : n;
        n -= take;
        uint32_t chunk = (value >> n) & ((1u << take) - 1);
        data[bitPos >> 3] |= (uint8_t)(chunk << (free - take));
        bitPos += take;
    }
}

// peekBits within the last four bytes of the region, where bits past the end read as 0.
uint32_t peekBitsNearEnd(const BitBuffer* bits, unsigned m);

// The next m (1..16) bits; bits past the end read as 0; never fails, consumes nothing.
inline uint32_t peekBits(const BitBuffer* bits, unsigned m) {
    uint64_t byte = bits->bitPos >> 3;
    // The at most 23 bits from the byte that holds bitPos lie in the next four bytes.
    if (bits->size - byte >= 4) return loadBE32(bits->readData + byte) << (bits->bitPos & 7) >> (32 - m);
    return peekBitsNearEnd(bits, m);
}

inline void skipBits(BitBuffer* bits, uint64_t n) {
    if (bits->error || n > bitsLeft(bits)) {
        bits->error = 1;
        return;
    }
    bits->bitPos += n;
}

// The next n (1..16) bits; 0 with error set when fewer remain.
inline uint32_t readBits(BitBuffer* bits, unsigned n) {
    if (bits->error || n > bitsLeft(bits)) {
        bits->error = 1;
        return 0;
    }
    uint32_t value = peekBits(bits, n);
    bits->bitPos += n;
    return value;
}
// ORs the n (1..16) lowest bits of value in at bitPos; error set and nothing written when they do not fit.
inline void writeBits(BitBuffer* bits, uint32_t value, unsigned n) {
    if (bits->error || n > bitsLeft(bits)) {
        bits->error = 1;
        return;
    }
    uint64_t byte = bits->bitPos >> 3;
    if (n != 0 && n <= 16 && bits->size - byte >= 4) {
        // Away from the end of the region: the at most 23 bits from the byte that holds
        // bitPos lie in the next four bytes, ORed in at once.
        unsigned k = (unsigned)(bits->bitPos & 7);
        uint32_t w = (value & ((1u << n) - 1)) << (32 - k - n);
        uint8_t* d = bits->writeData + byte;
        d[0] |= (uint8_t)(w >> 24);
        d[1] |= (uint8_t)(w >> 16);
        d[2] |= (uint8_t)(w >> 8);
        d[3] |= (uint8_t)w;
    } else {
        orBitsAt(bits->writeData, bits->bitPos, value, n);
    }
    bits->bitPos += n;
}
// Many short writes into one BitBuffer: the bits gather in a 64-bit accumulator and are
// ORed into the region four bytes at a time. sinkBits checks and fails exactly as
// writeBits would at the same position; endBitSink ORs in the rest and brings the buffer
// up to date.
struct BitSink {
    uint64_t pending;      // bits not yet ORed in, from bit 63 down
    uint32_t pendingBits;  // below 32 between writes
    uint32_t error;        // sticky
    uint8_t* next;         // the byte where the pending bits start
    uint64_t bitPos;       // as bitPos of the buffer would be
    uint64_t endBit;       // size * 8
};

inline BitSink beginBitSink(const BitBuffer* bits) {
    // The bits of the first byte before bitPos stay as they are: pending holds zeros there.
    return BitSink{0, (uint32_t)(bits->bitPos & 7), bits->error, bits->writeData + (bits->bitPos >> 3),
                   bits->bitPos, bits->size * 8};
}

// ORs in the first 32 pending bits once there are that many.
inline void flushSinkWord(BitSink* sink) {
    if (sink->pendingBits >= 32) {
        // These 32 bits lie before bitPos, so inside the region.
        orBE32(sink->next, (uint32_t)(sink->pending >> 32));
        sink->next += 4;
        sink->pending <<= 32;
        sink->pendingBits -= 32;
    }
}

inline void sinkBits(BitSink* sink, uint32_t value, unsigned n) {
    if (sink->error || n > sink->endBit - sink->bitPos) {
        sink->error = 1;
        return;
    }
    sink->pending |= (uint64_t)(value & ((1u << n) - 1)) << (64 - sink->pendingBits - n);
    sink->pendingBits += n;
    sink->bitPos += n;
    flushSinkWord(sink);
}

// Whether n more bits fit in the region: a caller that has checked this for a run of
// writes may use sinkCodeWord for them.
inline bool sinkHasRoom(const BitSink* sink, uint64_t n) { return sink->endBit - sink->bitPos >= n; }

// The code word of huffmanCodeWord (code in the top bits, length in the low 16) into the
// sink, without the checks of sinkBits: the caller knows that it fits.
inline void sinkCodeWord(BitSink* sink, uint32_t word) {
    unsigned n = word & 0xFFFF;
    sink->pending |= (uint64_t)(word & 0xFFFF0000u) << (32 - sink->pendingBits);
    sink->pendingBits += n;
    sink->bitPos += n;
    flushSinkWord(sink);
}

// Taken by value: a sink whose address never leaves its function stays in registers.
void endBitSink(BitSink sink, BitBuffer* bits);

// Fills the region from bitPos to its end with a stored bit string: varint bit count, then bytes.
int copyRawBits(BitBuffer* bits, ByteCursor* cursor);
