// Large-page advice on Linux (elsewhere nothing), pages mapped for blocks of their own, and
// read-only mappings of file ranges.
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

// Advice applies to whole pages only: those that lie inside the block.
static void adviseWholePages(void* block, uint64_t size, int advice) {
    uintptr_t start = ((uintptr_t)block + 4095) & ~(uintptr_t)4095;
    uintptr_t end = ((uintptr_t)block + size) & ~(uintptr_t)4095;
    if (end > start) madvise((void*)start, end - start, advice);
}

void adviseLargePages(void* block, uint64_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Below a large page there is none to have.
    if (size < largePageSize) return;
    adviseWholePages(block, size, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

void touchZeroPages(void* block, uint64_t size) {
    // Volatile, so that the writes of zero into zero are kept.
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(block);
    for (uint64_t at = 0; at < size; at += 4096) bytes[at] = 0;
}

void* mapPages(uint64_t size) {
    void* block = mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void unmapPages(void* block, uint64_t size) {
    if (block) munmap(block, (size_t)size);
}

void* mapLargePages(uint64_t size) {
    // Mapped a large page longer, then trimmed to a boundary at both ends; the end past the
    // aligned length is never empty, as the start moved by less than a large page.
    uint64_t length = wholeLargePages(size);
    uint8_t* block = static_cast<uint8_t*>(mapPages(length + largePageSize));
    if (!block) return nullptr;
    // An address rounded up to a large page's boundary.
    uintptr_t start = (uintptr_t)wholeLargePages((uintptr_t)block);
    if (start > (uintptr_t)block) munmap(block, start - (uintptr_t)block);
    uintptr_t end = (uintptr_t)block + length + largePageSize;
    munmap((void*)(start + length), end - (start + length));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    adviseWholePages((void*)start, length, MADV_HUGEPAGE);
#endif
    return (void*)start;
}

void unmapLargePages(void* block, uint64_t size) {
    if (block) munmap(block, (size_t)wholeLargePages(size));
}

void* mapFreshPages(uint64_t size, uint32_t fillers) {
    return fillers > 1 ? mapPages(wholeLargePages(size)) : mapLargePages(size);
}

void discardPages(void* block, uint64_t size) { adviseWholePages(block, size, MADV_DONTNEED); }

void mapLargeBlocksAlone() {
#ifdef __GLIBC__
    // Setting the size at all turns off its growth; 1 MiB keeps small blocks in the heap.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

const uint8_t* mapFileRange(int fd, uint64_t offset, uint64_t n, MappedRange* range) {
    *range = MappedRange{nullptr, 0, 0};
    long pageSize = sysconf(_SC_PAGESIZE);
    if (n == 0 || pageSize <= 0) return nullptr;
    uint64_t start = offset - offset % (uint64_t)pageSize;
    uint64_t length = offset + n - start;
    if (length != (size_t)length) return nullptr;
    void* block = mmap(nullptr, (size_t)length, PROT_READ, MAP_SHARED, fd, (off_t)start);
    if (block == MAP_FAILED) return nullptr;
    *range = MappedRange{block, length, offset + n};
    return static_cast<const uint8_t*>(block) + (offset - start);
}

void unmapFileRange(MappedRange* range) {
    if (range->start) munmap(range->start, (size_t)range->length);
    *range = MappedRange{nullptr, 0, 0};
}
