// Growth and release of GrowBuffer blocks.
#include "bits/grow_buffer.h"

#include <cstdlib>

#include "platform/memory.h"

uint8_t* reserveTail(GrowBuffer* buffer, uint64_t n) {
    if (buffer->failed) return nullptr;
    uint64_t needed = buffer->size + n;
    if (needed < buffer->size) {
        buffer->failed = 1;
        return nullptr;
    }
    if (buffer->capacity >= needed) {
        // An empty buffer asked for nothing has no block to point into.
        if (!buffer->data) return nullptr;
        return buffer->data + buffer->size;
    }
    uint64_t grown = buffer->capacity + buffer->capacity / 4 + 256;
    uint64_t capacity = grown > needed ? grown : needed;
    if (capacity != (size_t)capacity) {
        buffer->failed = 1;
        return nullptr;
    }
    void* block;
    if (!buffer->data && capacity >= largePageSize) {
        // A first block this large starts on a large page, so that large pages cover all
        // of it but its tail: the kernel fills a fresh one many times faster than as many
        // small pages.
        void* aligned = nullptr;
        block = posix_memalign(&aligned, largePageSize, (size_t)capacity) == 0 ? aligned : nullptr;
    } else {
        block = realloc(buffer->data, (size_t)capacity);
    }
    if (!block) {
        buffer->failed = 1;
        return nullptr;
    }
    buffer->data = static_cast<uint8_t*>(block);
    buffer->capacity = capacity;
    // Group buffers and rebuilt files are filled whole at once.
    adviseLargePages(block, capacity);
    return buffer->data + buffer->size;
}

int trimGrowBuffer(GrowBuffer* buffer, uint64_t n) {
    buffer->size = 0;
    if (buffer->failed || n == 0 || n > buffer->capacity) {
        freeGrowBuffer(buffer);
        return 0;
    }
    if (n == buffer->capacity) return 1;
    // Cut down, a block mapped alone gives its tail back, and one in the heap is split.
    void* block = realloc(buffer->data, (size_t)n);
    if (!block) {
        freeGrowBuffer(buffer);
        return 0;
    }
    buffer->data = static_cast<uint8_t*>(block);
    buffer->capacity = n;
    return 1;
}

void freeGrowBuffer(GrowBuffer* buffer) {
    free(buffer->data);
    *buffer = GrowBuffer{};
}
