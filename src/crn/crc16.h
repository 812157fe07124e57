// CRC-16 that guards CRN headers and data: polynomial 0x1021, MSB first,
// initial value and final XOR 0xFFFF (check value of "123456789": 0xD64E).
#pragma once
#include <cstdint>

extern uint16_t crc16Table[256];   // filled by initStaticTables

uint16_t crc16(const uint8_t* data, uint64_t count);
