// DXT1: the color endpoints of every block from the reuse codes in the chunk bytes and
// the endpoint literals of the blocks that cannot take them from an earlier block.
#pragma once
#include <cstdint>
#include "bits/byte_cursor.h"
#include "crn/crn_layout.h"

// endpoints receives 4 * totalBlocks bytes. 1 only if every entry was written and
// literals had no error.
int codeBlockMap(const CrnLayout* layout, ByteCursor* chunkBytes, ByteCursor* literals,
                 uint8_t* endpoints);

// The walk of codeBlockMap without restoring any endpoints: how many literals it reads.
// 1 with their number when codeBlockMap would succeed on enough literals; 0 where it fails
// on the chunk bytes (or the layout), with the literals it reads before that point. The
// literals themselves are not read.
int countEndpointLiterals(const CrnLayout* layout, ByteCursor* chunkBytes, uint64_t* literals);
