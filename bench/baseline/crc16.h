// The bytewise CRC-16 as first written; the table is the shared one.
#pragma once
#include <cstdint>
#include "crn/crc16.h"

namespace baseline {
uint16_t crc16(const uint8_t* data, uint64_t count);
}  // namespace baseline
