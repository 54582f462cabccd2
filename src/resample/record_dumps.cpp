// The record builder's debug dumps.
#include "resample/record_dumps.h"

#include <cstdio>

#include "naro_resample.h"

namespace naro {

namespace {

constexpr const char *kIndexDump = "./ResampleIndex.txt";
// Channel dumps are named by the prefix, the channel number and ".txt".
constexpr const char *kInputDump = "./ResampleIn";
constexpr const char *kOutputDump = "./ResampleOut";

std::FILE *open_dump(const record_job &job, const char *name) noexcept {
    return std::fopen(name, job.first_of_run ? "w" : "a");
}

std::FILE *open_channel_dump(const record_job &job, const char *prefix, std::int32_t channel) noexcept {
    char name[64];
    std::snprintf(name, sizeof name, "%s%d.txt", prefix, static_cast<int>(channel));
    return open_dump(job, name);
}

std::int64_t ring_slot(std::int64_t index, std::int64_t len) noexcept {
    std::int64_t j = index % len;
    return j < 0 ? j + len : j;
}

}  // namespace

void dump_record_index(const record_job &job) noexcept {
    if (!(job.debug_flags & NARO_DEBUG_DUMP_INDEX)) return;
    std::FILE *f = open_dump(job, kIndexDump);
    if (!f) return;
    for (std::int32_t j = 0; j < job.record_length; ++j)
        std::fprintf(f, "%g, %g\n", static_cast<double>(job.buffer->resample_index[j]), job.buffer->resample_frac[j]);
    std::fprintf(f, "\n");
    std::fclose(f);
}

void dump_record_input(const record_job &job, std::int32_t channel, const level_view &level) noexcept {
    if (!(job.debug_flags & NARO_DEBUG_DUMP_INPUT)) return;
    std::FILE *f = open_channel_dump(job, kInputDump, channel);
    if (!f) return;
    for (std::int32_t j = 0; j < job.record_length; ++j)
        std::fprintf(f, "%g\n", level.ring[ring_slot(job.buffer->resample_index[j], level.length)]);
    std::fprintf(f, "\n");
    std::fclose(f);
}

void dump_record_output(const record_job &job, std::int32_t channel, const double *values) noexcept {
    if (!(job.debug_flags & NARO_DEBUG_DUMP_OUTPUT)) return;
    std::FILE *f = open_channel_dump(job, kOutputDump, channel);
    if (!f) return;
    for (std::int32_t j = 0; j < job.record_length; ++j) std::fprintf(f, "%g\n", values[j]);
    std::fprintf(f, "\n");
    std::fclose(f);
}

}  // namespace naro
