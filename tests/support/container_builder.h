// Building containers byte by byte for tests: frames of every kind, valid or not.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text);
// n bytes of a pseudo-random pattern that the seed picks.
Bytes patternBytes(size_t n, uint32_t seed);
void appendU32(Bytes& out, uint32_t value);
void appendAll(Bytes& out, const Bytes& more);

// The nine streams of one block, stream 0 first.
struct ContainerBlock {
    std::array<Bytes, 9> streams;
};
// A block whose only non-empty stream is stream 8: copied verbatim.
ContainerBlock rawBlock(const Bytes& bytes);

// One encoded frame; `bytes` may be anything, so invalid frames are frames too.
struct ContainerFrame {
    Bytes bytes;
};
ContainerFrame storedChunkFrame(const Bytes& chunk);
// Count, size table block by block, then the stream data stream-major.
ContainerFrame blockGroupFrame(const std::vector<ContainerBlock>& blocks);
ContainerFrame endMarkerFrame();
ContainerFrame bytesFrame(const Bytes& bytes);

// Signature, the frames, and an end marker unless `withEndMarker` is false.
Bytes buildContainer(const std::vector<ContainerFrame>& frames, bool withEndMarker = true);

// What the decoder should write for these frames: stored chunks and stream 8 of raw blocks.
Bytes expectedRawOutput(const std::vector<ContainerBlock>& blocks);
