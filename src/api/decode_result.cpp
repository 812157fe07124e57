// The public results: each cause of a failed decode mapped to one, and their texts.
#include "api/decode_result.h"

// Several detailed causes collapse into one public result, so a host learns the kind of failure
// but not the exact check. With no default label, a compiler that warns about unhandled
// enumerators can point at a cause missing here. The causes that break out of the switch, and a
// value outside the enum, end as QVTX_ERROR_RESOURCES.
qvtx_result resultOfCause(DecodeCause cause) {
    switch (cause) {
    case decodeCauseNone: return QVTX_OK;
    case decodeCauseReadError: return QVTX_ERROR_READ;
    case decodeCauseWriteError: return QVTX_ERROR_WRITE;
    case decodeCauseNotContainer:
    case decodeCauseInputEnds:
    case decodeCauseFrameCount:
    case decodeCauseChunkLength:
    case decodeCauseEmptyGroup:
    case decodeCauseBlockKind: return QVTX_ERROR_FORMAT;
    case decodeCauseGroupOverLimit:
    case decodeCauseCrnOverRoom: return QVTX_ERROR_MEMORY_LIMIT;
    // decodeCauseCrnTooLarge counts as a bad block, unlike decodeCauseCrnOverRoom above, which is
    // reported as the memory limit.
    case decodeCauseCrnHeader:
    case decodeCauseCrnTooLarge:
    case decodeCauseCrnStreams:
    case decodeCauseCrnDataCrc: return QVTX_ERROR_CRN;
    case decodeCauseOutOfMemory:
    case decodeCauseNoThreads:
    case decodeCauseCount: break;
    }
    return QVTX_ERROR_RESOURCES;
}

// The texts are string literals, so the caller must not free them. A number outside the enum gets
// a text too, never null.
const char* qvtx_result_text(qvtx_result result) {
    switch (result) {
    case QVTX_OK: return "success";
    case QVTX_ERROR_USAGE: return "an option is out of range";
    case QVTX_ERROR_READ: return "the input could not be read";
    case QVTX_ERROR_WRITE: return "the output could not be written";
    case QVTX_ERROR_FORMAT: return "the input is not a valid container";
    case QVTX_ERROR_MEMORY_LIMIT: return "a block group does not fit the memory limit";
    case QVTX_ERROR_CRN: return "a CRN block cannot be rebuilt";
    case QVTX_ERROR_RESOURCES: return "memory or threads could not be had";
    }
    return "unknown result";
}
