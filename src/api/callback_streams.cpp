// Read and write functions behind C streams, by the C library's cookie streams.
#include "api/callback_streams.h"

#include <cstdlib>

namespace {

struct ReadCallback {
    qvtx_read_fn read;
    void* user;
};

struct WriteCallback {
    qvtx_write_fn write;
    void* user;
};

ssize_t readThrough(void* cookie, char* buffer, size_t size) {
    const ReadCallback* callback = static_cast<ReadCallback*>(cookie);
    long long got = callback->read(callback->user, buffer, size);
    // More than was asked for would mean bytes written past the buffer: an error too.
    if (got < 0 || (unsigned long long)got > size) return -1;
    return (ssize_t)got;
}

ssize_t writeThrough(void* cookie, const char* data, size_t size) {
    const WriteCallback* callback = static_cast<WriteCallback*>(cookie);
    // A stream counts a short count as the error.
    return callback->write(callback->user, data, size) == 0 ? (ssize_t)size : 0;
}

int freeCookie(void* cookie) {
    free(cookie);
    return 0;
}

}  // namespace

FILE* openReadCallbackStream(qvtx_read_fn read, void* user) {
    ReadCallback* callback = static_cast<ReadCallback*>(malloc(sizeof(ReadCallback)));
    if (!callback) return nullptr;
    *callback = ReadCallback{read, user};
    cookie_io_functions_t functions = {readThrough, nullptr, nullptr, freeCookie};
    FILE* stream = fopencookie(callback, "rb", functions);
    if (!stream) free(callback);
    return stream;
}

FILE* openWriteCallbackStream(qvtx_write_fn write, void* user) {
    WriteCallback* callback = static_cast<WriteCallback*>(malloc(sizeof(WriteCallback)));
    if (!callback) return nullptr;
    *callback = WriteCallback{write, user};
    cookie_io_functions_t functions = {nullptr, writeThrough, nullptr, freeCookie};
    FILE* stream = fopencookie(callback, "wb", functions);
    if (!stream) {
        free(callback);
        return nullptr;
    }
    setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}
