// Scanning for CRN files: cheap signature search, then the decoder's own header check,
// so that everything found is a file the decoder would admit.
#include "pack/crn_scan.h"

#include <cstring>

#include "container/crn_admission.h"
#include "crn/crn_header.h"

int findCrnFile(const uint8_t* bytes, uint64_t size, uint64_t from, uint64_t* start,
                CrnLayout* layout) {
    uint64_t p = from;
    while (size > p && size - p >= crnMinHeaderSize) {
        const uint8_t* hit = (const uint8_t*)memchr(bytes + p, 'H', (size_t)(size - p - 1));
        if (!hit) return 0;
        p = (uint64_t)(hit - bytes);
        if (bytes[p + 1] == 'x' && validateCrnHeader(layout, bytes + p, size - p) &&
            layout->fileSize <= size - p && layout->fileSize <= maxCrnFileSize) {
            *start = p;
            return 1;
        }
        p++;
    }
    return 0;
}
