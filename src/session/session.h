// The session record and the process-wide session table. A session is one
// acquisition set-up: its configuration, run-time state, FIFOs and queues.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "acquisition/acquisition.h"
#include "acquisition/machine_state.h"
#include "acquisition/sample_clock.h"
#include "common/error_log.h"
#include "common/fixed_ring.h"
#include "common/interface_values.h"
#include "common/memory.h"
#include "common/split_seconds.h"
#include "common/trace.h"
#include "naro_resample.h"
#include "resample/resample.h"
#include "sample/data_fifo.h"
#include "tach/tach.h"

namespace naro {

constexpr int kMaxSessions = 20;
constexpr std::int32_t kHandleBase = 1000;
constexpr std::int32_t kMaxChannels = 10000;
constexpr std::int32_t kMaxBlockSize = 65536;

// What init fixes for the life of the session (a reset keeps it).
struct session_config {
    std::int32_t num_channels = 0;
    std::int32_t num_tach_channels = 0;
    double sample_rate = 0.0;
    naro::oversample oversample_rate = naro::oversample::filtered;
    std::int32_t block_size = 0;
    std::int32_t pulses_per_rev = 1;
    std::int32_t phase_ref_channel = -1;
    std::int32_t freq_ref_channel = 0;
    naro::arm_source arm_source = naro::arm_source::immediate;
    std::int32_t arm_count = 0;
    naro::trigger_source trigger_source = naro::trigger_source::at_arm;
    std::int32_t trigger_count = 0;
    std::uint32_t debug_flags = 0;
};

// What the setup calls change while the machine is idle (a reset restores
// the defaults).
struct session_settings {
    double arm_start = 0.0;
    double arm_delta = 1.0;
    double arm_stop = 10.0;
    naro::arm_mode arm_mode = naro::arm_mode::rising;
    double trigger_spacing = 0.0;
    double analog_trigger_level = 0.0;
    double analog_trigger_hysteresis = 0.01;
    trigger_slope analog_trigger_slope = trigger_slope::rising;
    double order_resolution = 1.0;
    double max_order = 0.0;
    std::int32_t record_length = 1;
};

// One session: the composition of its parts. Each part owns what it holds;
// the session's own storage comes from make_session and goes with
// destroy_session.
struct session_info {
    session_config cfg;
    session_settings settings;
    sample_clock clock;
    data_fifo_bank data_fifo;
    tach_bank tach;
    analog_detector analog;
    acquisition_state acq;
    resample_buffer records;
    error_log errors;
};

// Process-wide state.
// The open sessions by slot. Slots are written only by init and close, under
// the table lock, and read without it by every call's handle look-up.
extern std::atomic<session_info *> session_table[kMaxSessions];
// Open sessions; changed only under the table lock.
extern std::int32_t session_count;

// The acquisition machine's view of the session: a copy of what it reads of
// the configuration and settings, and the parts it drives.
machine machine_of(session_info *s) noexcept;

// The handle check: the session, or null (the caller returns -1017).
session_info *find_session(std::int32_t handle) noexcept;
void reset_session_info(session_info *s) noexcept;

// Makes the data FIFO, the resampling buffer and the coefficient arrays match
// max_order and record_length, all or nothing: 0, -1010 or -1024.
std::int32_t rebuild_for_settings(session_info *s) noexcept;
// The resampling buffers for record_length and, in order mode, the speed
// model arrays, both or neither: 0 or -1010.
std::int32_t update_resampling_buffer(session_info *s) noexcept;

// Diagnostics.
inline void trace(const session_info *s, std::uint32_t bit, trace_event e) noexcept {
    trace(s->cfg.debug_flags, bit, e);
}
inline void trace_internal(const session_info *s, trace_event e) noexcept {
    trace_internal(s->cfg.debug_flags, e);
}

// Error reporting: the session's log (common/error_log.h) with its debug flags.
void post_error(session_info *s, std::int32_t code) noexcept;
void post_error_quiet(session_info *s, std::int32_t code) noexcept;  // no diagnostic print
void clean_error_queue(session_info *s) noexcept;
const char *error_text(std::int32_t code) noexcept;  // null for an unknown code
std::int32_t error_message(std::int32_t code, std::int32_t length, char *message) noexcept;

// Exported calls, implemented in C++ and wrapped by the C boundary.
std::int32_t api_init(std::int32_t num_channels, std::int32_t num_tach_channels, double sample_rate,
                      std::int32_t oversample_rate, std::int32_t block_size, std::int32_t pulses_per_rev,
                      std::int32_t phase_ref_channel, std::int32_t freq_ref_channel,
                      std::int32_t arm_source, std::int32_t arm_count, std::int32_t trigger_source,
                      std::int32_t trigger_count, double trigger_spacing, std::uint32_t debug_flags,
                      std::int32_t *out_handle);
std::int32_t api_close(std::int32_t handle);
std::int32_t api_reset(std::int32_t handle);
std::int32_t api_get_error(std::int32_t handle, std::int32_t *out_code, std::int32_t length,
                           char *message);
std::int32_t api_order_setup(std::int32_t handle, double order_resolution, double max_order,
                             std::int32_t *out_record_length);
std::int32_t api_arm_setup(std::int32_t handle, double arm_start, double arm_delta, double arm_stop,
                           std::int32_t arm_mode);
std::int32_t api_analog_trigger_setup(std::int32_t handle, double level, double hysteresis,
                                      std::int32_t slope);
struct process_args {
    std::int32_t num_blocks;
    const double *data;
    double data_seconds;
    double data_fraction;
    const std::int32_t *edge_counts;
    const double *const *edge_seconds;
    const double *const *edge_fractions;
    std::int32_t max_records;
    std::int32_t output_capacity;
    std::int32_t *out_freq_channel;
    std::int32_t *out_records_done;
    double *out_record_seconds;
    double *out_record_fraction;
    double *out_record_rpm;
    double *out_point_seconds;
    double *out_point_fraction;
    double *out_data;
    double *out_rpm;
    double *out_time_seconds;
    double *out_time_fraction;
    std::int32_t *out_state;
};
std::int32_t api_process(std::int32_t handle, const process_args &a);
std::int32_t api_abort(std::int32_t handle);

}  // namespace naro
