// Where the frame loop reads its input: a stdio stream, or, for a stream with a read-ahead
// behind it, the read-ahead itself, in large spans and without stdio's small refills; and,
// from a regular file handed over as mappable, large spans mapped rather than copied.
// Counts the bytes taken, so the loop can tell the read-ahead where it stands.
#pragma once
#include <cstdint>
#include <cstdio>

#include "container/read_ahead.h"
#include "platform/memory.h"

struct FrameInput {
    FILE* stream;
    ReadAhead* ahead;    // null: read through the stream
    uint64_t position;   // bytes taken so far
    MappableFile file;   // fd -1: the stream is not a file that may be mapped
    uint64_t fileBase;   // the file's offset where the stream stood when the loop began
};

// file, when given, is the regular file the stream reads, whose spans may then be mapped.
FrameInput openFrameInput(FILE* stream, const MappableFile* file);
// Reads n bytes, in requests of at most ioPieceSize through a stream; the bytes read,
// fewer than n only when the input ends or fails first.
uint64_t readInput(FrameInput* input, uint8_t* bytes, uint64_t n);
// Whether the next n bytes can be read without waiting for a pipe: a read-ahead holds
// them, or the input is read through stdio (a file, or a reader the caller provides).
int inputHolds(FrameInput* input, uint64_t n);
// Waits up to the given time for the next n bytes to be held by the read-ahead: 1 when they
// are (or the input is read through stdio), 0 when not yet, -1 when they will not come so.
int waitInputHolds(FrameInput* input, uint64_t n, uint32_t milliseconds);
// The input's error indicator: a short read was an error rather than the end.
int inputFailed(FrameInput* input);

enum InputAfterEnd { inputEndsCleanly, inputContinues, inputReadError, inputEndIndicated };
// After an end marker: the input ends (cleanly, or with its error indicator set), or
// another byte follows and stays to be read.
InputAfterEnd inputAfterEnd(FrameInput* input);

// The next n bytes where the read-ahead holds them, without copying (see holdReadAhead);
// 0 when they must be read by copying. dropHeldInput then takes them.
uint32_t holdInput(FrameInput* input, uint64_t n, HeldSpan* spans, uint32_t maxSpans);
void dropHeldInput(FrameInput* input, uint64_t n);

// The next n bytes mapped straight from the input file, counted as taken, the mapping in
// *range for the caller to unmap; null (and nothing taken) when the input is no mappable
// file, the span is small (under 128 KiB), or they do not all lie within the size it had when
// handed over: they are then read as ever, and the read finds what the file holds.
const uint8_t* mapInput(FrameInput* input, uint64_t n, MappedRange* range);

// Whether the file still holds all the bytes of a mapping that mapInput made (1 when there
// is none). Cut shorter, the page the cut falls in reads as zeros past it, with no fault.
int mappedInputKept(FrameInput* input, const MappedRange* range);

// Lets the read-ahead, if any, hold up to room bytes beyond where the loop stands.
void grantInputRoom(FrameInput* input, uint64_t room);
