// The record builder's debug dumps, by the event that writes them: the
// positions of a record's points (NARO_DEBUG_DUMP_INDEX), the samples each
// channel's points start from (NARO_DEBUG_DUMP_INPUT) and each channel's
// record (NARO_DEBUG_DUMP_OUTPUT). Each file is started afresh by the first
// record of a run and appended to by the ones after it; every record ends
// with an empty line. The file names and line formats live here only.
#pragma once
#include <cstdint>

#include "resample/resample.h"
#include "sample/data_fifo.h"

namespace naro {

// "./ResampleIndex.txt": "index, fraction" per point.
void dump_record_index(const record_job &job) noexcept;
// "./ResampleIn<channel>.txt": the sample at each point's index.
void dump_record_input(const record_job &job, std::int32_t channel, const level_view &level) noexcept;
// "./ResampleOut<channel>.txt": each point's value.
void dump_record_output(const record_job &job, std::int32_t channel, const double *values) noexcept;

}  // namespace naro
