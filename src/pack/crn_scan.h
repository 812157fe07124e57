// Finding embedded CRN files in arbitrary bytes.
#pragma once
#include <cstdint>
#include "crn/crn_layout.h"

// Bytes from a header's start that settle whether it is accepted: a header size is 16 bits.
enum : uint32_t { crnHeaderLookahead = 65536 };

// The offset of the first 'H' in [from, to), or `to`: where a CRN file could start.
uint64_t nextCrnSignature(const uint8_t* bytes, uint64_t from, uint64_t to);
// 1 with *layout set when a header that the decoder accepts starts at `bytes`, with a file
// size within the decoder's limit; `available` bytes are there (at least crnMinHeaderSize,
// and at least crnHeaderLookahead unless the input ends sooner). The file may reach past them.
// The static tables must be built (the header check uses the CRC-16).
int crnHeaderAt(const uint8_t* bytes, uint64_t available, CrnLayout* layout);
// The first CRN file that starts at or after `from`: a signature whose header validates
// and whose file size fits in the bytes that follow. 1 with *start and *layout set, or 0.
int findCrnFile(const uint8_t* bytes, uint64_t size, uint64_t from, uint64_t* start,
                CrnLayout* layout);
