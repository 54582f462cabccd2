// Analog tachometer: a level crossing with hysteresis on one ADC channel,
// interpolated between the two samples around it, becomes a tachometer edge.
// The detector state carries across process calls, so a crossing between two
// calls is found too.
#include "sample/data_fifo.h"
#include "session/session.h"
#include "tach/tach.h"

namespace naro {

void detect_analog_tach_edges(session_info *s, std::int32_t num_blocks, const double *data) noexcept {
    const double level = s->settings.analog_trigger_level;
    const double hysteresis = s->settings.analog_trigger_hysteresis;
    const bool rising = s->settings.analog_trigger_slope == 0;
    const double period = 1.0 / s->cfg.sample_rate;
    double prev = s->analog.prev_value;
    std::uint64_t i = s->data_fifo->channels[s->cfg.freq_ref_channel].write_count;
    tach_fifo_channel *rec = &s->tach_fifo[0];
    const bool update_model = rec->coef_a && rec->coef_b;
    const std::int32_t block = s->cfg.block_size;
    for (std::int32_t b = 0; b < num_blocks; ++b) {
        const double *x = data + (static_cast<std::size_t>(b) * s->cfg.num_channels + s->cfg.freq_ref_channel) * block;
        for (std::int32_t k = 0; k < block; ++k, ++i) {
            const double v = x[k];
            if (s->analog.armed == 1) {
                if (i != 0 && (rising ? (prev <= level && v > level) : (prev >= level && v < level))) {
                    // Edge times count from the data's first sample; adding
                    // data_start_time puts them on the session's time base.
                    const double t = (static_cast<double>(i) - (v - level) / (v - prev)) * period;
                    if (store_edge(rec, t + s->timebase.data_start_time) && update_model)
                        update_speed_coefs(rec, 1, rec->edge_count - 1);
                    s->analog.armed = 0;
                }
            } else if (rising ? v >= level + hysteresis : v <= level - hysteresis) {
                s->analog.armed = 1;
            }
            prev = v;
        }
    }
    s->analog.prev_value = prev;
}

}  // namespace naro
