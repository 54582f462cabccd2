// Session table and lifecycle: open with every argument check, defaults,
// reset, close. Handles are slot numbers + 1000; init takes the lowest free slot.
#include "session/session.h"

#include <cmath>
#include <mutex>

#include "acquisition/acquisition.h"
#include "resample/resample.h"
#include "sample/data_fifo.h"
#include "session/memory.h"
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

void reset_session_info(session_info *s) noexcept {
    if (!s) return;
    trace_internal(s, "reset_session_info");
    s->state = STATE_IDLE;
    s->arm_mode = 0;
    s->arm_start = 0.0;
    s->arm_stop = 10.0;
    s->arm_delta = 1.0;
    s->arm_time = 0.0;
    s->arm_rpm = 0.0;
    s->arm_direction = 0;
    if (s->sample_rate != 0.0) s->trigger_spacing = 1.0 / s->sample_rate;
    s->order_resolution = 1.0;
    s->analog_trigger_hysteresis = 0.01;
    s->analog_trigger_slope = 0;
    s->analog_trigger_level = 0.0;
    s->max_order = 0.0;
    s->record_length = s->pulses_per_rev;
    reset_data_fifo(s);
    reset_tach_fifo(s);
    s->origin_seconds = 0.0;
    s->origin_fraction = 0.0;
    s->data_start_time = 0.0;
    s->last_trigger_time = -1.0;
    s->origin_valid = 0;
    s->arm_counter = 0;
    s->trigger_counter = 0;
    clean_trigger_queue(s);
    clean_error_queue(s);
    s->max_records = 0;
    s->output_capacity = 0;
    s->records_done = 0;
    s->out_record_seconds = nullptr;
    s->out_record_fraction = nullptr;
    s->out_record_rpm = nullptr;
    s->out_point_seconds = nullptr;
    s->out_point_fraction = nullptr;
    s->out_data = nullptr;
    s->drops_this_call = 0;
    s->drop_stalled = 0;
    s->last_drop_time = 0.0;
}

