// Order resampling: the interpolation kernel table, the resample positions of
// a record's points and the production of the records.
#pragma once
#include <cstdint>

#include "common/memory.h"

namespace naro {

struct data_fifo_bank;
struct tach_fifo_channel;

// Where each point of the record being built lies: the first of its ten
// input samples and the interpolation fraction, for record_length points.
struct resample_buffer {
    owned_array<std::int64_t> resample_index;
    owned_array<double> resample_frac;
    std::int32_t resample_length = 0;  // entries the buffers hold
    const double *kernel_table = nullptr;
};

// The caller's output arrays for one process call and what has been written
// to them so far. It lives on the process call's stack and is handed down;
// no part of the session keeps it.
struct record_sink {
    std::int32_t max_records = 0;
    std::int32_t output_capacity = 0;
    std::int32_t records_done = 0;
    double *record_seconds = nullptr;
    double *record_fraction = nullptr;
    double *record_rpm = nullptr;
    double *point_seconds = nullptr;
    double *point_fraction = nullptr;
    double *data = nullptr;
};

// A trigger waiting for its record.
struct trigger_event {
    double time;  // seconds from the session's time origin
    double rpm;
};

// What the record builder reads for one record, and the buffers it fills:
// handed down by the machine, which owns none of it.
struct record_job {
    std::int32_t num_channels;
    double sample_rate;
    std::int32_t pulses_per_rev;
    std::uint32_t debug_flags;
    std::int32_t record_length;
    double order_resolution;
    double max_order;
    double origin_seconds;   // the time base
    double origin_fraction;
    double data_start_time;
    const data_fifo_bank *fifo;
    const tach_fifo_channel *speed;  // the speed reference's edges and model
    resample_buffer *buffer;
    bool first_of_run;  // no record yet since the run began: dump files start afresh
    bool after_gap;     // the held samples began after a data gap
};

// Buffers for records of `length` points (at least one) reading the given
// kernel table; empty buffers (resample_index null) when memory runs out.
resample_buffer make_resample_buffer(std::int32_t length, const double *kernel_table) noexcept;

constexpr std::int32_t kKernelSize = 10240;  // 10 taps x 1024 phases
extern double resample_kernel_table[kKernelSize + 1];

void build_kernel_table(double *table, std::int32_t size) noexcept;

// What became of placing a record's points.
enum class positions_outcome : std::int32_t {
    placed,            // every point has its position
    point_unusable,    // a point the speed model cannot reach (the shaft stands still within the
                       // record), or one no index can name
    segments_used_up,  // order mode: the window's segments ended before the last point
    edges_missing,     // edge mode: the record's edges have not all arrived
};

// The positions of a record whose trigger locate_angle placed pulses_past_edge
// pulses past located_edge (edge mode uses the edge alone), written to the
// resampling buffers and, when the sink has them, to its point times.
positions_outcome order_positions(std::uint64_t window_edges, const record_job &job, const record_sink &sink,
                                  std::uint64_t located_edge, double pulses_past_edge, double sample_period,
                                  double position_offset) noexcept;
positions_outcome edge_positions(const record_job &job, const record_sink &sink, std::uint64_t located_edge,
                                 double sample_period, double position_offset) noexcept;

// What became of one trigger's record; the machine turns it into the codes it
// posts and into what it waits for.
enum class record_outcome : std::int32_t {
    written,               // the record is in the sink
    no_room,               // the sink takes no further record: kept for the next call
    wait_for_samples,      // its samples have not all arrived: kept
    wait_for_edges,        // the edges it needs have not all arrived: kept
    held,                  // its newest edge may be a glitch: kept, without a code, until later edges tell
    dropped_quietly,       // an odd place or a data gap lies within it (reported when found): dropped
    dropped_and_reported,  // it can never be made: dropped, its code reported
    failed,                // the session cannot make records as it stands: the run ends
};

struct record_result {
    record_outcome outcome;
    // The code that names the reason (0 when written or held); the machine
    // posts it for every outcome but written, held and dropped_quietly.
    std::int32_t code;
    // Dropped because the samples or edges it needs have left their FIFO for
    // good: reported once more as dropped, and a call that meets such drops
    // no later than the one before ends at once.
    bool data_gone;
};

// One trigger becomes one record per channel, written to the sink.
record_result process_trigger(const record_job &job, record_sink &sink, const trigger_event &trigger) noexcept;

// Ten-tap interpolation of count points from one FIFO level (a ring of src_len
// doubles). out[i] sums src[(index[i] + m) mod src_len] * kernel[p + 1024 m]
// from 0.0 in increasing m, p the phase of frac[i]. 0, or -1011 for a null pointer.
std::int32_t interpolate_channel(const double *src, std::int64_t src_len, double *out,
                                 std::int32_t count, const std::int64_t *index, const double *frac,
                                 const double *kernel) noexcept;
std::int32_t interpolate_channel_scalar(const double *src, std::int64_t src_len, double *out,
                                        std::int32_t count, const std::int64_t *index,
                                        const double *frac, const double *kernel) noexcept;
// The same points from nch rings of equal length (srcs[c] into outs[c]): the
// vector loops fetch each group's weights once for all the channels. Every
// output equals interpolate_channel's bit for bit. 0, or -1011 (nothing
// written) for a null pointer.
std::int32_t interpolate_channels(const double *const *srcs, std::int32_t nch, std::int64_t src_len,
                                  double *const *outs, std::int32_t count, const std::int64_t *index,
                                  const double *frac, const double *kernel) noexcept;
// The plain version: interpolate_channel_scalar channel by channel.
std::int32_t interpolate_channels_scalar(const double *const *srcs, std::int32_t nch, std::int64_t src_len,
                                         double *const *outs, std::int32_t count, const std::int64_t *index,
                                         const double *frac, const double *kernel) noexcept;

}  // namespace naro
