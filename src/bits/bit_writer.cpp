// Growable most-significant-bit-first bit writer: appends fields of up to 32 bits,
// extending the byte buffer with zero bytes as the bit count grows.
#include "bits/bit_writer.h"
#include <cstring>
#include "bits/bit_buffer.h"

void putBits(BitWriter* writer, uint32_t value, unsigned n) {
    if (n == 0 || writer->bytes.failed) return;
    uint64_t newSize = (writer->bitCount + n + 7) >> 3;
    uint64_t grow = newSize - writer->bytes.size;
    if (grow != 0) {
        uint8_t* tail = reserveTail(&writer->bytes, grow);
        if (!tail) return;
        memset(tail, 0, grow);
        writer->bytes.size = newSize;
    }
    orBitsAt(writer->bytes.data, writer->bitCount, value, n);
    writer->bitCount += n;
}

void alignToByte(BitWriter* writer) {
    // The partial last byte is already stored with zero padding.
    if (!writer->bytes.failed) writer->bitCount = writer->bytes.size * 8;
}
