// The public library on one in-memory input: byte 0 chooses the thread count and memory
// limit as for the decoder target, the rest is the container. The memory entry point and
// the callback one, fed pieces of changing size, must give the same result and the same bytes.
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "qvtx/qvtx.h"

namespace {

struct Trickle {
    const uint8_t* data;
    size_t size;
    size_t position;
    size_t piece;
    unsigned turn;
};

long long readTrickle(void* user, void* buffer, size_t size) {
    Trickle* input = static_cast<Trickle*>(user);
    size_t n = input->size - input->position;
    if (n > size) n = size;
    if (n > input->piece) n = input->piece;
    if (n) memcpy(buffer, input->data + input->position, n);
    input->position += n;
    // Pieces of a few bytes end reads at every place in a frame; the long ones keep a
    // run quick enough for the fuzzer.
    static const size_t pieces[8] = {1, 5, 13, 3, 200, 4096, 2, 65536};
    input->piece = pieces[(input->turn++) & 7];
    return (long long)n;
}

struct Collected {
    uint8_t* bytes;
    size_t size;
};

int collect(void* user, const void* data, size_t size) {
    Collected* out = static_cast<Collected*>(user);
    uint8_t* grown = static_cast<uint8_t*>(realloc(out->bytes, out->size + size + 1));
    if (!grown) abort();
    memcpy(grown + out->size, data, size);
    out->bytes = grown;
    out->size += size;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const qvtx_decode_options options = {decoderThreads(data[0]), decoderMemoryLimit(data[0])};
    void* output = nullptr;
    size_t outputSize = 0;
    qvtx_result whole = qvtx_decode_memory(data + 1, size - 1, &output, &outputSize, &options);

    Trickle input = {data + 1, size - 1, 0, 1, 0};
    Collected trickled = {nullptr, 0};
    qvtx_result pieces = qvtx_decode(readTrickle, &input, collect, &trickled, &options);
    if (pieces != whole || trickled.size != outputSize ||
        (outputSize && memcmp(trickled.bytes, output, outputSize) != 0))
        abort();
    free(trickled.bytes);
    free(output);
    return 0;
}
