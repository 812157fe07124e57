// The names of decode failures.
#include "rebuild/decode_failure.h"

#include <cstdio>

// Turns a failure record into one line of text and keeps the first cause noted in a record. The
// formatter puts the place, when a frame is known, before the cause phrase, and the stream number,
// when known, after it. The phrases are string literals, so callers must not free them.
const char* decodeCauseText(DecodeCause cause) {
    switch (cause) {
    case decodeCauseNone: return "no failure";
    case decodeCauseNotContainer: return "not a container";
    case decodeCauseInputEnds: return "input ends early";
    case decodeCauseReadError: return "read error";
    case decodeCauseWriteError: return "write error";
    case decodeCauseFrameCount: return "bad frame count";
    case decodeCauseChunkLength: return "bad stored chunk length";
    case decodeCauseGroupOverLimit: return "group does not fit the memory limit";
    case decodeCauseEmptyGroup: return "group holds no stream bytes";
    case decodeCauseBlockKind: return "block is neither raw nor CRN";
    case decodeCauseCrnHeader: return "CRN header invalid";
    case decodeCauseCrnTooLarge: return "CRN file too large";
    case decodeCauseCrnOverRoom: return "CRN file does not fit the group's room";
    case decodeCauseCrnStreams: return "CRN streams malformed";
    case decodeCauseCrnDataCrc: return "CRN data CRC does not match";
    case decodeCauseOutOfMemory: return "out of memory";
    case decodeCauseNoThreads: return "threads could not be started";
    case decodeCauseCount: break;
    }
    // Reached for decodeCauseCount and for values outside the enumeration, so the result is never
    // null.
    return "unknown failure";
}

// Null for decodeFrameNone or an unknown value, which makes the formatter leave out the place,
// offset and block included.
static const char* frameText(DecodeFrame frame) {
    switch (frame) {
    case decodeFrameContainer: return "container";
    case decodeFrameCount: return "frame";
    case decodeFrameStoredChunk: return "stored chunk";
    case decodeFrameGroup: return "group";
    case decodeFrameNone: break;
    }
    return nullptr;
}

int formatDecodeFailure(const DecodeFailure* failure, char* text, size_t size) {
    const char* frame = frameText(failure->frame);
    const char* cause = decodeCauseText(failure->cause);
    // The longest place, a stored chunk with a 20-digit offset and a 10-digit block, takes 63
    // characters and the terminating zero.
    char where[80] = "";
    if (frame && failure->block != decodeNoBlock)
        snprintf(where, sizeof where, "%s at offset %llu, block %u: ", frame,
                 (unsigned long long)failure->offset, (unsigned)failure->block);
    else if (frame)
        snprintf(where, sizeof where, "%s at offset %llu: ", frame,
                 (unsigned long long)failure->offset);
    // Stream 2 of block 3 gives "group at offset 8, block 3: CRN streams malformed (stream 2)".
    if (failure->stream != decodeNoStream)
        return snprintf(text, size, "%s%s (stream %u)", where, cause, (unsigned)failure->stream);
    return snprintf(text, size, "%s%s", where, cause);
}

// The record must start with decodeCauseNone, or nothing is noted; frame, block and offset stay as
// they were.
void noteBlockFailure(DecodeFailure* failure, DecodeCause cause, uint8_t stream) {
    if (failure->cause != decodeCauseNone) return;
    failure->cause = cause;
    failure->stream = stream;
}
