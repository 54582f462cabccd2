// The three setup calls: order resolution and highest order (with the rebuild
// of the data FIFO and the resampling buffer), the arm sweep, and the analog
// trigger. Arguments are checked first, then the state: settings change only
// while the acquisition machine is idle.
#include <cmath>

#include "resample/resample.h"
#include "sample/data_fifo.h"
#include "session/session.h"
#include "tach/tach.h"

namespace naro {

namespace {

// Everything a change of max_order or record_length needs besides the data
// FIFO: the resampling buffers and, in order mode, the speed model arrays.
struct record_plan {
    resample_buffer buffer;
    speed_model_arrays model;
};

bool make_record_plan(const session_info *s, record_plan *plan) noexcept {
    plan->buffer = make_resample_buffer(s->settings.record_length, s->records.kernel_table);
    if (!plan->buffer.resample_index) return false;
    if (s->settings.max_order > 0.0 && !make_speed_model_arrays(s->tach.count, &plan->model)) {
        plan->buffer = resample_buffer{};
        return false;
    }
    return true;
}

void install_record_plan(session_info *s, record_plan *plan) noexcept {
    s->records = std::move(plan->buffer);
    install_speed_model_arrays(s->tach.records, s->tach.count, &plan->model);
}

}  // namespace

std::int32_t update_resampling_buffer(session_info *s) noexcept {
    trace_internal(s, trace_event::update_resampling_buffer);
    record_plan plan;
    if (!make_record_plan(s, &plan)) return NARO_E_NO_MEMORY;
    install_record_plan(s, &plan);
    return 0;
}

// Both rebuilds allocate everything they need before either replaces an old
// buffer, so the session keeps its previous buffers when memory runs out.
std::int32_t rebuild_for_settings(session_info *s) noexcept {
    trace_internal(s, trace_event::update_data_fifo);
    const int levels = fifo_levels_for(s->settings.max_order);
    fifo_histories histories = prepare_fifo_histories(s->data_fifo, levels);
    if (!histories) return NARO_E_NO_MEMORY;
    trace_internal(s, trace_event::update_resampling_buffer);
    record_plan plan;
    if (!make_record_plan(s, &plan)) return NARO_E_NO_MEMORY;
    install_fifo_histories(s->data_fifo, levels, std::move(histories));
    samples_emptied(s->clock);  // the rebuilt FIFO holds no samples
    install_record_plan(s, &plan);
    return 0;
}

std::int32_t api_order_setup(std::int32_t handle, double order_resolution, double max_order,
                             std::int32_t *out_record_length) {
    session_info *s = find_session(handle);
    if (!s) return NARO_E_INVALID_HANDLE;
    trace(s, NARO_DEBUG_TRACE_CALLS, trace_event::call_order_setup);
    if (order_resolution <= 0.0 || std::isnan(order_resolution)) return NARO_E_INVALID_PARAMETER;
    if (max_order < 0.0 || std::isnan(max_order)) return NARO_E_INVALID_PARAMETER;
    if (max_order != 0.0 && order_resolution > max_order) return NARO_E_INVALID_PARAMETER;

    std::int32_t record_length = 1;
    if (max_order == 0.0) {
        // Edge mode: the tachometer edges of one record, rounded.
        const double edges = static_cast<double>(s->cfg.pulses_per_rev) / order_resolution + 0.5;
        if (!(edges >= 1.0) || edges >= 2147483648.0) return NARO_E_INVALID_PARAMETER;
        record_length = static_cast<std::int32_t>(edges);
    } else {
        // Order mode: the smallest power of two with at least 5.12 points per
        // cycle of the highest order. Every halving stage needs an even block
        // and a block must fit level 0.
        const double x = (max_order / order_resolution) * 5.12;
        if (!(x <= 1073741824.0)) return NARO_E_INVALID_PARAMETER;
        if (s->cfg.block_size % 64 != 0 || s->cfg.block_size > kBaseLevelSize) return NARO_E_INVALID_PARAMETER;
        while (x > record_length) record_length *= 2;
    }
    if (s->acq.state != machine_state::idle) return NARO_E_INVALID_STATE;

    const double old_resolution = s->settings.order_resolution;
    const double old_max_order = s->settings.max_order;
    const std::int32_t old_length = s->settings.record_length;
    s->settings.order_resolution = order_resolution;
    s->settings.max_order = max_order;
    s->settings.record_length = record_length;
    if (out_record_length) *out_record_length = record_length;
    const std::int32_t rc = rebuild_for_settings(s);
    if (rc != 0) {
        s->settings.order_resolution = old_resolution;
        s->settings.max_order = old_max_order;
        s->settings.record_length = old_length;
    }
    return rc;
}

std::int32_t api_arm_setup(std::int32_t handle, double arm_start, double arm_delta, double arm_stop,
                           std::int32_t arm_mode) {
    session_info *s = find_session(handle);
    if (!s) return NARO_E_INVALID_HANDLE;
    trace(s, NARO_DEBUG_TRACE_CALLS, trace_event::call_arm_setup);
    // Values that are not finite, and steps that cannot move: an RPM step
    // that leaves the start or the stop unchanged, or a time step shorter than
    // one sample period, would make every arm point the same one.
    if (!(arm_start >= 0.0) || !std::isfinite(arm_start)) return NARO_E_INVALID_PARAMETER;
    if (!(arm_stop >= 0.0) || !std::isfinite(arm_stop)) return NARO_E_INVALID_PARAMETER;
    if (arm_start >= arm_stop) return NARO_E_INVALID_PARAMETER;
    if (!(arm_delta > 0.0) || !std::isfinite(arm_delta)) return NARO_E_INVALID_PARAMETER;
    if (s->cfg.arm_source == arm_source::rpm_steps && (arm_start + arm_delta == arm_start || arm_stop - arm_delta == arm_stop))
        return NARO_E_INVALID_PARAMETER;
    if (s->cfg.arm_source == arm_source::time_steps && arm_delta < 1.0 / s->cfg.sample_rate) return NARO_E_INVALID_PARAMETER;
    naro::arm_mode mode = naro::arm_mode::rising;
    if (!arm_mode_of(arm_mode, &mode)) return NARO_E_INVALID_PARAMETER;
    if (s->acq.state != machine_state::idle) return NARO_E_INVALID_STATE;
    s->settings.arm_mode = mode;
    s->settings.arm_stop = arm_stop;
    s->settings.arm_start = arm_start;
    s->settings.arm_delta = arm_delta;
    // A new sweep starts its ladder from its own settings, never from the
    // arm point of an earlier one.
    s->acq.arm_rpm = 0.0;
    s->acq.arm_direction = 0;
    return 0;
}

std::int32_t api_analog_trigger_setup(std::int32_t handle, double level, double hysteresis,
                                      std::int32_t slope) {
    session_info *s = find_session(handle);
    if (!s) return NARO_E_INVALID_HANDLE;
    trace(s, NARO_DEBUG_TRACE_CALLS, trace_event::call_analog_trigger_setup);
    if (!std::isfinite(level)) return NARO_E_INVALID_PARAMETER;
    if (!(hysteresis >= 0.0) || !std::isfinite(hysteresis)) return NARO_E_INVALID_PARAMETER;
    trigger_slope typed_slope = trigger_slope::rising;
    if (!trigger_slope_of(slope, &typed_slope)) return NARO_E_INVALID_PARAMETER;
    if (s->acq.state != machine_state::idle) return NARO_E_INVALID_STATE;
    s->settings.analog_trigger_level = level;
    s->settings.analog_trigger_hysteresis = hysteresis;
    s->settings.analog_trigger_slope = typed_slope;
    return 0;
}

}  // namespace naro
