// Reading the compressor's input in pieces, from a stream or from memory.
#include "pack/pack_input.h"

#include <cstring>

#include "container/container_format.h"

// Delivers the input front to back through one read loop, whichever constructor made it: a set
// file pointer selects fread, a null one the copy from memory. The offset is both the read
// position in memory and the count of bytes delivered.
PackInput packInputFromFile(FILE* file) {
    PackInput input;
    memset(&input, 0, sizeof input);
    input.file = file;
    return input;
}

PackInput packInputFromBytes(const uint8_t* bytes, uint64_t size) {
    PackInput input;
    memset(&input, 0, sizeof input);
    input.bytes = bytes;
    input.size = size;
    input.ended = size == 0;
    return input;
}

uint64_t readPackInput(PackInput* input, uint8_t* to, uint64_t n) {
    uint64_t delivered = 0;
    while (delivered < n && !input->ended) {
        uint64_t piece = n - delivered < ioPieceSize ? n - delivered : (uint64_t)ioPieceSize;
        uint64_t got;
        if (input->file) {
            got = fread(to + delivered, 1, (size_t)piece, input->file);
            // A short fread means the end or an error, which ferror tells apart; ended stops this
            // loop and makes later calls deliver 0.
            if (got < piece) {
                input->ended = 1;
                input->failed = ferror(input->file) != 0;
            }
        } else {
            uint64_t left = input->size - input->offset;
            got = piece < left ? piece : left;
            memcpy(to + delivered, input->bytes + input->offset, (size_t)got);
            if (got == left) input->ended = 1;
        }
        input->offset += got;
        delivered += got;
    }
    return delivered;
}
