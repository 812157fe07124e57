// Memory services beyond the C allocator, and read-only mappings of parts of a file.
#pragma once
#include <cstdint>

// Asks for large pages over the whole pages inside a large block, so that filling it
// takes a fault per 2 MiB rather than per 4 KiB. Only advice: nothing fails.
void adviseLargePages(void* block, uint64_t size);

// Writes a zero into every page of a block that is zero already (as calloc gives it), so
// that its pages are the process's own at once: a fresh page read before it is written
// maps the shared zero page, and the first write to it then stops every thread of the
// process to flush that mapping.
void touchZeroPages(void* block, uint64_t size);

// Pages of their own, given back to the system when unmapped, whatever the allocator
// keeps: for blocks whose memory must leave the process once they are done with.
// Null on failure.
void* mapPages(uint64_t size);
void unmapPages(void* block, uint64_t size);
// The size of a large page, and a size rounded up to whole ones.
enum : uint64_t { largePageSize = 2u << 20 };
inline uint64_t wholeLargePages(uint64_t size) { return (size + largePageSize - 1) & ~(largePageSize - 1); }

// The same on 2 MiB boundaries with large-page advice, for blocks that every thread
// fills at once: a fault per 2 MiB rather than per 4 KiB.
void* mapLargePages(uint64_t size);
void unmapLargePages(void* block, uint64_t size);
// A block of whole large pages (as unmapLargePages gives back) for `fillers` threads to
// fill at once: large pages for one thread, small pages for more. A fresh large page takes
// the kernel a tenth of a millisecond to fill when its memory was in use lately, but
// milliseconds when it was not, and one thread or fifteen filling one each at once wait
// alike for the slowest: fifteen threads filling 2 MiB of small pages each took 1.4 ms on
// average, 1.7 at the most, against 2 to 6 and 6.5 to 12 ms of large pages.
void* mapFreshPages(uint64_t size, uint32_t fillers);
// Gives the whole pages inside a block of mapPages or a range of mapFileRange back to the
// system: a block's read as zeros after, a file range's as the file holds them.
void discardPages(void* block, uint64_t size);

// Makes the allocator map every large block on its own and give it back when it is freed,
// rather than raising that size as blocks are freed and keeping them in its heaps: blocks
// freed by one thread and kept in another thread's heap would otherwise stay resident
// beside the memory later groups take, past any memory limit. For a program, at start.
void mapLargeBlocksAlone();

// A regular file whose byte ranges may be mapped rather than read: its descriptor and its
// size when it was opened, beyond which nothing is mapped.
struct MappableFile {
    int fd;
    uint64_t size;
};

// A read-only mapping of part of a file; start null when there is none.
struct MappedRange {
    void* start;
    uint64_t length;
    uint64_t fileEnd;   // the file offset just past the bytes asked for
};
// Maps bytes offset to offset + n of fd read-only; where they begin, or null. The caller
// answers for the file keeping them: pages the file loses while mapped raise SIGBUS when
// touched.
const uint8_t* mapFileRange(int fd, uint64_t offset, uint64_t n, MappedRange* range);
// Unmaps the range, if any, and empties it.
void unmapFileRange(MappedRange* range);
