// One block of the block group being decoded.
#pragma once
#include <cstdint>
#include "bits/byte_cursor.h"
#include "bits/grow_buffer.h"
#include "crn/crn_layout.h"
#include "rebuild/decode_failure.h"

struct BlockJob {
    CrnLayout layout;     // filled by admission; zero for a raw block
    GrowBuffer output;    // the rebuilt CRN file
    StreamSet streams;    // point into the group buffer
    uint32_t rebuild;     // 1 for an admitted CRN block
    DecodeFailure failure;  // cause and stream, set by admission or the rebuild when it fails
};
