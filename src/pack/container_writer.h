// Writing a container stream: signature, stored chunks, block groups, end marker.
// The first short write is sticky; every later write fails at once.
#pragma once
#include <cstdint>
#include <cstdio>
#include "bits/byte_cursor.h"

struct ContainerWriter {
    FILE* file;             // not owned
    uint64_t bytesWritten;
    uint32_t failed;        // sticky
};

// The nine streams of one block as they go into a group.
struct GroupBlock {
    const uint8_t* data[streamsPerBlock];
    uint64_t size[streamsPerBlock];
};

int writeContainerBytes(ContainerWriter* writer, const void* bytes, uint64_t n);
int writeContainerSignature(ContainerWriter* writer);
// Any number of bytes, as stored chunks of at most maxStoredChunk bytes each.
int writeStoredChunks(ContainerWriter* writer, const uint8_t* bytes, uint64_t n);
// 1 to maxGroupBlocks blocks: size table block-major, then the data stream-major.
int writeBlockGroup(ContainerWriter* writer, const GroupBlock* blocks, uint32_t count);
int writeEndMarker(ContainerWriter* writer);
// A raw block: its bytes are stream 8.
GroupBlock rawGroupBlock(const uint8_t* bytes, uint64_t n);
