// CRC-16 that guards CRN headers and data: polynomial 0x1021, MSB first,
// initial value and final XOR 0xFFFF (check value of "123456789": 0xD64E).
#pragma once
#include <cstdint>

extern uint16_t crc16Table[256];   // filled by initStaticTables
// Rows for eight bytes at a time, built from crc16Table by initStaticTables.
extern uint16_t crc16WordTables[7][256];
void initCrc16WordTables();

uint16_t crc16(const uint8_t* data, uint64_t count);
