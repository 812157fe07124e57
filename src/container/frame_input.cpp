// The frame loop's input: stdio, the read-ahead directly or mappings of the input file,
// with a count of bytes taken.
#include "container/frame_input.h"

#include <sys/stat.h>

#include "container/container_format.h"

FrameInput openFrameInput(FILE* stream, const MappableFile* file) {
    FrameInput input = {stream, directReadAhead(stream), 0, MappableFile{-1, 0}, 0};
    off_t at = file && !input.ahead ? ftello(stream) : -1;
    if (at >= 0) {
        input.file = *file;
        input.fileBase = (uint64_t)at;
    }
    return input;
}

uint64_t readInput(FrameInput* input, uint8_t* bytes, uint64_t n) {
    if (input->ahead) {
        uint64_t got = takeReadAhead(input->ahead, bytes, n);
        input->position += got;
        return got;
    }
    uint64_t done = 0;
    while (done < n) {
        size_t piece = n - done < ioPieceSize ? (size_t)(n - done) : (size_t)ioPieceSize;
        size_t got = fread(bytes + done, 1, piece, input->stream);
        done += got;
        if (got != piece) break;
    }
    input->position += done;
    return done;
}

int inputHolds(FrameInput* input, uint64_t n) {
    return input->ahead ? heldByReadAhead(input->ahead) >= n : 1;
}

int waitInputHolds(FrameInput* input, uint64_t n, uint32_t milliseconds) {
    return input->ahead ? waitHeldReadAhead(input->ahead, n, milliseconds) : 1;
}

int inputFailed(FrameInput* input) {
    return input->ahead ? readAheadFailed(input->ahead) : ferror(input->stream) != 0;
}

InputAfterEnd inputAfterEnd(FrameInput* input) {
    if (input->ahead) {
        if (!readAheadEnded(input->ahead)) return inputContinues;
        return readAheadFailed(input->ahead) ? inputReadError : inputEndsCleanly;
    }
    FILE* stream = input->stream;
    int c = fgetc(stream);
    if (c == EOF) return ferror(stream) ? inputReadError : inputEndsCleanly;
    if (ungetc(c, stream) == EOF || ferror(stream)) return inputReadError;
    if (feof(stream)) return inputEndIndicated;
    return inputContinues;
}

uint32_t holdInput(FrameInput* input, uint64_t n, HeldSpan* spans, uint32_t maxSpans) {
    return input->ahead ? holdReadAhead(input->ahead, n, spans, maxSpans) : 0;
}

void dropHeldInput(FrameInput* input, uint64_t n) {
    dropHeldReadAhead(input->ahead, n);
    input->position += n;
}

void grantInputRoom(FrameInput* input, uint64_t room) {
    if (input->ahead) grantReadAhead(input->ahead, input->position, room);
}

namespace {

// Spans below this are read: their buffer comes warm from the allocator's heap, and
// mapping and unmapping cost more than the copy. Larger buffers mostly come back from the
// system zeroed, once freed (128 KiB is the allocator's usual trim threshold); measured,
// mapping wins from about 100 KiB.
enum : uint64_t { minMappedSpan = 128u << 10 };

}  // namespace

const uint8_t* mapInput(FrameInput* input, uint64_t n, MappedRange* range) {
    if (input->file.fd < 0 || n < minMappedSpan) return nullptr;
    uint64_t offset = input->fileBase + input->position;
    if (offset > input->file.size || n > input->file.size - offset) return nullptr;
    const uint8_t* bytes = mapFileRange(input->file.fd, offset, n, range);
    if (!bytes) return nullptr;
    // The stream reads on after the mapped bytes.
    if (fseeko(input->stream, (off_t)(offset + n), SEEK_SET) != 0) {
        unmapFileRange(range);
        return nullptr;
    }
    input->position += n;
    return bytes;
}

int mappedInputKept(FrameInput* input, const MappedRange* range) {
    if (!range->start) return 1;
    struct stat status;
    return fstat(input->file.fd, &status) == 0 && (uint64_t)status.st_size >= range->fileEnd;
}
