// The ordered queue between scan and groups, and the threads that model its CRN files.
#include "pack/model_queue.h"

#include <cstdlib>
#include <cstring>

#include "rebuild/block_decoder.h"

namespace {

enum : uint32_t { itemWaiting = 0, itemTaken, itemDone };

PackItem* slotOf(ModelQueue* queue, uint64_t sequence) {
    return &queue->items[sequence % queue->capacity];
}

// In the thread's scratch, kept from file to file; the endpoint array, which grows with a
// file's blocks, goes after each file, as the file's charge no longer covers it.
void modelItem(PackItem* item, DecodeScratch* scratch) {
    item->result = modelCrnFile(item->bytes, item->size, &item->model, nullptr, scratch);
    releaseEndpointArray(scratch);
}

// With the lock held: the item's real holding replaces the estimate.
void finishItem(ModelQueue* queue, PackItem* item) {
    uint64_t charge = item->size;
    if (item->result == crnModelOk) charge += crnModelStreamBytes(&item->model);
    queue->charged = queue->charged - item->charge + charge;
    queue->decidedCharge += charge;
    item->charge = charge;
    item->state = itemDone;
    pthread_cond_broadcast(&queue->toPacker);
    pthread_cond_broadcast(&queue->toScan);
}

// With the lock held: the next item waiting for a worker, marked taken, or null.
PackItem* takeJob(ModelQueue* queue) {
    // Items the packer has popped since are gone: their zeroed slots would read as waiting,
    // and a slot past the ring's length may already be refilled for a later item.
    if (queue->nextJob < queue->first) queue->nextJob = queue->first;
    while (queue->nextJob < queue->end && slotOf(queue, queue->nextJob)->state != itemWaiting)
        queue->nextJob++;
    if (queue->nextJob == queue->end) return nullptr;
    PackItem* item = slotOf(queue, queue->nextJob++);
    item->state = itemTaken;
    queue->waiting--;
    pthread_cond_broadcast(&queue->toScan);
    return item;
}

void* modelWorker(void* argument) {
    ModelQueue* queue = (ModelQueue*)argument;
    DecodeScratch scratch = {};
    pthread_mutex_lock(&queue->lock);
    for (;;) {
        PackItem* item = takeJob(queue);
        if (!item) {
            if (queue->closing) break;
            pthread_cond_wait(&queue->toWorkers, &queue->lock);
            continue;
        }
        pthread_mutex_unlock(&queue->lock);
        modelItem(item, &scratch);
        pthread_mutex_lock(&queue->lock);
        finishItem(queue, item);
    }
    pthread_mutex_unlock(&queue->lock);
    releaseDecodeScratch(&scratch);
    return nullptr;
}

void freeItem(PackItem* item) {
    free(item->bytes);
    if (item->kind == packItemCrn && item->result == crnModelOk) freeCrnModel(&item->model);
    memset(item, 0, sizeof *item);
}

}  // namespace

uint64_t modelMemoryEstimate(const CrnLayout* layout) {
    // Measured: the content takes about 4 bytes per block for DXT1 and 8 for DXT5, the
    // streams about 5 and 17; the file, the decoder's copy of it, and stream 8's copy of
    // its header, tables and tails take up to three times its size.
    uint64_t perBlock = layout->format == crnFormatDxt5 ? 25 : 9;
    return 3ull * layout->fileSize + perBlock * layout->totalBlocks + (64u << 10);
}

int startModelQueue(ModelQueue* queue, uint32_t threads, uint32_t capacity) {
    memset(queue, 0, sizeof *queue);
    queue->items = (PackItem*)calloc(capacity, sizeof(PackItem));
    if (!queue->items) return 0;
    queue->capacity = capacity;
    pthread_mutex_init(&queue->lock, nullptr);
    pthread_cond_init(&queue->toWorkers, nullptr);
    pthread_cond_init(&queue->toPacker, nullptr);
    pthread_cond_init(&queue->toScan, nullptr);
    if (threads > maxThreadCount) threads = maxThreadCount;
    // A thread that cannot start only costs speed; with none, the packer models itself.
    while (queue->threadCount < threads &&
           startThread(&queue->threads[queue->threadCount], modelWorker, queue))
        queue->threadCount++;
    return 1;
}

void stopModelQueue(ModelQueue* queue) {
    pthread_mutex_lock(&queue->lock);
    queue->closing = 1;
    // Waiting items are not worth modelling any more: the run is over.
    for (uint64_t s = queue->nextJob > queue->first ? queue->nextJob : queue->first; s < queue->end; s++)
        if (slotOf(queue, s)->state == itemWaiting) {
            slotOf(queue, s)->state = itemDone;
            queue->waiting--;
        }
    pthread_cond_broadcast(&queue->toWorkers);
    pthread_mutex_unlock(&queue->lock);
    for (uint32_t i = 0; i < queue->threadCount; i++) joinThread(&queue->threads[i]);
    for (uint64_t s = queue->first; s < queue->end; s++) freeItem(slotOf(queue, s));
    releaseDecodeScratch(&queue->ownScratch);
    free(queue->items);
    pthread_mutex_destroy(&queue->lock);
    pthread_cond_destroy(&queue->toWorkers);
    pthread_cond_destroy(&queue->toPacker);
    pthread_cond_destroy(&queue->toScan);
    memset(queue, 0, sizeof *queue);
}

