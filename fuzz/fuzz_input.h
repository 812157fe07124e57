// Input formats the fuzz targets share with their seed writer, so seeds start where the
// targets look.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bits/byte_cursor.h"
#include "crn/crc16.h"

// Block target: streams 0..7 sizes as eight 32-bit little-endian values, then the stream
// bytes in order, stream 8 taking whatever is left. Sizes past the end are cut short.
enum { blockInputPrefix = 8 * 4 };

struct SplitStreams {
    const uint8_t* data[streamsPerBlock];
    uint64_t size[streamsPerBlock];
};

inline SplitStreams splitBlockInput(const uint8_t* bytes, size_t n) {
    SplitStreams split = {};
    size_t pos = n < (size_t)blockInputPrefix ? n : (size_t)blockInputPrefix;
    for (int k = 0; k < streamsPerBlock; k++) {
        uint64_t want = n - pos;
        if (k < streamsPerBlock - 1 && n >= blockInputPrefix) {
            const uint8_t* p = bytes + 4 * k;
            uint64_t stated = (uint64_t)p[0] | (uint64_t)p[1] << 8 | (uint64_t)p[2] << 16 |
                              (uint64_t)p[3] << 24;
            if (stated < want) want = stated;
        } else if (k < streamsPerBlock - 1) {
            want = 0;
        }
        split.data[k] = bytes + pos;
        split.size[k] = want;
        pos += want;
    }
    return split;
}

// Decoder target: byte 0 picks the thread count and memory limit, the rest is the input.
inline uint32_t decoderThreads(uint8_t setting) { return 1 + (setting & 3); }
inline uint64_t decoderMemoryLimit(uint8_t setting) {
    static const uint64_t mebibytes[4] = {16, 24, 32, 64};
    return mebibytes[(setting >> 2) & 3] << 20;
}

// Stores the header CRC of the CRN header at the start of `file` (n bytes), when the
// header fits, so that mutations reach past the first check. 1 if it was stored.
inline int fixCrnHeaderCrc(uint8_t* file, size_t n) {
    if (n < 6) return 0;
    uint32_t headerSize = (uint32_t)file[2] << 8 | file[3];
    if (headerSize < 6 || headerSize > n) return 0;
    uint16_t crc = crc16(file + 6, headerSize - 6);
    file[4] = (uint8_t)(crc >> 8);
    file[5] = (uint8_t)crc;
    return 1;
}

// Stores the data CRC (bytes 10 and 11) over the bytes after the header, when the whole
// file of the header's stated size is present.
inline int fixCrnDataCrc(uint8_t* file, size_t n) {
    if (n < 12) return 0;
    uint32_t headerSize = (uint32_t)file[2] << 8 | file[3];
    uint32_t fileSize = (uint32_t)file[6] << 24 | (uint32_t)file[7] << 16 |
                        (uint32_t)file[8] << 8 | file[9];
    if (headerSize < 12 || fileSize < headerSize || fileSize > n) return 0;
    uint16_t crc = crc16(file + headerSize, fileSize - headerSize);
    file[10] = (uint8_t)(crc >> 8);
    file[11] = (uint8_t)crc;
    return 1;
}
