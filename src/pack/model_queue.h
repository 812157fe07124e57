// The compressor's pieces of input between the scan and the groups, in input order: stored
// chunks, raw bytes and CRN files. The scan appends while worker threads model the CRN files
// and a writing thread takes pieces from the front, only once they are decided, so what is
// written never depends on which thread finished first, nor waits for the input.
#pragma once
#include <cstdint>
#include <pthread.h>

#include "common/limits.h"
#include "crn/crn_layout.h"
#include "pack/crn_model.h"
#include "platform/threads.h"
#include "rebuild/block_decoder.h"

enum PackItemKind : uint32_t {
    packItemStored = 0,   // at most maxStoredChunk bytes, one stored chunk
    packItemRaw,          // bytes between CRN files, a raw block
    packItemCrn,          // a whole CRN file
};

struct PackItem {
    PackItemKind kind;
    uint64_t offset;          // input offset of its first byte
    uint8_t* bytes;           // owned (malloc)
    uint64_t size;
    CrnLayout layout;         // CRN: its header
    int modelled;             // CRN: worth modelling; else it goes out raw at once
    CrnModel model;           // CRN: owned when result is crnModelOk
    CrnModelResult result;
    uint64_t charge;          // bytes it holds, estimated until its model is done
    uint32_t state;           // guarded by the queue's lock
};

struct ModelQueue {
    PackItem* items;          // ring of `capacity` slots
    uint32_t capacity;
    uint64_t first;           // items [first, end) are queued, by sequence number
    uint64_t end;
    uint64_t nextJob;         // no item before it waits for a worker
    uint64_t charged;         // sum of the queued items' charges
    uint64_t decidedCharge;   // of them, of the items decided
    uint32_t waiting;         // CRN items no worker has taken yet
    int closing;
    int finished;             // no more items will be queued
    int stopped;              // the taking side failed: nothing more is wanted
    pthread_mutex_t lock;
    pthread_cond_t toWorkers;
    pthread_cond_t toPacker;  // to the taking side: an item is queued or decided
    pthread_cond_t toScan;    // to the queuing side: room may have come free
    PlatformThread threads[maxThreadCount];
    uint32_t threadCount;     // started; with none, the packer models in its own thread
    DecodeScratch ownScratch; // the packer's, for modelling in its own thread
};

// Starts up to `threads` modelling threads. 0 when out of memory (nothing to stop then).
int startModelQueue(ModelQueue* queue, uint32_t threads, uint32_t capacity);
// Stops the threads and frees every item still queued.
void stopModelQueue(ModelQueue* queue);
// Read without the lock: for a thread that both queues and takes.
inline int modelQueueFull(const ModelQueue* queue) {
    return queue->end - queue->first == queue->capacity;
}
inline int modelQueueEmpty(const ModelQueue* queue) { return queue->end == queue->first; }
// The slot to fill next (the queue must not be full); it is cleared.
PackItem* nextModelQueueSlot(ModelQueue* queue);
// Queues the filled slot; a CRN item with `modelled` set goes to the workers.
void pushModelQueue(ModelQueue* queue);
// The front item once it is decided, or null: at once when `wait` is 0, else after
// waiting for it (null then only when the queue is empty and finished, or stopped).
PackItem* modelQueueFront(ModelQueue* queue, int wait);
// When an item of `charge` bytes more may be queued: the queue is empty, or it has a free
// slot, fewer than `waiting` CRN items waiting for a worker, holds at most `charge` bytes
// with it, and, while its front is decided but not yet taken, at most `outputBacklog`
// bytes of decided items.
struct ModelQueueRoom {
    uint64_t charge;
    uint64_t outputBacklog;
    uint32_t waiting;
};
// Waits for that room; 0 when the queue is stopped.
int waitForModelQueueRoom(ModelQueue* queue, uint64_t charge, const ModelQueueRoom* room);
// 1 when there is that room now (or the queue is stopped), without waiting.
int modelQueueHasRoom(ModelQueue* queue, uint64_t charge, const ModelQueueRoom* room);
// No more items will be queued.
void finishModelQueue(ModelQueue* queue);
// The taking side gives up: the queuing side stops at its next wait.
void failModelQueue(ModelQueue* queue);
int modelQueueStopped(ModelQueue* queue);
// Removes the front item, whose owned memory the caller has taken or freed.
void popModelQueue(ModelQueue* queue);
struct ModelQueueLoad {
    uint64_t charged;   // bytes the queued items hold
    uint32_t waiting;   // CRN items waiting for a worker
};
ModelQueueLoad modelQueueLoad(ModelQueue* queue);
// Bytes a CRN file is expected to hold while it is modelled: the file, the decoder's copy
// that proves the model, the streams and the content read from the file.
uint64_t modelMemoryEstimate(const CrnLayout* layout);
