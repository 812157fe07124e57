// Admission of a CRN block into its group's memory budget, and the group's rebuild.
#include "container/crn_admission.h"

#include "common/stream_roles.h"
#include "container/worker_pool.h"
#include "crn/crn_header.h"

uint64_t crnBlockCharge(const CrnLayout* layout) {
    // The output buffer, and for DXT1 the per-block endpoint array of the block map.
    uint64_t charge = layout->fileSize;
    if (layout->format == crnFormatDxt1) charge += 4 * layout->totalBlocks;
    return charge;
}

int admitCrnBlock(BlockJob* job, uint64_t roomLeft, uint64_t* charge) {
    const ByteCursor* stored = &job->streams.streams[streamStored];
    if (!validateCrnHeader(&job->layout, stored->data, stored->size)) {
        noteBlockFailure(&job->failure, decodeCauseCrnHeader, decodeNoStream);
        return 0;
    }
    if (job->layout.fileSize > maxCrnFileSize) {
        noteBlockFailure(&job->failure, decodeCauseCrnTooLarge, decodeNoStream);
        return 0;
    }
    uint64_t cost = crnBlockCharge(&job->layout);
    if (cost > roomLeft) {
        noteBlockFailure(&job->failure, decodeCauseCrnOverRoom, decodeNoStream);
        return 0;
    }
    job->rebuild = 1;
    *charge = cost;
    return 1;
}

int rebuildGroup(BlockJob* jobs, uint32_t jobCount, uint32_t effectiveThreads) {
    return runWorkers(jobs, jobCount, effectiveThreads);
}
