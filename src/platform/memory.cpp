// Large-page advice on Linux; elsewhere nothing.
#include "platform/memory.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

void adviseLargePages(void* block, uint64_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Below a few large pages the gain is nil.
    if (size < (4u << 20)) return;
    uintptr_t start = ((uintptr_t)block + 4095) & ~(uintptr_t)4095;
    uintptr_t end = ((uintptr_t)block + size) & ~(uintptr_t)4095;
    if (end > start) madvise((void*)start, end - start, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}
