// Two decodes at once in one process, each with its own worker threads: nothing is shared
// between them, so each gets exactly its own output (ThreadSanitizer watches the rest).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "crn/crn_layout.h"
#include "qvtx/qvtx.h"
#include "support/container_builder.h"
#include "support/decode_runs.h"
#include "support/program_run.h"

namespace {

// Builds two containers with different CRN blocks and decodes each six times on its own thread,
// leaving the outcome in a Job. A Job is touched by one thread alone until the join, and the main
// thread checks it afterwards.
struct Job {
    Bytes input;
    Bytes expected;
    qvtx_result result = QVTX_ERROR_USAGE;
    bool same = false;
};

void decodeRepeatedly(Job* job, int rounds) {
    const qvtx_decode_options options = {3, 64u << 20};
    for (int i = 0; i < rounds; i++) {
        void* output = nullptr;
        size_t size = 0;
        job->result = qvtx_decode_memory(job->input.data(), job->input.size(), &output, &size, &options);
        // Sizes are compared first, so memcmp never reads past either buffer.
        job->same = size == job->expected.size() && memcmp(output, job->expected.data(), size) == 0;
        free(output);
        // Stopping at the first bad round keeps a later good one from overwriting its outcome.
        if (job->result != QVTX_OK || !job->same) return;
    }
}

TEST(LibraryThreads, TwoDecodesAtOnceEachGetTheirOwnBytes) {
    Job jobs[2];
    const CrnSampleShape shapes[2] = {{crnFormatDxt1, 64, 32, 3, 1, 24, 11}, {crnFormatDxt5, 32, 32, 2, 6, 24, 12}};
    for (int j = 0; j < 2; j++) {
        std::vector<ContainerBlock> blocks;
        for (uint64_t k = 0; k < 4; k++) {
            CrnSample sample;
            CrnSampleShape shape = shapes[j];
            // Seeds run 11, 111, 211, 311 for the first job and 12 to 312 for the second, so no
            // block shares a seed with another.
            shape.seed += 100 * k;
            ASSERT_TRUE(makeCrnSample(shape, &sample));
            blocks.push_back(sample.block);
            appendAll(jobs[j].expected, sample.file);
        }
        jobs[j].input = buildContainer({blockGroupFrame(blocks), storedChunkFrame(bytesOf("end"))});
        appendAll(jobs[j].expected, bytesOf("end"));
    }
    std::thread first(decodeRepeatedly, &jobs[0], 6);
    std::thread second(decodeRepeatedly, &jobs[1], 6);
    // Both joins must come before the jobs are read.
    first.join();
    second.join();
    for (const Job& job : jobs) {
        EXPECT_EQ(job.result, QVTX_OK) << qvtx_result_text(job.result);
        EXPECT_TRUE(job.same);
    }
}

}  // namespace
