// Scanning for CRN files: cheap signature search, then the decoder's own header check,
// so that everything found is a file the decoder would admit.
#include "pack/crn_scan.h"

#include <cstring>

#include "container/crn_admission.h"
#include "crn/crn_header.h"

uint64_t nextCrnSignature(const uint8_t* bytes, uint64_t from, uint64_t to) {
    if (from >= to) return to;
    const uint8_t* hit = (const uint8_t*)memchr(bytes + from, 'H', (size_t)(to - from));
    return hit ? (uint64_t)(hit - bytes) : to;
}

int crnHeaderAt(const uint8_t* bytes, uint64_t available, CrnLayout* layout) {
    return bytes[0] == 'H' && bytes[1] == 'x' && validateCrnHeader(layout, bytes, available) &&
           layout->fileSize <= maxCrnFileSize;
}

int findCrnFile(const uint8_t* bytes, uint64_t size, uint64_t from, uint64_t* start,
                CrnLayout* layout) {
    if (size < crnMinHeaderSize) return 0;
    uint64_t last = size - crnMinHeaderSize;   // the last offset with room for a header
    for (uint64_t p = nextCrnSignature(bytes, from, last + 1); p <= last;
         p = nextCrnSignature(bytes, p + 1, last + 1)) {
        if (crnHeaderAt(bytes + p, size - p, layout) && layout->fileSize <= size - p) {
            *start = p;
            return 1;
        }
    }
    return 0;
}