PackItem* nextModelQueueSlot(ModelQueue* queue) {
    PackItem* item = slotOf(queue, queue->end);
    memset(item, 0, sizeof *item);
    return item;
}

void pushModelQueue(ModelQueue* queue) {
    PackItem* item = slotOf(queue, queue->end);
    bool job = item->kind == packItemCrn && item->modelled;
    item->result = job ? crnModelOk : crnModelUnreadable;
    pthread_mutex_lock(&queue->lock);
    item->state = job ? itemWaiting : itemDone;
    queue->charged += item->charge;
    if (!job) queue->decidedCharge += item->charge;
    queue->end++;
    if (job) {
        queue->waiting++;
        pthread_cond_signal(&queue->toWorkers);
    }
    pthread_cond_broadcast(&queue->toPacker);
    pthread_mutex_unlock(&queue->lock);
}

PackItem* modelQueueFront(ModelQueue* queue, int wait) {
    pthread_mutex_lock(&queue->lock);
    PackItem* front = nullptr;
    while (!queue->stopped) {
        if (queue->first == queue->end) {
            if (!wait || queue->finished) break;
            pthread_cond_wait(&queue->toPacker, &queue->lock);
            continue;
        }
        PackItem* item = slotOf(queue, queue->first);
        if (item->state == itemDone) {
            front = item;
            break;
        }
        if (!wait) break;
        if (queue->threadCount == 0 && item->state == itemWaiting) {
            item->state = itemTaken;
            queue->waiting--;
            pthread_mutex_unlock(&queue->lock);
            modelItem(item, &queue->ownScratch);
            pthread_mutex_lock(&queue->lock);
            finishItem(queue, item);
            continue;
        }
        pthread_cond_wait(&queue->toPacker, &queue->lock);
    }
    pthread_mutex_unlock(&queue->lock);
    return front;
}

void popModelQueue(ModelQueue* queue) {
    pthread_mutex_lock(&queue->lock);
    PackItem* item = slotOf(queue, queue->first);
    queue->charged -= item->charge;
    queue->decidedCharge -= item->charge;
    memset(item, 0, sizeof *item);
    queue->first++;
    pthread_cond_broadcast(&queue->toScan);
    pthread_mutex_unlock(&queue->lock);
}

namespace {
// With the lock held.
bool hasRoom(ModelQueue* queue, uint64_t charge, const ModelQueueRoom* room) {
    if (queue->stopped || queue->first == queue->end) return true;
    // A decided front that is still there waits for the output, not for a worker.
    bool outputBehind = slotOf(queue, queue->first)->state == itemDone;
    return queue->end - queue->first < queue->capacity && queue->charged + charge <= room->charge &&
           queue->waiting < room->waiting &&
           (!outputBehind || queue->decidedCharge <= room->outputBacklog);
}
}  // namespace

int waitForModelQueueRoom(ModelQueue* queue, uint64_t charge, const ModelQueueRoom* room) {
    pthread_mutex_lock(&queue->lock);
    while (!hasRoom(queue, charge, room)) pthread_cond_wait(&queue->toScan, &queue->lock);
    int ok = !queue->stopped;
    pthread_mutex_unlock(&queue->lock);
    return ok;
}

int modelQueueHasRoom(ModelQueue* queue, uint64_t charge, const ModelQueueRoom* room) {
    pthread_mutex_lock(&queue->lock);
    int has = hasRoom(queue, charge, room);
    pthread_mutex_unlock(&queue->lock);
    return has;
}

void finishModelQueue(ModelQueue* queue) {
    pthread_mutex_lock(&queue->lock);
    queue->finished = 1;
    pthread_cond_broadcast(&queue->toPacker);
    pthread_mutex_unlock(&queue->lock);
}

void failModelQueue(ModelQueue* queue) {
    pthread_mutex_lock(&queue->lock);
    queue->stopped = 1;
    pthread_cond_broadcast(&queue->toScan);
    pthread_cond_broadcast(&queue->toPacker);
    pthread_mutex_unlock(&queue->lock);
}

int modelQueueStopped(ModelQueue* queue) {
    pthread_mutex_lock(&queue->lock);
    int stopped = queue->stopped;
    pthread_mutex_unlock(&queue->lock);
    return stopped;
}

ModelQueueLoad modelQueueLoad(ModelQueue* queue) {
    pthread_mutex_lock(&queue->lock);
    ModelQueueLoad load = {queue->charged, queue->waiting};
    pthread_mutex_unlock(&queue->lock);
    return load;
}
