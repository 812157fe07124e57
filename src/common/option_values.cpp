// The values of -t and -m, as unqvtx and qvtx both take them.
#include "common/option_values.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal number at the start of value, 1 to 65536; *end is the first non-digit.
// Accumulation stops before it could pass 65536, so no width can overflow.
int readNumber(const char* value, uint32_t* number, const char** end) {
    if (!isDigit(value[0])) return 0;
    uint32_t n = 0;
    const char* p = value;
    for (; isDigit(*p); p++) {
        uint32_t digit = (uint32_t)(*p - '0');
        if (n > 6553 || (n == 6553 && digit > 6)) return 0;
        n = n * 10 + digit;
    }
    if (n == 0) return 0;
    *number = n;
    *end = p;
    return 1;
}

}  // namespace

int parseThreadValue(const char* value, uint32_t processors, uint32_t* threadCount) {
    uint32_t n;
    const char* end;
    if (!readNumber(value, &n, &end)) return 0;
    if (*end == '%' || *end == 'p') {
        if (end[1] != '\0') return 0;
        uint64_t count = ((uint64_t)processors * n + 99) / 100;
        if (count > maxThreadCount) count = maxThreadCount;
        *threadCount = count == 0 ? 1 : (uint32_t)count;
        return 1;
    }
    if (*end != '\0' || n > maxThreadCount) return 0;
    *threadCount = n;
    return 1;
}

int parseMemoryValue(const char* value, uint64_t* memoryLimit) {
    uint32_t n;
    const char* end;
    if (!readNumber(value, &n, &end)) return 0;
    uint64_t limit;
    if (*end == 'G' || *end == 'g') {
        if (end[1] != '\0') return 0;
        limit = (uint64_t)n << 30;
    } else {
        if (*end == 'M' || *end == 'm') {
            if (end[1] != '\0') return 0;
        } else if (*end != '\0') {
            return 0;
        }
        limit = (uint64_t)n << 20;
        if (limit < minMemoryLimit) return 0;
    }
    if (limit > maxMemoryLimit) return 0;
    *memoryLimit = limit;
    return 1;
}
