// Admission of CRN blocks into a group's budget, and their rebuilding.
#pragma once
#include <cstdint>
#include "container/block_job.h"

enum : uint32_t { maxCrnFileSize = 268435456 };

// Bytes a CRN file costs the decoder: its size, plus 4 per block for DXT1.
uint64_t crnBlockCharge(const CrnLayout* layout);
// Validates the header into job->layout and sets job->rebuild; 1 with *charge set, or 0
// with the cause in job->failure.
int admitCrnBlock(BlockJob* job, uint64_t roomLeft, uint64_t* charge);
// 1 when every admitted block was rebuilt; else 0 with the cause in the failure of the
// first failing block, which is found whichever thread fails first.
int rebuildGroup(BlockJob* jobs, uint32_t jobCount, uint32_t effectiveThreads);
