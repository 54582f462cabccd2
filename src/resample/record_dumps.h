// The record builder's debug dumps, by the event that writes them: the
// positions of a record's points (NARO_DEBUG_DUMP_INDEX), the samples each
// channel's points start from (NARO_DEBUG_DUMP_INPUT) and each channel's
// record (NARO_DEBUG_DUMP_OUTPUT). Each file is started afresh by the first
// record of a run and appended to by the ones after it; every record ends
// with an empty line. The line formats live here only; the file names and
// when each starts afresh are in the dump table (common/trace_events.h).
#pragma once
#include <cstdint>

#include "resample/resample.h"
#include "sample/data_fifo.h"

namespace naro {

// dump_file::record_index: "index, fraction" per point.
void dump_record_index(const record_job &job) noexcept;
// dump_file::record_input, per channel: the sample at each point's index.
void dump_record_input(const record_job &job, std::int32_t channel, const level_view &level) noexcept;
// dump_file::record_output, per channel: each point's value.
void dump_record_output(const record_job &job, std::int32_t channel, const double *values) noexcept;

}  // namespace naro