namespace {

// Releases everything a session owns, in the order close does it.
void free_session_record(session_info *s) noexcept {
    deallocate_data_fifo(s);
    deallocate_tach_fifo(s);
    free_resampling_buffer(s);
    clean_trigger_queue(s);
    queue_destroy(s->trigger_queue);
    s->trigger_queue = nullptr;
    clean_error_queue(s);
    queue_destroy(s->error_queue);
    s->error_queue = nullptr;
    mem_free(s);
}

std::int32_t check_init_arguments(std::int32_t num_channels, std::int32_t num_tach_channels,
                                  double sample_rate, std::int32_t oversample_rate,
                                  std::int32_t block_size, std::int32_t pulses_per_rev,
                                  std::int32_t phase_ref_channel, std::int32_t freq_ref_channel,
                                  std::int32_t arm_source, std::int32_t arm_count,
                                  std::int32_t trigger_source, std::int32_t trigger_count,
                                  double trigger_spacing) noexcept {
    if (session_count > kMaxSessions - 1) return NARO_E_TOO_MANY_SESSIONS;
    if (num_channels < 1 || num_channels > kMaxChannels) return NARO_E_INVALID_PARAMETER;
    if (num_tach_channels < 0 || num_tach_channels > 2) return NARO_E_INVALID_PARAMETER;
    // A rate that is not finite would turn every time and index into garbage.
    if (sample_rate <= 0.0 || !std::isfinite(sample_rate)) return NARO_E_INVALID_PARAMETER;
    if (oversample_rate != 1 && oversample_rate != 2) return NARO_E_OVERSAMPLE_RATE;
    // A block never exceeds the whole ring.
    if (block_size <= 0 || block_size > kMaxBlockSize) return NARO_E_INVALID_PARAMETER;
    if (pulses_per_rev <= 0) return NARO_E_PULSES_PER_REV;
    if (phase_ref_channel < -1 || (num_tach_channels > 0 && phase_ref_channel >= num_tach_channels) ||
        (phase_ref_channel == -1 && num_tach_channels == 2))
        return NARO_E_PHASE_REF_CHANNEL;
    if (num_tach_channels == 0 && (freq_ref_channel < 0 || freq_ref_channel >= num_channels))
        return NARO_E_FREQ_REF_CHANNEL;
    if (arm_source < 0 || arm_source > 2) return NARO_E_ARM_SOURCE;
    if (arm_count < 0) return NARO_E_INVALID_PARAMETER;
    if (trigger_source != 0 && trigger_source != 1) return NARO_E_TRIGGER_SOURCE;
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
                      std::int32_t *out_handle) noexcept {
    if (debug_flags & NARO_DEBUG_TRACE_CALLS) std::fprintf(stderr, "%s\n", "NAROResample_init");
    if (!out_handle) return NARO_E_NULL_POINTER;
    *out_handle = 0;
    const std::lock_guard<std::mutex> table_lock(g_table_lock);
    const std::int32_t check = check_init_arguments(
        num_channels, num_tach_channels, sample_rate, oversample_rate, block_size, pulses_per_rev,
        phase_ref_channel, freq_ref_channel, arm_source, arm_count, trigger_source, trigger_count,
        trigger_spacing);
    if (check != 0) return check;

    if (session_count == 0) {
        for (auto &slot : session_table) slot.store(nullptr, std::memory_order_relaxed);
        build_kernel_table(resample_kernel_table, kKernelSize);
    }

    session_info *s = mem_new_array<session_info>(1);
    if (!s) return NARO_E_NO_MEMORY;
    s->data_fifo = nullptr;
    s->tach_fifo = nullptr;
    s->resample_index = nullptr;
    s->resample_frac = nullptr;
    s->resample_length = 0;
    s->arm_counter = 0;
    s->trigger_counter = 0;
    s->kernel_table = resample_kernel_table;
    s->error_queue = queue_create(kErrorQueueCapacity);
    if (!s->error_queue) {
        mem_free(s);
        return NARO_E_NO_MEMORY;
    }
    s->trigger_queue = queue_create(kTriggerQueueCapacity);
    if (!s->trigger_queue) {
        queue_destroy(s->error_queue);
        mem_free(s);
        return NARO_E_NO_MEMORY;
    }
    s->num_channels = num_channels;
    s->num_tach_channels = num_tach_channels;
    s->sample_rate = sample_rate;
    s->oversample_rate = oversample_rate;
    s->block_size = block_size;
    s->pulses_per_rev = pulses_per_rev;
    s->phase_ref_channel = phase_ref_channel;
    s->freq_ref_channel = freq_ref_channel;
    s->arm_source = arm_source;
    s->arm_count = arm_count;
    s->trigger_source = trigger_source;
    s->trigger_count = trigger_count;
    s->trigger_spacing = trigger_spacing;
    s->debug_flags = debug_flags;
    reset_session_info(s);

    std::int32_t rc = allocate_data_fifo(s);
    if (rc == 0) rc = allocate_tach_fifo(s);
    if (rc == 0) rc = update_resampling_buffer(s);
    if (rc != 0) {
        free_session_record(s);
        return rc;
    }

    int slot = 0;
    while (session_table[slot].load(std::memory_order_relaxed)) ++slot;
    session_table[slot].store(s, std::memory_order_release);
    session_count += 1;
    *out_handle = slot + kHandleBase;
    return 0;
}

std::int32_t api_close(std::int32_t handle) noexcept {
    const std::lock_guard<std::mutex> table_lock(g_table_lock);
    session_info *s = find_session(handle);
    if (!s) return NARO_E_INVALID_HANDLE;
    trace(s, NARO_DEBUG_TRACE_CALLS, "NAROResample_close");
    session_table[handle - kHandleBase].store(nullptr, std::memory_order_release);
    session_count -= 1;
    free_session_record(s);
    return 0;
}

std::int32_t api_reset(std::int32_t handle) noexcept {
    session_info *s = find_session(handle);
    if (!s) return NARO_E_INVALID_HANDLE;
    trace(s, NARO_DEBUG_TRACE_CALLS, "NAROResample_reset");
    reset_session_info(s);
    // The defaults are edge mode with record_length = pulses_per_rev: bring the
    // data FIFO and the resampling buffer back in line when an order setup had
    // built them for other settings. Should memory run out here, the session
    // keeps its old buffers, record production refuses to use them, and the
    // caller learns it from the -1010 returned.
    if (s->data_fifo->levels != fifo_levels_for(s) || s->resample_length != s->record_length ||
        s->tach_fifo[0].coef_a != nullptr)
        return rebuild_for_settings(s);
    return 0;
}

void split_seconds(double u, double *whole, double *fraction) noexcept {
    if (!std::isfinite(u)) {
        *whole = 0.0;
        *fraction = u;
        return;
    }
    double w = std::floor(u);
    double f = u - w;
    // A time a hair below a whole second rounds its fraction up to 1.
    if (f >= 1.0) {
        w += 1.0;
        f = 0.0;
    }
    *whole = w;
    *fraction = f;
}

}  // namespace naro
