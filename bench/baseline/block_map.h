// DXT1: the color endpoints of every block from the reuse codes in the chunk bytes and
// the endpoint literals of the blocks that cannot take them from an earlier block.
#pragma once
#include <cstdint>
#include "bits/byte_cursor.h"
#include "crn/crn_layout.h"

namespace baseline {

// endpoints receives 4 * totalBlocks bytes. 1 only if every entry was written and
// literals had no error.
int codeBlockMap(const CrnLayout* layout, ByteCursor* chunkBytes, ByteCursor* literals,
                 uint8_t* endpoints);

}  // namespace baseline
