// Follows the framing of container bytes as they stream past, to know where each block
// group ends before the frame loop gets there. It checks only what it needs to find the
// ends; at anything it cannot follow it stops, and the frame loop judges those bytes.
#pragma once
#include <cstdint>

enum : uint32_t { trackedGroupEndCapacity = 4 };

struct FrameTracker {
    uint64_t position;       // bytes seen
    uint64_t elementLeft;    // bytes left of the current item
    uint32_t state;
    uint32_t word;           // the integer being assembled
    uint32_t wordBytes;
    uint32_t sizesLeft;      // size-table entries still to come
    uint64_t groupBytes;     // their total so far
    // Offsets just past the block groups whose size tables have been seen, oldest first.
    uint64_t groupEnds[trackedGroupEndCapacity];
    uint32_t groupEndCount;
    int stopped;
};

void initFrameTracker(FrameTracker* tracker);
// Takes the next n bytes of the stream.
void trackFrames(FrameTracker* tracker, const uint8_t* bytes, uint64_t n);
// Forgets the group ends at or before offset.
void dropGroupEndsUpTo(FrameTracker* tracker, uint64_t offset);
