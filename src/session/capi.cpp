// The C boundary: the eleven exported calls. Each forwards to its C++ body
// inside a guard, so that no exception ever reaches the caller: running out of
// memory becomes -1010, anything else -1024.
#include "naro_resample.h"
#include "session/guard.h"
#include "session/session.h"


extern "C" {

// All fourteen settings go unchanged to api_init, which does the checking and decides what is
// written through out_handle.
NARO_API int32_t NAROResample_init(int32_t num_channels, int32_t num_tach_channels, double sample_rate,
                                   int32_t oversample_rate, int32_t block_size, int32_t pulses_per_rev,
                                   int32_t phase_ref_channel, int32_t freq_ref_channel, int32_t arm_source,
                                   int32_t arm_count, int32_t trigger_source, int32_t trigger_count,
                                   double trigger_spacing, uint32_t debug_flags, int32_t *out_handle) {
    // The lambda captures every argument by reference and runs inside the guard, so its return
    // value becomes the call's result unless it throws.
    return naro::guarded([&] {
        return naro::api_init(num_channels, num_tach_channels, sample_rate, oversample_rate, block_size, pulses_per_rev,
                              phase_ref_channel, freq_ref_channel, arm_source, arm_count, trigger_source, trigger_count,
                              trigger_spacing, debug_flags, out_handle);
    });
}

// A plain forward inside the guard; the handle is looked up and checked in api_close.
NARO_API int32_t NAROResample_close(int32_t handle) { return naro::guarded([&] { return naro::api_close(handle); }); }

// Forwards inside the guard in the same way; the reset itself happens in api_reset.
NARO_API int32_t NAROResample_reset(int32_t handle) { return naro::guarded([&] { return naro::api_reset(handle); }); }

// Not guarded: it only stores three compile-time constants and calls nothing that could throw.
NARO_API int32_t NAROResample_revision_query(int32_t *out_major, int32_t *out_minor,
                                             int32_t *out_revision) {
    // All three pointers are checked before any store, so on this error none of the outputs is
    // touched.
    if (!out_major || !out_minor || !out_revision) return NARO_E_NULL_POINTER;
    *out_major = NARO_RESAMPLE_VERSION_MAJOR;
    *out_minor = NARO_RESAMPLE_VERSION_MINOR;
    *out_revision = NARO_RESAMPLE_VERSION_REVISION;
    // Needs no session, so it succeeds before any init.
    return 0;
}

// The guard matters here because api_get_error looks up the session and pops its error log.
NARO_API int32_t NAROResample_get_error(int32_t handle, int32_t *out_code, int32_t length, char *message) {
    return naro::guarded([&] { return naro::api_get_error(handle, out_code, length, message); });
}

// Left unguarded because naro::error_message is noexcept; it needs no session and works for any
// code, not only logged ones.
NARO_API int32_t NAROResample_error_message(int32_t code, int32_t length, char *message) {
    return naro::error_message(code, length, message);
}

// The record length comes back through out_record_length, and all the order checks happen in
// api_order_setup.
NARO_API int32_t NAROResample_order_setup(int32_t handle, double order_resolution, double max_order,
                                          int32_t *out_record_length) {
    return naro::guarded([&] { return naro::api_order_setup(handle, order_resolution, max_order, out_record_length); });
}

// Forwards the arm window and mode unchanged; their meaning and the range checks live in
// api_arm_setup.
NARO_API int32_t NAROResample_arm_setup(int32_t handle, double arm_start, double arm_delta, double arm_stop,
                                        int32_t arm_mode) {
    return naro::guarded([&] { return naro::api_arm_setup(handle, arm_start, arm_delta, arm_stop, arm_mode); });
}

// The level, hysteresis and slope are stored by api_analog_trigger_setup; process later reads them
// when it looks for analog tachometer edges.
NARO_API int32_t NAROResample_analog_trigger_setup(int32_t handle, double analog_trigger_level,
                                                   double analog_trigger_hysteresis, int32_t analog_trigger_slope) {
    return naro::guarded([&] {
        return naro::api_analog_trigger_setup(handle, analog_trigger_level, analog_trigger_hysteresis,
                                              analog_trigger_slope);
    });
}

// Takes twenty-two arguments after the handle; everything except the handle is bundled into one
// struct so that the C++ body has a short signature.
NARO_API int32_t NAROResample_process(int32_t handle, int32_t num_blocks, const double *data,
                                      double data_seconds, double data_fraction, const int32_t *edge_counts,
                                      const double *const *edge_seconds, const double *const *edge_fractions,
                                      int32_t max_records, int32_t output_capacity, int32_t *out_freq_channel,
                                      int32_t *out_records_done, double *out_record_seconds,
                                      double *out_record_fraction, double *out_record_rpm,
                                      double *out_point_seconds, double *out_point_fraction, double *out_data,
                                      double *out_rpm, double *out_time_seconds, double *out_time_fraction,
                                      int32_t *out_state) {
    // Positional aggregate initialisation: the order here must match the member order of
    // process_args, and two neighbours of the same type swapped would still compile.
    const naro::process_args a = {num_blocks,         data,           data_seconds,       data_fraction,
                                  edge_counts,        edge_seconds,   edge_fractions,     max_records,
                                  output_capacity,    out_freq_channel, out_records_done, out_record_seconds,
                                  out_record_fraction, out_record_rpm, out_point_seconds, out_point_fraction,
                                  out_data,           out_rpm,        out_time_seconds,   out_time_fraction,
                                  out_state};
    // Only the struct is captured by reference, and it lives until the guarded call returns.
    return naro::guarded([&] { return naro::api_process(handle, a); });
}

// Forwards inside the guard; api_abort returns 0 for any valid handle.
NARO_API int32_t NAROResample_abort(int32_t handle) { return naro::guarded([&] { return naro::api_abort(handle); }); }

}  // extern "C"
