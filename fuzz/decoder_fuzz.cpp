// The whole decoder on one in-memory input: byte 0 chooses the thread count and the
// memory limit, the rest is the container. A second run on one thread must write the same
// bytes and give the same result, so a rebuild that depends on thread timing shows up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container/frame_loop.h"
#include "crn/static_tables.h"
#include "fuzz_input.h"

namespace {

struct Decoded {
    int ok;
    char* bytes;
    size_t size;
};

Decoded decode(const uint8_t* data, size_t size, uint32_t threads, uint64_t memoryLimit) {
    Decoded result = {0, nullptr, 0};
    // fmemopen refuses an empty buffer; any one-byte stand-in read to its end works.
    static const uint8_t empty[1] = {0};
    FILE* input = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb")
                       : fmemopen(const_cast<uint8_t*>(empty), 1, "rb");
    if (!input) abort();
    if (!size) fgetc(input);
    FILE* output = open_memstream(&result.bytes, &result.size);
    if (!output) abort();
    result.ok = runFrameLoop(input, output, threads, memoryLimit);
    fclose(input);
    if (fclose(output) != 0) abort();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint32_t threads = decoderThreads(data[0]);
    const uint64_t memoryLimit = decoderMemoryLimit(data[0]);
    Decoded first = decode(data + 1, size - 1, threads, memoryLimit);
    if (threads > 1) {
        Decoded single = decode(data + 1, size - 1, 1, memoryLimit);
        if (single.ok != first.ok || single.size != first.size ||
            memcmp(single.bytes, first.bytes, first.size) != 0)
            abort();
        free(single.bytes);
    }
    free(first.bytes);
    return 0;
}
