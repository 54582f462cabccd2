// Multirate data FIFO: one ring of 65536 doubles per ADC channel holding the
// signal at up to seven rates (level k at the input rate / 2^k), each level made
// from the one before by a filter-and-halve stage.
#pragma once
#include <cstdint>

#include "sample/fir_stage.h"
#include "session/memory.h"

namespace naro {

struct session_info;

constexpr std::int32_t kRingSize = 65536;
constexpr std::int32_t kBaseLevelSize = 32768;
constexpr int kMaxLevels = 7;

struct data_fifo_channel {
    owned_array<double> ring;  // kRingSize doubles
    std::int32_t level0_size;  // 32768 (order layout) or 65536 (edge layout)
    std::uint64_t write_count; // input samples written since the last build or reset
    fir_stage stages[kMaxLevels];
    double level_delay[kMaxLevels];  // delay of level k, in samples of level k
    owned_array<double> histories[kMaxLevels];  // the stages' histories (null where a level has none)
};

struct data_fifo_bank {
    std::int32_t num_channels;
    std::int32_t levels;        // 1 (edge layout) or 7 (order layout)
    object_array<data_fifo_channel> channels;
    owned_array<double> scratch[2];  // block_size doubles each: staging for slots that wrap
};

// New filter histories for the current settings, num_channels x kMaxLevels
// (null where a level has none); empty when memory ran out.
using fifo_histories = object_array<owned_array<double>>;

// Start of level k in the ring for the given level-0 size.
inline std::int32_t level_start(std::int32_t level0_size, int k) noexcept {
    std::int32_t start = 0;
    for (int i = 0; i < k; ++i) start += level0_size >> i;
    return start;
}

std::int32_t allocate_data_fifo(session_info *s) noexcept;
// Rebuilds the stages and layout for the current settings; 0, -1010 or -1024.
// All new buffers are allocated before an old one is released, so a failure
// leaves the FIFO exactly as it was.
std::int32_t update_data_fifo(session_info *s) noexcept;
// The two halves of an update: the new filter histories for the current
// settings, empty when memory runs out; then the switch to them, which cannot
// fail.
fifo_histories prepare_fifo_histories(const session_info *s) noexcept;
void install_fifo_histories(session_info *s, fifo_histories histories) noexcept;
void deallocate_data_fifo(session_info *s) noexcept;
// Empties every channel and clears every filter stage's history, so the
// next samples are filtered exactly as in a new session.
void reset_data_fifo(session_info *s) noexcept;
void clear_fifo_histories(session_info *s) noexcept;
void send_data_to_adc_fifo(session_info *s, std::int32_t num_blocks, const double *data) noexcept;
// Number of levels the FIFO holds for the current max_order.
int fifo_levels_for(const session_info *s) noexcept;

void detect_analog_tach_edges(session_info *s, std::int32_t num_blocks, const double *data) noexcept;

}  // namespace naro
