// The streaming form of the order filter: overlapping windows solved one
// segment at a time, with memory bounded by the segment (see naro_order.h).
#ifndef NARO_ORDER_STREAM_H
#define NARO_ORDER_STREAM_H

#include <cstdint>
#include <vector>

#include "order/vk.h"

namespace naroorder {

class Stream {
public:
    Stream(const Plan &plan, int channels);
    int32_t push(const double *data, int64_t count, const NAROOrder_shafts *shafts);
    int32_t finish();
    int32_t pull(int64_t capacity, int64_t *out_count, int64_t *out_first, double *env, double *wave);

private:
    bool ready(int64_t &seg_end, int64_t &win_end) const;
    int32_t solve_ready();
    int32_t solve(int64_t seg_end, int64_t win_end);
    void drop_before(int64_t first);

    Plan plan_;
    int C_;
    int K_;
    int64_t L_, G_;
    int64_t pushed_ = 0;    // samples pushed
    int64_t base_ = 0;      // sample number of the buffers' first element
    int64_t next_out_ = 0;  // first sample not solved yet
    std::vector<std::vector<double>> x_;                 // per channel, samples base_ .. pushed_
    std::vector<std::vector<double>> revs_, hz_;         // per shaft from speed, same span
    std::vector<double> last_rpm_, last_revs_;
    std::vector<std::vector<double>> pulses_;            // per pulse shaft, kept pulses
    std::vector<int64_t> pulse0_;                        // number of the first kept pulse
    std::vector<int64_t> pulse_count_;                   // pulses received
    std::vector<double> out_env_, out_wave_;             // solved, not pulled
    int64_t out_first_ = 0, out_count_ = 0;
    bool finished_ = false, failed_ = false;
    int32_t warning_ = 0;
    Workspace ws_;
    Window win_;
    std::vector<std::vector<double>> win_revs_, win_hz_;
};

}  // namespace naroorder

#endif
