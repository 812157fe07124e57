// Loads of unsigned integers from bytes in either order: containers are little-endian,
// CRN headers big-endian. Byte by byte, so any alignment is fine.
#pragma once
#include <cstdint>

inline uint32_t loadLE32(const uint8_t* bytes) {
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
           (uint32_t)bytes[3] << 24;
}

inline uint64_t loadLE48(const uint8_t* bytes) {
    return (uint64_t)loadLE32(bytes) | (uint64_t)bytes[4] << 32 | (uint64_t)bytes[5] << 40;
}

inline uint32_t loadBE16(const uint8_t* bytes) { return (uint32_t)bytes[0] << 8 | bytes[1]; }

inline uint32_t loadBE24(const uint8_t* bytes) {
    return (uint32_t)bytes[0] << 16 | (uint32_t)bytes[1] << 8 | bytes[2];
}

inline uint32_t loadBE32(const uint8_t* bytes) {
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}
