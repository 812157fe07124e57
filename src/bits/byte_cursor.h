// Bounded reader over one model stream, and the nine streams of one block.
// The first failed read sets a sticky flag; later reads yield null or 0.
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
const uint8_t* takeBytes(ByteCursor* cursor, uint64_t n);
// Little-endian value of the next n (0..8) bytes; 0 on failure.
uint64_t readUIntLE(ByteCursor* cursor, unsigned n);
// 1 to 5 bytes, 7 bits each, least significant first; the fifth byte must be at most 15.
uint32_t readVarint(ByteCursor* cursor);

// True when the stream was read to its last byte without error.
inline bool fullyConsumed(const ByteCursor* cursor) {
    return !cursor->error && cursor->pos == cursor->size;
}
