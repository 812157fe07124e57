// Rebuilds one CRN file byte for byte from the nine model streams of a CRN block.
#pragma once
#include "bits/byte_cursor.h"
#include "bits/grow_buffer.h"
#include "crn/crn_layout.h"

namespace baseline {

// output must be empty. On success its size is layout->fileSize; on failure it stays 0.
int decodeBlock(const CrnLayout* layout, StreamSet* streams, GrowBuffer* output);

}  // namespace baseline
