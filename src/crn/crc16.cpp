// CRC-16 over a byte range: eight bytes per step with one table per byte position
// (the state meets only the first two of them), then one lookup per remaining byte; long
// ranges by carry-less products where the processor has them, chosen once.
#include "crn/crc16.h"

uint32_t crc16Update(uint32_t c, const uint8_t* data, uint64_t count) {
    const uint16_t(*t)[256] = crc16WordTables;
    for (; count >= 8; count -= 8, data += 8) {
        c = t[6][(c >> 8) ^ data[0]] ^ t[5][(c & 0xFF) ^ data[1]] ^ t[4][data[2]] ^ t[3][data[3]] ^
            t[2][data[4]] ^ t[1][data[5]] ^ t[0][data[6]] ^ crc16Table[data[7]];
    }
    for (uint64_t i = 0; i < count; i++)
        c = crc16Table[(c >> 8) ^ data[i]] ^ ((c << 8) & 0xFFFF);
    return c;
}

uint16_t crc16Plain(const uint8_t* data, uint64_t count) {
    return (uint16_t)(crc16Update(0xFFFF, data, count) ^ 0xFFFF);
}

uint16_t crc16(const uint8_t* data, uint64_t count) {
    static const Crc16Function best = carrylessCrc16() ? carrylessCrc16() : crc16Plain;
    return best(data, count);
}
