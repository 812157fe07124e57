// The public entry points: options checked and resolved as the command line resolves
// them, then one run of the frame loop over files, callbacks or memory.
#include "qvtx/qvtx.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/callback_streams.h"
#include "api/decode_result.h"
#include "api/file_decode.h"
#include "common/limits.h"
#include "container/frame_loop.h"
#include "platform/processors.h"

namespace {

struct DecodeSettings {
    uint32_t threads;
    uint64_t memoryLimit;
};

// Returns 0 for an option out of range, with settings left unwritten; null options act as both
// fields 0.
int resolveOptions(const qvtx_decode_options* options, DecodeSettings* settings) {
    qvtx_decode_options given = {0, 0};
    if (options) given = *options;
    if (given.threads > maxThreadCount) return 0;
    // Zero has to be let through first, since it lies below the minimum but asks for the default.
    if (given.memory_limit != 0 &&
        (given.memory_limit < minMemoryLimit || given.memory_limit > maxMemoryLimit))
        return 0;
    settings->threads = given.threads ? given.threads : defaultThreadCount(processorCount());
    settings->memoryLimit = given.memory_limit ? (uint64_t)given.memory_limit : (uint64_t)defaultMemoryLimit;
    return 1;
}

// The flush runs whether or not the loop succeeded, and the streams stay open for the caller to
// close.
qvtx_result decodeStreams(FILE* input, FILE* output, const DecodeSettings* settings,
                          const MappableFile* file = nullptr) {
    DecodeFailure failure = noDecodeFailure();
    int ok = runFrameLoop(input, output, settings->threads, settings->memoryLimit, &failure, file);
    // What was decoded before a failure is delivered too.
    int flushed = fflush(output) == 0;
    // The decode failure wins over a failed flush: after a read error the result is
    // QVTX_ERROR_READ even if flushing fails as well.
    if (!ok) return resultOfCause(failure.cause);
    return flushed ? QVTX_OK : QVTX_ERROR_WRITE;
}

// position never passes size, so the subtraction in readMemory cannot wrap.
struct MemoryInput {
    const uint8_t* bytes;
    size_t size;
    size_t position;
};

long long readMemory(void* user, void* buffer, size_t size) {
    MemoryInput* input = static_cast<MemoryInput*>(user);
    size_t left = input->size - input->position;
    size_t n = size < left ? size : left;
    // Also keeps memcpy away from the null container that is allowed when size is 0.
    if (n == 0) return 0;
    memcpy(buffer, input->bytes + input->position, n);
    input->position += n;
    return (long long)n;
}

// Starts all zero; size stays at or below capacity. bytes is a malloc block that
// qvtx_decode_memory hands to its caller.
struct MemoryOutput {
    uint8_t* bytes;
    size_t size;
    size_t capacity;
    int outOfMemory;
};

int writeMemory(void* user, const void* data, size_t size) {
    MemoryOutput* output = static_cast<MemoryOutput*>(user);
    // Compared by subtraction because size + output->size could overflow.
    if (size > output->capacity - output->size) {
        size_t capacity = output->capacity ? output->capacity : 65536;
        // Doubles until the data fits: with 60000 bytes held in 65536, a write of 10000 finds 5536
        // free and grows the block to 131072.
        while (capacity - output->size < size) {
            // Tested before doubling, so capacity cannot wrap round to a small number.
            if (capacity > SIZE_MAX / 2) {
                output->outOfMemory = 1;
                return 1;
            }
            capacity *= 2;
        }
        uint8_t* grown = static_cast<uint8_t*>(realloc(output->bytes, capacity));
        // A failed realloc leaves the old block valid and still in output->bytes, so the bytes
        // decoded so far survive.
        if (!grown) {
            output->outOfMemory = 1;
            return 1;
        }
        output->bytes = grown;
        output->capacity = capacity;
    }
    memcpy(output->bytes + output->size, data, size);
    output->size += size;
    return 0;
}

}  // namespace

const char* qvtx_version(void) { return QVTX_VERSION_STRING; }

qvtx_result qvtx_decode_file(FILE* input, FILE* output, const qvtx_decode_options* options) {
    return decodeMappableFile(input, nullptr, output, options);
}

qvtx_result decodeMappableFile(FILE* input, const MappableFile* file, FILE* output,
                               const qvtx_decode_options* options) {
    DecodeSettings settings;
    if (!input || !output || !resolveOptions(options, &settings)) return QVTX_ERROR_USAGE;
    return decodeStreams(input, output, &settings, file);
}

qvtx_result qvtx_decode(qvtx_read_fn read, void* read_user, qvtx_write_fn write, void* write_user,
                        const qvtx_decode_options* options) {
    DecodeSettings settings;
    if (!read || !write || !resolveOptions(options, &settings)) return QVTX_ERROR_USAGE;
    FILE* input = openReadCallbackStream(read, read_user);
    // Opened only once the input stream exists, so a null output covers the failure of either.
    FILE* output = input ? openWriteCallbackStream(write, write_user) : nullptr;
    if (!output) {
        if (input) fclose(input);
        return QVTX_ERROR_RESOURCES;
    }
    qvtx_result result = decodeStreams(input, output, &settings);
    fclose(input);
    // A failed close replaces only success, so an earlier and more exact result is kept.
    if (fclose(output) != 0 && result == QVTX_OK) result = QVTX_ERROR_WRITE;
    return result;
}

qvtx_result qvtx_decode_memory(const void* container, size_t size, void** output,
                               size_t* output_size, const qvtx_decode_options* options) {
    if (!output || !output_size) return QVTX_ERROR_USAGE;
    *output = nullptr;
    *output_size = 0;
    // Comes after the outputs are cleared, so the caller may free *output on this return too. A
    // null container of size 0 goes on to the decoder as empty input.
    if (!container && size != 0) return QVTX_ERROR_USAGE;
    MemoryInput input = {static_cast<const uint8_t*>(container), size, 0};
    MemoryOutput decoded = {nullptr, 0, 0, 0};
    qvtx_result result = qvtx_decode(readMemory, &input, writeMemory, &decoded, options);
    // A write callback can only report failure, which arrives here as a write error; the flag
    // tells that memory ran out.
    if (result == QVTX_ERROR_WRITE && decoded.outOfMemory) result = QVTX_ERROR_RESOURCES;
    if (decoded.size == 0) {
        free(decoded.bytes);
        decoded.bytes = nullptr;
    }
    *output = decoded.bytes;
    *output_size = decoded.size;
    return result;
}
