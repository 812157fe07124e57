// Validation of an embedded CRN header into a CrnLayout.
#pragma once
#include <cstdint>
#include "crn/crn_layout.h"

// Header size from the first 21 bytes, or 0 when the first checks fail.
uint32_t crnHeaderSize(const uint8_t* bytes);
// 1 if the header at the start of bytes (size bytes available) is accepted.
int validateCrnHeader(CrnLayout* layout, const uint8_t* bytes, uint64_t size);
