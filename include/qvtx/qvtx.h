/* libqvtx: decodes qvtx containers back to the exact original bytes.
 *
 * Every function may be called from any thread; decodes running at once share nothing.
 * The library prints nothing, never exits the process and leaves signal dispositions
 * alone: a host that writes to pipes may want SIGPIPE ignored, as the programs do. */
#ifndef QVTX_QVTX_H
#define QVTX_QVTX_H

#include <stddef.h>
#include <stdio.h>

#include "qvtx/version.h"

#if defined(QVTX_BUILDING_LIBRARY) && defined(__GNUC__)
#define QVTX_API __attribute__((visibility("default")))
#else
#define QVTX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* "MAJOR.MINOR.PATCH" of the library that is running, as QVTX_VERSION_STRING. */
QVTX_API const char *qvtx_version(void);

typedef enum qvtx_result {
    QVTX_OK = 0,
    QVTX_ERROR_USAGE,         /* an option out of range: threads, memory limit */
    QVTX_ERROR_READ,          /* the input could not be read */
    QVTX_ERROR_WRITE,         /* the output could not be written */
    QVTX_ERROR_FORMAT,        /* not a container, a bad frame or block, or the input ends early */
    QVTX_ERROR_MEMORY_LIMIT,  /* a group does not fit the memory limit */
    QVTX_ERROR_CRN,           /* a CRN block cannot be rebuilt: header, streams or data CRC */
    QVTX_ERROR_RESOURCES      /* memory or threads could not be had */
} qvtx_result;

/* A short lower-case description, such as "the input could not be read". */
QVTX_API const char *qvtx_result_text(qvtx_result result);

typedef struct qvtx_decode_options {
    unsigned threads;                /* 1 to 256; 0: the processors available to the process */
    unsigned long long memory_limit; /* bytes, 16 MiB to 64 GiB; 0: the default 512 MiB */
} qvtx_decode_options;

/* Reads up to size bytes; returns the count, 0 at the end of the input, -1 on error. */
typedef long long (*qvtx_read_fn)(void *user, void *buffer, size_t size);
/* Writes all size bytes; returns 0 on success, non-zero on error. */
typedef int (*qvtx_write_fn)(void *user, const void *data, size_t size);

/* Decodes one or more containers, back to back, from read to write. Frames are written as
 * they are completed; a group that fails is written not at all, and what came before it
 * stays written. read and write are called on the calling thread only, one call at a time.
 * options may be NULL for the defaults. */
QVTX_API qvtx_result qvtx_decode(qvtx_read_fn read, void *read_user, qvtx_write_fn write,
                                 void *write_user, const qvtx_decode_options *options);

/* The same on open binary streams. Neither is closed; output is flushed. */
QVTX_API qvtx_result qvtx_decode_file(FILE *input, FILE *output,
                                      const qvtx_decode_options *options);

/* The same from memory into memory. *output comes from malloc (the caller frees it), also
 * on failure with what was decoded before it; it is NULL when nothing was decoded. */
QVTX_API qvtx_result qvtx_decode_memory(const void *container, size_t size, void **output,
                                        size_t *output_size, const qvtx_decode_options *options);

#ifdef __cplusplus
}
#endif

#endif
