// The container's byte layout, written in pieces of at most ioPieceSize bytes.
#include "pack/container_writer.h"

#include <cstdlib>
#include <cstring>

#include "container/container_format.h"

namespace {
// Lays out signature, stored chunks, block groups and end marker as bytes, with 32-bit numbers in
// little-endian order on any host. Everything passes through writeContainerBytes, which counts
// bytes and sets the failed flag. Because that flag stops later writes, callers may issue several
// in a row and look at the result once. The order of the calls is left to the caller.
void storeUInt32LE(uint8_t* to, uint32_t value) {
    for (int i = 0; i < 4; i++) to[i] = (uint8_t)(value >> (8 * i));
}

int writeUInt32(ContainerWriter* writer, uint32_t value) {
    uint8_t bytes[4];
    storeUInt32LE(bytes, value);
    return writeContainerBytes(writer, bytes, 4);
}
}  // namespace

int writeContainerBytes(ContainerWriter* writer, const void* bytes, uint64_t n) {
    const uint8_t* p = (const uint8_t*)bytes;
    while (n > 0 && !writer->failed) {
        size_t piece = n < ioPieceSize ? (size_t)n : (size_t)ioPieceSize;
        size_t written = fwrite(p, 1, piece, writer->file);
        // Bytes of a short write are counted too, so bytesWritten matches what fwrite reported.
        writer->bytesWritten += written;
        if (written != piece) writer->failed = 1;
        p += written;
        n -= written;
    }
    return !writer->failed;
}

int writeContainerSignature(ContainerWriter* writer) {
    return writeContainerBytes(writer, containerSignature, containerSignatureSize);
}

int writeStoredChunks(ContainerWriter* writer, const uint8_t* bytes, uint64_t n) {
    while (n > 0 && !writer->failed) {
        uint32_t piece = n < maxStoredChunk ? (uint32_t)n : (uint32_t)maxStoredChunk;
        // The three results can be ignored: after a failure the next calls write nothing and the
        // loop ends.
        writeUInt32(writer, storedChunkCount);
        writeUInt32(writer, piece);
        writeContainerBytes(writer, bytes, piece);
        bytes += piece;
        n -= piece;
    }
    return !writer->failed;
}

int writeBlockGroup(ContainerWriter* writer, const GroupBlock* blocks, uint32_t count) {
    // A bad count, a failed allocation or a size over 32 bits is found before the group's first
    // byte is written, but still marks the writer as failed.
    if (count == 0 || count > maxGroupBlocks) {
        writer->failed = 1;
        return 0;
    }
    uint64_t tableSize = (uint64_t)count * streamsPerBlock * 4;
    uint8_t* table = (uint8_t*)malloc((size_t)tableSize);
    if (!table) {
        writer->failed = 1;
        return 0;
    }
    for (uint32_t b = 0; b < count; b++)
        for (int s = 0; s < streamsPerBlock; s++) {
            uint64_t size = blocks[b].size[s];
            if (size > 0xFFFFFFFFu) {
                free(table);
                writer->failed = 1;
                return 0;
            }
            storeUInt32LE(table + ((uint64_t)b * streamsPerBlock + s) * 4, (uint32_t)size);
        }
    writeUInt32(writer, count);
    writeContainerBytes(writer, table, tableSize);
    free(table);
    // Stream by stream across all blocks, which lets listGroup pass streams 0 to 7 in one skip.
    for (int s = 0; s < streamsPerBlock; s++)
        for (uint32_t b = 0; b < count; b++)
            writeContainerBytes(writer, blocks[b].data[s], blocks[b].size[s]);
    return !writer->failed;
}

int writeEndMarker(ContainerWriter* writer) {
    return writeUInt32(writer, endMarkerCount);
}

GroupBlock rawGroupBlock(const uint8_t* bytes, uint64_t n) {
    GroupBlock block;
    memset(&block, 0, sizeof block);
    // Only the pointer is kept, so the bytes must live until the group is written. The other
    // streams stay null with size 0 and are not touched when writing.
    block.data[streamsPerBlock - 1] = bytes;
    block.size[streamsPerBlock - 1] = n;
    return block;
}
