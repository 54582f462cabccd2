// Order resampling: the interpolation kernel table, the resample positions of
// a record's points and the production of the records.
#pragma once
#include <cstdint>

#include "session/memory.h"

namespace naro {

struct session_info;
struct trigger_event;
struct record_sink;

// Where each point of the record being built lies: the first of its ten
// input samples and the interpolation fraction, for record_length points.
struct resample_buffer {
    owned_array<std::int64_t> resample_index;
    owned_array<double> resample_frac;
    std::int32_t resample_length = 0;  // entries the buffers hold
    const double *kernel_table = nullptr;
};

// Buffers for records of `length` points (at least one) reading the given
// kernel table; empty buffers (resample_index null) when memory runs out.
resample_buffer make_resample_buffer(std::int32_t length, const double *kernel_table) noexcept;

constexpr std::int32_t kKernelSize = 10240;  // 10 taps x 1024 phases
extern double resample_kernel_table[kKernelSize + 1];

void build_kernel_table(double *table, std::int32_t size) noexcept;

// The positions of a record whose trigger locate_angle placed pulses_past_edge
// pulses past located_edge (edge mode uses the edge alone), written to the
// resampling buffers and, when the sink has them, to its point times.
std::int32_t order_positions(std::uint64_t window_edges, session_info *s, const record_sink &sink,
                             std::uint64_t located_edge, double pulses_past_edge, double sample_period,
                             double position_offset) noexcept;
std::int32_t edge_positions(session_info *s, const record_sink &sink, std::uint64_t located_edge, double sample_period,
                            double position_offset) noexcept;

// One trigger becomes one record per channel, written to the sink: 0, or the
// code that kept it from being made (the caller posts it).
std::int32_t process_trigger(session_info *s, record_sink &sink, const trigger_event &trigger) noexcept;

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
