// Read-ahead of a container that arrives through a pipe. A thread drains the pipe into
// large pieces ahead of the frame loop, so the program that feeds it is not held up while
// groups are rebuilt, and the frame loop takes bytes from the pieces in large spans (or
// writes them straight from there) rather than through stdio's small refills. It reads no
// further than the end of the next block group and holds no more than the room the frame
// loop grants, so the memory limit still bounds everything.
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

struct ReadAhead;
// The read-ahead behind a stream made here, or null for any other stream.
ReadAhead* readAheadOf(FILE* stream);
// The same, but only while nothing has been read through the stream itself: its reader
// may then take the bytes from the read-ahead directly, and the stream still reads on
// after them. Null otherwise.
ReadAhead* directReadAhead(FILE* stream);

// Lets the read-ahead hold up to room bytes beyond what its reader has taken, position
// being where the reader stands (bytes taken from the stream so far). 0 takes the room
// back; what is held is still delivered.
void grantReadAhead(ReadAhead* ahead, uint64_t position, uint64_t room);

// Direct reads. takeReadAhead copies the next n bytes, waiting for them; fewer only when
// the input ends or fails first (readAheadFailed tells which).
uint64_t takeReadAhead(ReadAhead* ahead, uint8_t* bytes, uint64_t n);
int readAheadFailed(ReadAhead* ahead);
// The bytes read and not yet taken, held now.
uint64_t heldByReadAhead(ReadAhead* ahead);
// Waits up to the given time for the next n bytes to be held: 1 when they are, 0 when they
// are not yet, -1 when they will not come without the caller reading them itself (the
// input ended or failed, or the room does not reach them).
int waitHeldReadAhead(ReadAhead* ahead, uint64_t n, uint32_t milliseconds);
// 1 when the input ends here, 0 when another byte follows (it stays to be taken).
int readAheadEnded(ReadAhead* ahead);

// The next n bytes where they lie in the read-ahead's pieces, without copying: waits until
// all of them are held and points up to maxSpans spans at them in order. 0 when they
// cannot all be held (too little room, too many pieces, or the input ends first): the
// caller then takes them by copying. They stay held until dropHeldReadAhead.
struct HeldSpan {
    const uint8_t* bytes;
    uint64_t size;
};
uint32_t holdReadAhead(ReadAhead* ahead, uint64_t n, HeldSpan* spans, uint32_t maxSpans);
// Counts the next n held bytes as taken and frees the pieces used up.
void dropHeldReadAhead(ReadAhead* ahead, uint64_t n);

// For tests: the number of bytes taken from fd so far.
uint64_t readAheadPositionForTesting(FILE* stream);
