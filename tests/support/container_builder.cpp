// Container bytes for tests, laid out exactly as the decoder reads them.
#include "support/container_builder.h"

#include "container/container_format.h"

// Builds test containers from the bottom up: bytes become blocks, blocks or chunks become frames,
// and frames are joined behind the signature. Nothing here validates its input, so a test can also
// assemble malformed containers.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes patternBytes(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        // Takes bits 23 to 30, because the low bits of this kind of generator repeat after short
        // periods.
        b[i] = (uint8_t)(x >> 23);
    }
    return b;
}

void appendU32(Bytes& out, uint32_t value) {
    // Lowest byte first: 0x12345678 is appended as 78 56 34 12.
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(value >> (8 * i)));
}

void appendAll(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

ContainerBlock rawBlock(const Bytes& bytes) {
    ContainerBlock block;
    block.streams[8] = bytes;
    return block;
}

ContainerFrame storedChunkFrame(const Bytes& chunk) {
    ContainerFrame frame;
    appendU32(frame.bytes, storedChunkCount);
    appendU32(frame.bytes, (uint32_t)chunk.size());
    appendAll(frame.bytes, chunk);
    return frame;
}

ContainerFrame blockGroupFrame(const std::vector<ContainerBlock>& blocks) {
    ContainerFrame frame;
    appendU32(frame.bytes, (uint32_t)blocks.size());
    // All sizes come before any data, nine per block, or 36 bytes.
    for (const ContainerBlock& block : blocks)
        for (const Bytes& stream : block.streams) appendU32(frame.bytes, (uint32_t)stream.size());
    // The data is ordered by stream, not by block: stream 0 of every block, then stream 1 of every
    // block, up to stream 8.
    for (size_t k = 0; k < 9; k++)
        for (const ContainerBlock& block : blocks) appendAll(frame.bytes, block.streams[k]);
    return frame;
}

ContainerFrame endMarkerFrame() {
    ContainerFrame frame;
    appendU32(frame.bytes, endMarkerCount);
    return frame;
}

ContainerFrame bytesFrame(const Bytes& bytes) { return ContainerFrame{bytes}; }

Bytes buildContainer(const std::vector<ContainerFrame>& frames, bool withEndMarker) {
    Bytes out(containerSignature, containerSignature + containerSignatureSize);
    for (const ContainerFrame& frame : frames) appendAll(out, frame.bytes);
    if (withEndMarker) appendAll(out, endMarkerFrame().bytes);
    return out;
}

// Counts stream 8 alone, so it suits blocks made by rawBlock.
Bytes expectedRawOutput(const std::vector<ContainerBlock>& blocks) {
    Bytes out;
    for (const ContainerBlock& block : blocks) appendAll(out, block.streams[8]);
    return out;
}
