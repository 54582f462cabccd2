// The record builder's debug dumps.
#include "resample/record_dumps.h"

#include <cstdio>

#include "common/trace_events.h"

namespace naro {

namespace {

// Callers treat a null result as no dump and write nothing.
std::FILE *open_record_dump(const record_job &job, dump_file d, std::int32_t channel = 0) noexcept {
    dump_site at;
    at.channel = static_cast<int>(channel);
    at.new_run = job.first_of_run;
    return open_dump(job.debug_flags, d, at);
}

// C++ % keeps the dividend's sign, so negatives are shifted into range. For example, index -3 with
// len 8 gives -3, then 5.
std::int64_t ring_slot(std::int64_t index, std::int64_t len) noexcept {
    std::int64_t j = index % len;
    return j < 0 ? j + len : j;
}

}  // namespace

void dump_record_index(const record_job &job) noexcept {
    std::FILE *f = open_record_dump(job, dump_file::record_index);
    if (!f) return;
    for (std::int32_t j = 0; j < job.record_length; ++j)
        std::fprintf(f, "%g, %g\n", static_cast<double>(job.buffer->resample_index[j]), job.buffer->resample_frac[j]);
    std::fprintf(f, "\n");
    std::fclose(f);
}

void dump_record_input(const record_job &job, std::int32_t channel, const level_view &level) noexcept {
    std::FILE *f = open_record_dump(job, dump_file::record_input, channel);
    if (!f) return;
    for (std::int32_t j = 0; j < job.record_length; ++j)
        std::fprintf(f, "%g\n", level.ring[ring_slot(job.buffer->resample_index[j], level.length)]);
    std::fprintf(f, "\n");
    std::fclose(f);
}

void dump_record_output(const record_job &job, std::int32_t channel, const double *values) noexcept {
    std::FILE *f = open_record_dump(job, dump_file::record_output, channel);
    if (!f) return;
    // Values are the channel's record just written to the sink, record_length of them.
    for (std::int32_t j = 0; j < job.record_length; ++j) std::fprintf(f, "%g\n", values[j]);
    std::fprintf(f, "\n");
    std::fclose(f);
}

}  // namespace naro
