// Why and where a decode failed: the first failure of a run, recorded by the rebuild,
// admission and the frame loop, so that callers can name it or map it to their results.
#pragma once
#include <cstddef>
#include <cstdint>

enum DecodeCause : uint8_t {
    decodeCauseNone = 0,
    decodeCauseNotContainer,     // the signature is missing or wrong
    decodeCauseInputEnds,        // the input ends inside a frame or without an end marker
    decodeCauseReadError,
    decodeCauseWriteError,
    decodeCauseFrameCount,       // a count that is no end marker, stored chunk or group
    decodeCauseChunkLength,      // a stored chunk length of 0 or above 1 MiB
    decodeCauseGroupOverLimit,   // the block records or the size table exceed the budget
    decodeCauseEmptyGroup,       // every stream size of a group is 0
    decodeCauseBlockKind,        // a block that is neither raw nor CRN
    decodeCauseCrnHeader,        // the CRN header is rejected
    decodeCauseCrnTooLarge,      // the CRN file size is above the largest accepted
    decodeCauseCrnOverRoom,      // the CRN file's charge exceeds the group's room left
    decodeCauseCrnStreams,       // the model streams do not rebuild the file
    decodeCauseCrnDataCrc,       // the rebuilt file's data CRC does not match
    decodeCauseOutOfMemory,
    decodeCauseNoThreads,        // for callers that need threads; a group's rebuild does
                                 // not: the threads that start do all its work
    decodeCauseCount
};

// The frame a failure belongs to.
enum DecodeFrame : uint8_t {
    decodeFrameNone = 0,         // before any input was read
    decodeFrameContainer,        // a container's signature
    decodeFrameCount,            // a frame count not yet known to be a frame
    decodeFrameStoredChunk,
    decodeFrameGroup,
};

enum : uint32_t { decodeNoBlock = 0xFFFFFFFFu };
enum : uint8_t { decodeNoStream = 0xFF };

struct DecodeFailure {
    DecodeCause cause;   // decodeCauseNone while nothing failed
    DecodeFrame frame;
    uint8_t stream;      // the malformed model stream of a CRN block, or decodeNoStream
    uint32_t block;      // index within the group, or decodeNoBlock
    uint64_t offset;     // of the frame in the input, counted across concatenated containers
};

// A record of no failure yet.
inline DecodeFailure noDecodeFailure() {
    return DecodeFailure{decodeCauseNone, decodeFrameNone, decodeNoStream, decodeNoBlock, 0};
}

// A lower-case phrase, such as "CRN data CRC does not match".
const char* decodeCauseText(DecodeCause cause);
// "group at offset 8, block 3: CRN data CRC does not match", cut to fit size bytes with
// its terminating zero; returns the length of the whole text, as snprintf does.
int formatDecodeFailure(const DecodeFailure* failure, char* text, size_t size);
// Records cause (and stream) in a block's failure unless one is recorded already.
void noteBlockFailure(DecodeFailure* failure, DecodeCause cause, uint8_t stream);
