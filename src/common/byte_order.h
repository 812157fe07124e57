// Loads of unsigned integers from bytes in either order: containers are little-endian,
// CRN headers big-endian. Byte by byte, or through memcpy, so any alignment is fine.
#pragma once
#include <cstdint>
#include <cstring>

inline uint32_t loadLE32(const uint8_t* bytes) {
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
           (uint32_t)bytes[3] << 24;
}

// A little-endian word as one load, where compilers do not merge the byte loads of the forms
// above into one: a 16-bit field shifted into a wider value, eight bytes at once.
template <class Word>
inline Word loadLittleWord(const uint8_t* bytes) {
    Word word;
    memcpy(&word, bytes, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    Word swapped = 0;
    for (unsigned i = 0; i < sizeof word; i++) swapped = (Word)(swapped << 8 | (word >> (8 * i) & 0xFF));
    word = swapped;
#endif
    return word;
}

inline uint32_t loadLE16(const uint8_t* bytes) { return loadLittleWord<uint16_t>(bytes); }
inline uint64_t loadLE64(const uint8_t* bytes) { return loadLittleWord<uint64_t>(bytes); }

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

inline uint64_t loadBE64(const uint8_t* bytes) {
    uint64_t word;
    memcpy(&word, bytes, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return word;
#else
    return __builtin_bswap64(word);
#endif
}

inline void storeBE64(uint8_t* bytes, uint64_t value) {
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__
    value = __builtin_bswap64(value);
#endif
    memcpy(bytes, &value, 8);
}

// ORs value into four bytes, most significant first, as one word.
inline void orBE32(uint8_t* bytes, uint32_t value) {
    uint32_t word;
    memcpy(&word, bytes, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word |= value;
#else
    word |= __builtin_bswap32(value);
#endif
    memcpy(bytes, &word, 4);
}
