// Session table and lifecycle: open with every argument check, defaults,
// reset, close. Handles are slot numbers + 1000; init takes the lowest free slot.
#include "session/session.h"

#include <cmath>
#include <mutex>

#include "acquisition/acquisition.h"
#include "common/memory.h"
#include "resample/resample.h"
#include "sample/data_fifo.h"
#include "tach/tach.h"

namespace naro {

std::atomic<session_info *> session_table[kMaxSessions];
std::int32_t session_count = 0;

namespace {
// Serialises init and close, so that sessions can be opened and closed on any
// thread while other sessions process. A slot is published with release order
// once its session is complete, and read with acquire order by the look-up.
std::mutex g_table_lock;
}  // namespace

session_info *find_session(std::int32_t handle) noexcept {
    const std::uint32_t slot = static_cast<std::uint32_t>(handle) - static_cast<std::uint32_t>(kHandleBase);
    if (slot > static_cast<std::uint32_t>(kMaxSessions - 1)) return nullptr;
    return session_table[slot].load(std::memory_order_acquire);
}

machine machine_of(session_info *s) noexcept {
    machine_config c;
    c.num_channels = s->cfg.num_channels;
    c.sample_rate = s->cfg.sample_rate;
    c.pulses_per_rev = s->cfg.pulses_per_rev;
    c.arm_source = s->cfg.arm_source;
    c.arm_count = s->cfg.arm_count;
    c.trigger_source = s->cfg.trigger_source;
    c.trigger_count = s->cfg.trigger_count;
    c.debug_flags = s->cfg.debug_flags;
    c.arm_start = s->settings.arm_start;
    c.arm_delta = s->settings.arm_delta;
    c.arm_stop = s->settings.arm_stop;
    c.arm_mode = s->settings.arm_mode;
    c.trigger_spacing = s->settings.trigger_spacing;
    c.order_resolution = s->settings.order_resolution;
    c.max_order = s->settings.max_order;
    c.record_length = s->settings.record_length;
    return machine{c, s->clock, s->tach, s->data_fifo, s->records, s->acq, s->errors};
}

void reset_session_info(session_info *s) noexcept {
    trace_internal(s, trace_event::reset_session_info);
    s->acq.state = machine_state::idle;
    s->settings.arm_mode = arm_mode::rising;
    s->settings.arm_start = 0.0;
    s->settings.arm_stop = 10.0;
    s->settings.arm_delta = 1.0;
    s->acq.arm_time = 0.0;
    s->acq.arm_rpm = 0.0;
    s->acq.arm_direction = 0;
    if (s->cfg.sample_rate != 0.0) s->settings.trigger_spacing = 1.0 / s->cfg.sample_rate;
    s->settings.order_resolution = 1.0;
    s->settings.analog_trigger_hysteresis = 0.01;
    s->settings.analog_trigger_slope = trigger_slope::rising;
    s->settings.analog_trigger_level = 0.0;
    s->settings.max_order = 0.0;
    s->settings.record_length = s->cfg.pulses_per_rev;
    reset_data_fifo(s->data_fifo);
    samples_emptied(s->clock);
    reset_tach_fifo(s->tach);
    s->clock.origin_seconds = 0.0;
    s->clock.origin_fraction = 0.0;
    s->clock.data_start_time = 0.0;
    s->acq.last_trigger_time = -1.0;
    s->clock.origin_valid = 0;
    s->acq.arm_counter = 0;
    s->acq.trigger_counter = 0;
    clean_trigger_queue(s->acq.triggers, s->cfg.debug_flags);
    clean_error_queue(s);
}

namespace {

// The numbers of init that name values, as the values they name.
struct init_values {
    naro::oversample oversample_rate = naro::oversample::filtered;
    naro::arm_source arm_source = naro::arm_source::immediate;
    naro::trigger_source trigger_source = naro::trigger_source::at_arm;
};

// Closes a session: its parts say goodbye in the order the trace shows, and
// the session's storage goes with the owner.
void destroy_session(owned<session_info> s) noexcept {
    deallocate_data_fifo(s->data_fifo);
    deallocate_tach_fifo(s->tach);
    clean_trigger_queue(s->acq.triggers, s->cfg.debug_flags);
    clean_error_queue(s.get());
}

std::int32_t check_init_arguments(std::int32_t num_channels, std::int32_t num_tach_channels,
                                  double sample_rate, std::int32_t oversample_rate,
                                  std::int32_t block_size, std::int32_t pulses_per_rev,
                                  std::int32_t phase_ref_channel, std::int32_t freq_ref_channel,
                                  std::int32_t arm_source, std::int32_t arm_count,
                                  std::int32_t trigger_source, std::int32_t trigger_count,
                                  double trigger_spacing, init_values *values) noexcept {
    if (session_count > kMaxSessions - 1) return NARO_E_TOO_MANY_SESSIONS;
    if (num_channels < 1 || num_channels > kMaxChannels) return NARO_E_INVALID_PARAMETER;
    if (num_tach_channels < 0 || num_tach_channels > 2) return NARO_E_INVALID_PARAMETER;
    // A rate that is not finite would turn every time and index into garbage.
    if (sample_rate <= 0.0 || !std::isfinite(sample_rate)) return NARO_E_INVALID_PARAMETER;
    if (!oversample_of(oversample_rate, &values->oversample_rate)) return NARO_E_OVERSAMPLE_RATE;
    // A block never exceeds the whole ring.
    if (block_size <= 0 || block_size > kMaxBlockSize) return NARO_E_INVALID_PARAMETER;
    if (pulses_per_rev <= 0) return NARO_E_PULSES_PER_REV;
    if (phase_ref_channel < -1 || (num_tach_channels > 0 && phase_ref_channel >= num_tach_channels) ||
        (phase_ref_channel == -1 && num_tach_channels == 2))
        return NARO_E_PHASE_REF_CHANNEL;
    if (num_tach_channels == 0 && (freq_ref_channel < 0 || freq_ref_channel >= num_channels))
        return NARO_E_FREQ_REF_CHANNEL;
    if (!arm_source_of(arm_source, &values->arm_source)) return NARO_E_ARM_SOURCE;
    if (arm_count < 0) return NARO_E_INVALID_PARAMETER;
    if (!trigger_source_of(trigger_source, &values->trigger_source)) return NARO_E_TRIGGER_SOURCE;
    if (trigger_count < 0) return NARO_E_INVALID_PARAMETER;
    if (!(trigger_spacing >= 0.0) || !std::isfinite(trigger_spacing)) return NARO_E_INVALID_PARAMETER;
    return 0;
}

}  // namespace

std::int32_t api_init(std::int32_t num_channels, std::int32_t num_tach_channels, double sample_rate,
                      std::int32_t oversample_rate, std::int32_t block_size, std::int32_t pulses_per_rev,
                      std::int32_t phase_ref_channel, std::int32_t freq_ref_channel,
                      std::int32_t arm_source, std::int32_t arm_count, std::int32_t trigger_source,
                      std::int32_t trigger_count, double trigger_spacing, std::uint32_t debug_flags,
                      std::int32_t *out_handle) {
    trace_event_line(debug_flags, NARO_DEBUG_TRACE_CALLS, trace_event::call_init);
    if (!out_handle) return NARO_E_NULL_POINTER;
    *out_handle = 0;
    const std::lock_guard<std::mutex> table_lock(g_table_lock);
    init_values values;
    const std::int32_t check = check_init_arguments(
        num_channels, num_tach_channels, sample_rate, oversample_rate, block_size, pulses_per_rev,
        phase_ref_channel, freq_ref_channel, arm_source, arm_count, trigger_source, trigger_count,
        trigger_spacing, &values);
    if (check != 0) return check;

    if (session_count == 0) {
        for (auto &slot : session_table) slot.store(nullptr, std::memory_order_relaxed);
        build_kernel_table(resample_kernel_table, kKernelSize);
    }

    owned<session_info> s = make_owned<session_info>();
    if (!s) return NARO_E_NO_MEMORY;
    s->records.kernel_table = resample_kernel_table;  // kept by every rebuild
    s->cfg.num_channels = num_channels;
    s->cfg.num_tach_channels = num_tach_channels;
    s->cfg.sample_rate = sample_rate;
    s->cfg.oversample_rate = values.oversample_rate;
    s->cfg.block_size = block_size;
    s->cfg.pulses_per_rev = pulses_per_rev;
    s->cfg.phase_ref_channel = phase_ref_channel;
    s->cfg.freq_ref_channel = freq_ref_channel;
    s->cfg.arm_source = values.arm_source;
    s->cfg.arm_count = arm_count;
    s->cfg.trigger_source = values.trigger_source;
    s->cfg.trigger_count = trigger_count;
    s->settings.trigger_spacing = trigger_spacing;
    s->cfg.debug_flags = debug_flags;
    s->data_fifo.block_size = block_size;
    s->data_fifo.oversample_rate = values.oversample_rate;
    s->data_fifo.debug_flags = debug_flags;
    configure_tach_bank(s->tach, num_tach_channels, phase_ref_channel, debug_flags);
    reset_session_info(s.get());

    std::int32_t rc = allocate_data_fifo(s->data_fifo, num_channels, fifo_levels_for(s->settings.max_order));
    if (rc == 0) rc = allocate_tach_fifo(s->tach, s->cfg.pulses_per_rev);
    if (rc == 0) rc = update_resampling_buffer(s.get());
    if (rc != 0) {
        destroy_session(std::move(s));
        return rc;
    }

    int slot = 0;
    while (session_table[slot].load(std::memory_order_relaxed)) ++slot;
    session_table[slot].store(s.release(), std::memory_order_release);
    session_count += 1;
    *out_handle = slot + kHandleBase;
    return 0;
}

std::int32_t api_close(std::int32_t handle) {
    const std::lock_guard<std::mutex> table_lock(g_table_lock);
    session_info *s = find_session(handle);
    if (!s) return NARO_E_INVALID_HANDLE;
    trace(s, NARO_DEBUG_TRACE_CALLS, trace_event::call_close);
    session_table[handle - kHandleBase].store(nullptr, std::memory_order_release);
    session_count -= 1;
    destroy_session(owned<session_info>(s));
    return 0;
}

std::int32_t api_reset(std::int32_t handle) {
    session_info *s = find_session(handle);
    if (!s) return NARO_E_INVALID_HANDLE;
    trace(s, NARO_DEBUG_TRACE_CALLS, trace_event::call_reset);
    reset_session_info(s);
    // The defaults are edge mode with record_length = pulses_per_rev: bring the
    // data FIFO and the resampling buffer back in line when an order setup had
    // built them for other settings. Should memory run out here, the session
    // keeps its old buffers, record production refuses to use them, and the
    // caller learns it from the -1010 returned.
    if (s->data_fifo.levels != fifo_levels_for(s->settings.max_order) || s->records.resample_length != s->settings.record_length ||
        s->tach.records[0].coef_a)
        return rebuild_for_settings(s);
    return 0;
}

}  // namespace naro
