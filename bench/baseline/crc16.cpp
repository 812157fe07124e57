// CRC-16 over a byte range, one table lookup per byte.
#include "crc16.h"

namespace baseline {

uint16_t crc16(const uint8_t* data, uint64_t count) {
    uint32_t c = 0xFFFF;
    for (uint64_t i = 0; i < count; i++)
        c = crc16Table[(c >> 8) ^ data[i]] ^ ((c << 8) & 0xFFFF);
    return (uint16_t)(c ^ 0xFFFF);
}

}  // namespace baseline
