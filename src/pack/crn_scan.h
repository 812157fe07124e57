// Finding embedded CRN files in arbitrary bytes.
#pragma once
#include <cstdint>
#include "crn/crn_layout.h"

// The first CRN file that starts at or after `from`: a signature whose header validates
// and whose file size fits in the bytes that follow. 1 with *start and *layout set, or 0.
// The static tables must be built (the header check uses the CRC-16).
int findCrnFile(const uint8_t* bytes, uint64_t size, uint64_t from, uint64_t* start,
                CrnLayout* layout);
