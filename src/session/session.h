// The session record and the process-wide session table. A session is one
// acquisition set-up: its configuration, run-time state, FIFOs and queues.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "naro_resample.h"
#include "session/ring_queue.h"

namespace naro {

struct data_fifo_bank;
struct tach_fifo_channel;

constexpr int kMaxSessions = 20;
constexpr std::int32_t kHandleBase = 1000;
constexpr std::int32_t kErrorQueueCapacity = 20;
constexpr std::int32_t kTriggerQueueCapacity = 100;
constexpr std::int32_t kMaxChannels = 10000;
constexpr std::int32_t kMaxBlockSize = 65536;

enum : std::int32_t {
    STATE_IDLE = 0,
    STATE_WF_START = 1,
    STATE_WF_ARM = 2,
    STATE_WF_TRIGGER = 3,
    STATE_PROCESS = 4,
};

struct trigger_event {
    double time;  // seconds from the session's time origin
    double rpm;
};

struct session_info {
    // Configuration stored by init and kept by every reset.
    std::int32_t num_channels;
    std::int32_t num_tach_channels;
    double sample_rate;
    std::int32_t oversample_rate;
    std::int32_t block_size;
    std::int32_t pulses_per_rev;
    std::int32_t phase_ref_channel;
    std::int32_t freq_ref_channel;
    std::uint32_t debug_flags;
    std::int32_t state;
    std::int32_t arm_source;
    std::int32_t arm_count;
    double arm_start;
    double arm_delta;
    double arm_stop;
    std::int32_t arm_mode;
    double arm_time;
    double arm_rpm;
    std::int32_t arm_direction;  // RPM steps both ways: +1 last step up, -1 down, 0 none yet
    std::int32_t trigger_source;
    std::int32_t trigger_count;
    double trigger_spacing;
    double analog_trigger_level;
    double analog_trigger_hysteresis;
    std::int32_t analog_trigger_slope;
    double order_resolution;
    double max_order;
    std::int32_t record_length;
    double origin_seconds;
    std::int32_t origin_valid;
    double origin_fraction;
    double data_start_time;
    data_fifo_bank *data_fifo;
    tach_fifo_channel *tach_fifo;
    ring_queue *error_queue;
    ring_queue *trigger_queue;
    std::int32_t arm_counter;
    std::int32_t trigger_counter;
    double last_trigger_time;
    std::int64_t *resample_index;
    double *resample_frac;
    std::int32_t resample_length;  // entries the resampling buffer holds
    const double *kernel_table;
    std::int32_t max_records;
    std::int32_t output_capacity;
    std::int32_t records_done;
    double *out_record_seconds;
    double *out_record_fraction;
    double *out_record_rpm;
    double *out_point_seconds;
    double *out_point_fraction;
    double *out_data;
    double analog_prev_value;
    std::int16_t analog_armed;
    // Triggers dropped in the current process call (stale data), so that one
    // call can move past a backlog of them while each lies later than the last.
    std::int32_t drops_this_call;
    std::int32_t drop_stalled;
    double last_drop_time;
};

// Process-wide state.
// The open sessions by slot. Slots are written only by init and close, under
// the table lock, and read without it by every call's handle look-up.
extern std::atomic<session_info *> session_table[kMaxSessions];
// Open sessions; changed only under the table lock.
extern std::int32_t session_count;

// The handle check: the session, or null (the caller returns -1017).
session_info *find_session(std::int32_t handle) noexcept;
void reset_session_info(session_info *s) noexcept;

// Makes the data FIFO, the resampling buffer and the coefficient arrays match
// max_order and record_length, all or nothing: 0, -1010 or -1024.
std::int32_t rebuild_for_settings(session_info *s) noexcept;

// Diagnostics.
inline void trace(const session_info *s, std::uint32_t bit, const char *name) noexcept {
    if (s->debug_flags & bit) std::fprintf(stderr, "%s\n", name);
}
inline void trace_internal(const session_info *s, const char *name) noexcept {
    trace(s, NARO_DEBUG_TRACE_INTERNAL, name);
}

// Error reporting.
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
                      std::int32_t *out_handle) noexcept;
std::int32_t api_close(std::int32_t handle) noexcept;
std::int32_t api_reset(std::int32_t handle) noexcept;
std::int32_t api_get_error(std::int32_t handle, std::int32_t *out_code, std::int32_t length,
                           char *message) noexcept;
std::int32_t api_order_setup(std::int32_t handle, double order_resolution, double max_order,
                             std::int32_t *out_record_length) noexcept;
std::int32_t api_arm_setup(std::int32_t handle, double arm_start, double arm_delta, double arm_stop,
                           std::int32_t arm_mode) noexcept;
std::int32_t api_analog_trigger_setup(std::int32_t handle, double level, double hysteresis,
                                      std::int32_t slope) noexcept;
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
std::int32_t api_process(std::int32_t handle, const process_args &a) noexcept;
std::int32_t api_abort(std::int32_t handle) noexcept;

// A time as whole seconds and fraction: the whole part is floor(u) and the
// fraction lies in [0, 1), for times before the origin too (a time that is
// not finite gives 0 and itself).
void split_seconds(double u, double *whole, double *fraction) noexcept;

}  // namespace naro
