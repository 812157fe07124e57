// Byte layout of a container stream: signature, then frames up to an end marker.
// All integers are unsigned 32-bit little-endian.
#pragma once
#include <cstdint>

extern const uint8_t containerSignature[8];   // "QVTX" 0D 0A 1A 01

enum : uint32_t {
    containerSignatureSize = 8,
    endMarkerCount = 0xFFFFFFFFu,
    storedChunkCount = 0,
    maxStoredChunk = 1048576,
    maxGroupBlocks = 8192,
    ioPieceSize = 1048576,
};
