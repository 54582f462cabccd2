// Analog tachometer: a level crossing with hysteresis on one ADC channel,
// interpolated between the two samples around it, becomes a tachometer edge.
// The detector state carries across process calls, so a crossing between two
// calls is found too.
#include "tach/tach.h"

namespace naro {

void detect_analog_tach_edges(analog_detector &d, const analog_input &in, tach_fifo_channel &rec) noexcept {
    const double level = in.level;
    const double hysteresis = in.hysteresis;
    const bool rising = in.rising;
    const double period = in.sample_period;
    double prev = d.prev_value;
    std::uint64_t i = in.first_index;
    const bool update_model = rec.coef_a && rec.coef_b;
    const std::int32_t block = in.block_size;
    for (std::int32_t b = 0; b < in.num_blocks; ++b) {
        const double *x = in.data + (static_cast<std::size_t>(b) * in.num_channels + in.channel) * block;
        for (std::int32_t k = 0; k < block; ++k, ++i) {
            const double v = x[k];
            if (d.armed == 1) {
                if (i != 0 && (rising ? (prev <= level && v > level) : (prev >= level && v < level))) {
                    // Edge times count from the data's first sample; adding
                    // data_start_time puts them on the session's time base.
                    const double t = (static_cast<double>(i) - (v - level) / (v - prev)) * period;
                    if (store_edge(&rec, t + in.data_start_time) && update_model)
                        update_speed_coefs(&rec, 1, rec.edge_count - 1);
                    d.armed = 0;
                }
            } else if (rising ? v >= level + hysteresis : v <= level - hysteresis) {
                d.armed = 1;
            }
            prev = v;
        }
    }
    d.prev_value = prev;
}

}  // namespace naro
