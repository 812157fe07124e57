// Appending bytes, little-endian integers and varints to a GrowBuffer.
#include "bits/byte_writer.h"

#include <cstring>

int appendBytes(GrowBuffer* buffer, const void* bytes, uint64_t n) {
    // Handled apart because reserveTail returns null for an empty buffer that has no block yet,
    // which is no failure.
    if (n == 0) return !buffer->failed;
    uint8_t* tail = reserveTail(buffer, n);
    if (!tail) return 0;
    memcpy(tail, bytes, (size_t)n);
    // reserveTail leaves size alone, so the copied bytes count only from here.
    buffer->size += n;
    return 1;
}

int appendUIntLE(GrowBuffer* buffer, uint64_t value, unsigned n) {
    if (n > 8) {
        buffer->failed = 1;
        return 0;
    }
    uint8_t bytes[8];
    for (unsigned i = 0; i < n; i++) bytes[i] = (uint8_t)(value >> (8 * i));
    return appendBytes(buffer, bytes, n);
}

int appendVarint(GrowBuffer* buffer, uint32_t value) {
    uint8_t bytes[5];
    unsigned n = 0;
    while (value >= 0x80) {
        // Bit 7 marks that more bytes follow: 300 becomes 0xAC, 0x02, and 32 bits fill at most
        // five bytes.
        bytes[n++] = (uint8_t)(value | 0x80);
        value >>= 7;
    }
    bytes[n++] = (uint8_t)value;
    return appendBytes(buffer, bytes, n);
}
