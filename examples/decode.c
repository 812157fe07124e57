/* Decodes a qvtx container with libqvtx: decode INPUT OUTPUT, "-" for the standard
 * streams. Uses nothing but the installed header and library. */
#include <stdio.h>
#include <string.h>

#include <qvtx/qvtx.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: decode INPUT OUTPUT\n(libqvtx %s)\n", qvtx_version());
        return 2;
    }
    FILE *input = strcmp(argv[1], "-") == 0 ? stdin : fopen(argv[1], "rb");
    if (!input) {
        perror(argv[1]);
        return 1;
    }
    FILE *output = strcmp(argv[2], "-") == 0 ? stdout : fopen(argv[2], "wb");
    if (!output) {
        perror(argv[2]);
        return 1;
    }

    /* Two threads and a 64 MiB memory limit; NULL instead would take the defaults. */
    qvtx_decode_options options = {2, 64ull << 20};
    qvtx_result result = qvtx_decode_file(input, output, &options);
    if (input != stdin) fclose(input);
    if (output != stdout && fclose(output) != 0 && result == QVTX_OK) result = QVTX_ERROR_WRITE;
    if (result != QVTX_OK) {
        fprintf(stderr, "decode: %s\n", qvtx_result_text(result));
        return 1;
    }
    return 0;
}
