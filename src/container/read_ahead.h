// Read-ahead of a container that arrives through a pipe. While the blocks of one group are
// rebuilt, a thread goes on draining the pipe, so the program that feeds it is not held
// up. It reads no further than the end of the next block group and holds no more than
// the room the frame loop grants, so the memory limit still bounds everything.
#pragma once
#include <cstdint>
#include <cstdio>

// A stream over fd that reads through a read-ahead thread; the bytes are those of fd,
// unchanged. ownsFd: fclose closes fd too. Null if it cannot be set up.
FILE* openReadAheadStream(int fd, int ownsFd);

// For an input that arrives through a pipe, socket or terminal: a read-ahead stream over
// a copy of its descriptor, and the input closed unless it is stdin. Any other input,
// or one for which the read-ahead cannot be set up, is returned as it is.
FILE* readAheadIfStreamed(FILE* input);

// Lets the read-ahead hold up to room bytes that have not been asked for yet (0 takes the
// room back; what it holds is still delivered). Does nothing for any other stream.
void grantReadAhead(FILE* stream, uint64_t room);

// For tests: the number of bytes taken from fd so far.
uint64_t readAheadPositionForTesting(FILE* stream);
