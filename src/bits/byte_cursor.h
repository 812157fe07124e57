// Bounded reader over one model stream, and the nine streams of one block.
// The first failed read sets a sticky flag; later reads yield null or 0.
// The readers run once per block and palette entry, so they live here to be inlined.
#pragma once
#include <cstdint>

struct ByteCursor {
    const uint8_t* data;  // not owned
    uint64_t size;
    uint64_t pos;         // 0..size
    uint32_t error;       // sticky
};

enum { streamsPerBlock = 9 };

struct StreamSet {
    ByteCursor streams[streamsPerBlock];
};

// What an empty take returns, so that a successful take is never null.
extern const uint8_t zeroArea[16];

// The next n bytes, zeroArea for n == 0, or null (error set, pos unchanged).
inline const uint8_t* takeBytes(ByteCursor* cursor, uint64_t n) {
    if (cursor->error || cursor->size - cursor->pos < n) {
        cursor->error = 1;
        return nullptr;
    }
    if (n == 0) return zeroArea;
    const uint8_t* bytes = cursor->data + cursor->pos;
    cursor->pos += n;
    return bytes;
}

// Little-endian value of the next n (0..8) bytes; 0 on failure.
inline uint64_t readUIntLE(ByteCursor* cursor, unsigned n) {
    if (cursor->error || n > 8 || cursor->size - cursor->pos < n) {
        cursor->error = 1;
        return 0;
    }
    const uint8_t* bytes = cursor->data + cursor->pos;
    uint64_t value = 0;
    for (unsigned i = 0; i < n; i++) value |= (uint64_t)bytes[i] << (8 * i);
    cursor->pos += n;
    return value;
}

// 1 to 5 bytes, 7 bits each, least significant first; the fifth byte must be at most 15.
inline uint32_t readVarint(ByteCursor* cursor) {
    if (cursor->error) return 0;
    uint32_t value = 0;
    for (unsigned i = 0; i < 5; i++) {
        if (cursor->pos == cursor->size) {
            cursor->error = 1;
            return 0;
        }
        uint32_t byte = cursor->data[cursor->pos++];
        if (i == 4) {
            if (byte > 15) {
                cursor->error = 1;
                return 0;
            }
            return value | byte << 28;
        }
        value |= (byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) break;
    }
    return value;
}

// True when the stream was read to its last byte without error.
inline bool fullyConsumed(const ByteCursor* cursor) {
    return !cursor->error && cursor->pos == cursor->size;
}
