// Framing tracker: signature, frame counts, stored chunks and block groups, byte by byte
// where integers are read and in one step over chunk and stream data.
#include "container/frame_tracker.h"

#include "container/container_format.h"

// A byte-driven state machine that follows container framing and computes where each block group
// ends as soon as its size table is complete. Each item sets the state and its remaining bytes;
// finished signatures, chunk data and group data all lead back to a count, whose value picks the
// next item. All progress lives in the tracker, so input may be split anywhere between calls, once
// the tracker has been initialised.
enum : uint32_t {
    trackSignature,
    trackCount,
    trackChunkLength,
    trackChunkData,
    trackSizeTable,
    trackGroupData,
};

void initFrameTracker(FrameTracker* tracker) {
    *tracker = FrameTracker{};
    tracker->state = trackSignature;
    tracker->elementLeft = containerSignatureSize;
}

static void enter(FrameTracker* tracker, uint32_t state, uint64_t bytes) {
    tracker->state = state;
    tracker->elementLeft = bytes;
}

static void recordGroupEnd(FrameTracker* tracker, uint64_t end) {
    // A full list stops tracking for good rather than lose an end, so the caller has to drop
    // passed ends in time.
    if (tracker->groupEndCount == trackedGroupEndCapacity) {
        tracker->stopped = 1;
        return;
    }
    tracker->groupEnds[tracker->groupEndCount++] = end;
}

// A complete 32-bit integer of the current item.
static void takeWord(FrameTracker* tracker, uint32_t value) {
    switch (tracker->state) {
    case trackCount:
        if (value == endMarkerCount) enter(tracker, trackSignature, containerSignatureSize);
        else if (value == storedChunkCount) enter(tracker, trackChunkLength, 4);
        else if (value <= maxGroupBlocks) {
            // The whole table is one item: a reader may take it in one step.
            tracker->sizesLeft = 9 * value;
            tracker->groupBytes = 0;
            enter(tracker, trackSizeTable, 4ull * tracker->sizesLeft);
        } else {
            tracker->stopped = 1;
        }
        break;
    case trackChunkLength:
        if (value == 0 || value > maxStoredChunk) tracker->stopped = 1;
        else enter(tracker, trackChunkData, value);
        break;
    case trackSizeTable:
        tracker->groupBytes += value;
        if (--tracker->sizesLeft != 0) {
            // Further sizes follow; elementLeft counts down the rest of the table.
        } else if (tracker->groupBytes == 0) {
            tracker->stopped = 1;
        } else {
            // The position already counts the table's last byte, so at position 100 a total of 50
            // puts the end at 150.
            recordGroupEnd(tracker, tracker->position + tracker->groupBytes);
            enter(tracker, trackGroupData, tracker->groupBytes);
        }
        break;
    }
}

void trackFrames(FrameTracker* tracker, const uint8_t* bytes, uint64_t n) {
    while (n > 0 && !tracker->stopped) {
        uint32_t state = tracker->state;
        if (state == trackSignature || state == trackChunkData || state == trackGroupData) {
            uint64_t step = n < tracker->elementLeft ? n : tracker->elementLeft;
            tracker->position += step;
            tracker->elementLeft -= step;
            bytes += step;
            n -= step;
            if (tracker->elementLeft == 0) enter(tracker, trackCount, 4);
            continue;
        }
        // Integers are little-endian: bytes 10 02 00 00 (hex) give 0x210. A partial word waits for
        // the next call.
        tracker->word |= (uint32_t)*bytes++ << (8 * tracker->wordBytes);
        tracker->position++;
        // This must precede takeWord, which sets elementLeft anew for the next item.
        tracker->elementLeft--;
        n--;
        if (++tracker->wordBytes == 4) {
            uint32_t value = tracker->word;
            tracker->word = 0;
            tracker->wordBytes = 0;
            takeWord(tracker, value);
        }
    }
}

void dropGroupEndsUpTo(FrameTracker* tracker, uint64_t offset) {
    uint32_t kept = 0;
    // Compacts in place, keeping the order: with offset 100, ends 100 and 250 leave just 250.
    for (uint32_t i = 0; i < tracker->groupEndCount; i++)
        if (tracker->groupEnds[i] > offset) tracker->groupEnds[kept++] = tracker->groupEnds[i];
    tracker->groupEndCount = kept;
}
