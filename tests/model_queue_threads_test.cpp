// The queue between scan and groups under threads: pieces come out in input order with
// the model of each CRN file, whichever thread finished first, through a ring that fills
// up; and the packer writes the same container on any number of threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bits/grow_buffer.h"
#include "crnsynth/synth_params.h"
#include "crnsynth/synth_stream.h"
#include "pack/model_queue.h"
#include "pack/packer.h"
#include "platform/threads.h"
#include "support/container_builder.h"

namespace {

// The copy is malloc'd because whoever takes the piece from the queue releases it with free(); the
// caller owns it until then.
uint8_t* copyOf(const Bytes& bytes) {
    uint8_t* copy = (uint8_t*)malloc(bytes.size());
    memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

TEST(ModelQueue, PiecesComeOutInOrderWithTheirModels) {
    std::vector<Bytes> files;
    // Seeds are tried upwards from 600 until twelve files under 20000 bytes are found; a larger
    // one is dropped and its seed skipped.
    for (uint64_t seed = 600; files.size() < 12; seed++) {
        GrowBuffer file = {};
        ASSERT_EQ(synthesizeRandomCrn(seed, &file), 1);
        if (file.size < 20000) files.emplace_back(file.data, file.data + file.size);
        freeGrowBuffer(&file);
    }
    files[5][files[5].size() - 2] ^= 0x40;   // fails its data check
    // The second pass sets the thread start limit to 0, and the queue must still start and give
    // the same order and results. -1 is the value put back after each pass.
    for (int threadLimit : {-1, 0}) {
        SCOPED_TRACE(threadLimit);
        setThreadStartLimitForTesting(threadLimit);
        ModelQueue queue;
        ASSERT_EQ(startModelQueue(&queue, 3, 4), 1);
        uint32_t pushed = 0, taken = 0;
        auto takeFront = [&] {
            PackItem* item = modelQueueFront(&queue, 1);
            ASSERT_NE(item, nullptr);
            // The offset serves as a sequence number here, so any piece out of order shows at
            // once.
            EXPECT_EQ(item->offset, taken);
            if (item->kind == packItemCrn) {
                // Each file pushes two pieces, the CRN one first: offset 10 is the damaged file 5,
                // offset 11 the stored piece after it.
                uint32_t file = taken / 2;
                EXPECT_EQ(item->result == crnModelOk, file != 5) << "file " << file;
                // Only a successful result leaves a model to free.
                if (item->result == crnModelOk) freeCrnModel(&item->model);
            }
            // The bytes go before the pop, since the item lives in a ring slot that may be reused
            // afterwards.
            free(item->bytes);
            popModelQueue(&queue);
            taken++;
        };
        for (const Bytes& file : files)
            for (PackItemKind kind : {packItemCrn, packItemStored}) {
                while (modelQueueFull(&queue)) takeFront();
                // One thread both pushes and takes, so room has to be made before a slot is
                // requested; 24 pieces pass through a ring of 4.
                PackItem* item = nextModelQueueSlot(&queue);
                item->kind = kind;
                item->offset = pushed++;
                item->bytes = copyOf(kind == packItemCrn ? file : bytesOf("between"));
                item->size = kind == packItemCrn ? file.size() : 7;
                item->modelled = kind == packItemCrn;
                item->charge = item->size;
                pushModelQueue(&queue);
            }
        while (!modelQueueEmpty(&queue)) takeFront();
        EXPECT_EQ(taken, pushed);
        // Every charge made at a push must have been returned by the pops, including that of the
        // file that failed.
        EXPECT_EQ(modelQueueLoad(&queue).charged, 0u);
        EXPECT_EQ(modelQueueLoad(&queue).waiting, 0u);
        stopModelQueue(&queue);
        setThreadStartLimitForTesting(-1);
    }
}

// Pieces that need no model pass the workers by: once the packer has popped them, a worker
// woken by the next CRN file must not take their emptied slots for waiting work.
TEST(ModelQueue, WorkersSkipPiecesPoppedBeforeThem) {
    GrowBuffer file = {};
    ASSERT_EQ(synthesizeRandomCrn(600, &file), 1);
    Bytes crn(file.data, file.data + file.size);
    freeGrowBuffer(&file);
    // Whether a worker wakes at the awkward moment depends on timing, so the sequence is repeated
    // on a fresh queue.
    for (int round = 0; round < 20; round++) {
        ModelQueue queue;
        ASSERT_EQ(startModelQueue(&queue, 1, 4), 1);
        auto push = [&](PackItemKind kind, const Bytes& bytes) {
            PackItem* item = nextModelQueueSlot(&queue);
            item->kind = kind;
            item->bytes = copyOf(bytes);
            item->size = bytes.size();
            item->modelled = kind == packItemCrn;
            item->charge = item->size;
            pushModelQueue(&queue);
        };
        auto pop = [&](PackItemKind kind) {
            // The result is read right after this call, so the front piece must not be handed over
            // before its model is finished.
            PackItem* item = modelQueueFront(&queue, 1);
            ASSERT_NE(item, nullptr);
            ASSERT_EQ(item->kind, kind);
            if (kind == packItemCrn) {
                EXPECT_EQ(item->result, crnModelOk);
                if (item->result == crnModelOk) freeCrnModel(&item->model);
            }
            free(item->bytes);
            popModelQueue(&queue);
        };
        // Each stored piece is popped before the next push, so the queue is empty again when the
        // CRN file arrives.
        for (int i = 0; i < 5; i++) {   // past the ring's length, so slots are reused
            push(packItemStored, bytesOf("between"));
            pop(packItemStored);
        }
        push(packItemCrn, crn);
        pop(packItemCrn);
        EXPECT_EQ(modelQueueLoad(&queue).waiting, 0u);
        EXPECT_EQ(modelQueueLoad(&queue).charged, 0u);
        stopModelQueue(&queue);
    }
}

Bytes packed(const Bytes& input, uint32_t threads) {
    char* data = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&data, &size);
    ContainerWriter writer = {out, 0, 0};
    PackSettings settings = {threads, 512ull << 20, 1ull << 20, 2ull << 20, nullptr, nullptr};
    PackStatistics statistics;
    // A failed check here does not return, so the stream is still closed and its buffer freed.
    EXPECT_EQ(packBytes(input.data(), input.size(), &settings, &writer, &statistics), packOk);
    // open_memstream guarantees data and size only after a flush or close, so the container is
    // copied after this line.
    fclose(out);
    Bytes container(data, data + size);
    free(data);
    return container;
}

TEST(PackThreads, SameContainerOnAnyThreadCount) {
    SynthStream stream;
    ASSERT_EQ(openSynthStream(&stream, 21, 2u << 20), 1);
    Bytes input(2u << 20);
    ASSERT_EQ(readSynthStream(&stream, input.data(), input.size()), input.size());
    closeSynthStream(&stream);
    // The single-threaded result is the yardstick: the others must match it byte for byte.
    Bytes reference = packed(input, 1);
    for (uint32_t threads : {2u, 7u}) EXPECT_EQ(packed(input, threads), reference) << threads;
}

}  // namespace
