// CRC-16 that guards CRN headers and data: polynomial 0x1021, MSB first,
// initial value and final XOR 0xFFFF (check value of "123456789": 0xD64E).
#pragma once
#include <cstdint>

// The byte table, and rows for eight bytes at a time: row k is the effect of a byte
// followed by k + 1 zero bytes. Built by the compiler, so any thread may read them at once.
struct Crc16Tables {
    uint16_t bytes[256];
    uint16_t words[7][256];
};

constexpr Crc16Tables buildCrc16Tables() {
    Crc16Tables tables = {};
    for (uint32_t v = 0; v < 256; v++) {
        uint32_t c = v << 8;
        for (int bit = 0; bit < 8; bit++) c = (c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1);
        tables.bytes[v] = (uint16_t)(c & 0xFFFF);
    }
    const uint16_t* previous = tables.bytes;
    for (int k = 0; k < 7; k++) {
        for (uint32_t v = 0; v < 256; v++) {
            uint32_t c = previous[v];
            tables.words[k][v] = (uint16_t)(tables.bytes[c >> 8] ^ ((c << 8) & 0xFFFF));
        }
        previous = tables.words[k];
    }
    return tables;
}

inline constexpr Crc16Tables crc16Tables = buildCrc16Tables();
inline constexpr const uint16_t (&crc16Table)[256] = crc16Tables.bytes;
inline constexpr const uint16_t (&crc16WordTables)[7][256] = crc16Tables.words;

uint16_t crc16(const uint8_t* data, uint64_t count);

// The CRC register after count more bytes from the register c, before the final XOR.
uint32_t crc16Update(uint32_t c, const uint8_t* data, uint64_t count);
// crc16 through the tables alone: what the faster forms are checked against.
uint16_t crc16Plain(const uint8_t* data, uint64_t count);

// x^n modulo the CRC polynomial, the constants of folding by carry-less products.
constexpr uint64_t crc16PowerOfX(unsigned n) {
    uint32_t r = 1;
    for (unsigned i = 0; i < n; i++) {
        r <<= 1;
        if (r & 0x10000) r ^= 0x11021;
    }
    return r;
}

typedef uint16_t (*Crc16Function)(const uint8_t* data, uint64_t count);
// crc16 by carry-less products of 64-byte runs, or null when the processor lacks them.
Crc16Function carrylessCrc16();
