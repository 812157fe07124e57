// Most-significant-bit-first reader and writer over one fixed byte region.
// Writes OR into bytes that must be zero; the region never grows.
#pragma once
#include <cstdint>
#include "bits/byte_cursor.h"

namespace baseline {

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

// The next m (1..16) bits; bits past the end read as 0; never fails, consumes nothing.
uint32_t peekBits(const BitBuffer* bits, unsigned m);
void skipBits(BitBuffer* bits, uint64_t n);
// The next n (1..16) bits; 0 with error set when fewer remain.
uint32_t readBits(BitBuffer* bits, unsigned n);
// ORs the n (1..16) lowest bits of value in at bitPos; error set and nothing written when they do not fit.
void writeBits(BitBuffer* bits, uint32_t value, unsigned n);
// Fills the region from bitPos to its end with a stored bit string: varint bit count, then bytes.
int copyRawBits(BitBuffer* bits, ByteCursor* cursor);

}  // namespace baseline
