// Multirate data FIFO: one ring of 65536 doubles per ADC channel holding the
// signal at up to seven rates (level k at the input rate / 2^k), each level made
// from the one before by a filter-and-halve stage.
#pragma once
#include <cstdint>

#include "common/interface_values.h"
#include "common/memory.h"
#include "sample/fir_stage.h"

namespace naro {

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

// The FIFO of every ADC channel. Its channel count, block size, oversample
// rate and debug bits come from the session's configuration at init.
struct data_fifo_bank {
    std::int32_t num_channels = 0;  // channels made (0 until allocate_data_fifo)
    std::int32_t block_size = 0;
    oversample oversample_rate = oversample::filtered;
    std::uint32_t debug_flags = 0;
    std::int32_t levels = 0;        // 1 (edge layout) or 7 (order layout)
    object_array<data_fifo_channel> channels;
    owned_array<double> scratch[2];  // block_size doubles each: staging for slots that wrap
};

// New filter histories for a layout, num_channels x kMaxLevels (null where a
// level has none); empty when memory ran out.
using fifo_histories = object_array<owned_array<double>>;

// Start of level k in the ring for the given level-0 size.
inline std::int32_t level_start(std::int32_t level0_size, int k) noexcept {
    std::int32_t start = 0;
    for (int i = 0; i < k; ++i) start += level0_size >> i;
    return start;
}

// One level of one channel as a record reads it: a ring of `length` samples
// from `ring`, the samples the level has taken in since the FIFO was emptied
// (sample n sits at slot n mod length while it is held), and the level's
// delay in samples of the level.
struct level_view {
    const double *ring;
    std::int64_t length;
    std::uint64_t count;
    double delay;
};
inline level_view view_level(const data_fifo_bank &f, std::int32_t channel, int level) noexcept {
    const data_fifo_channel &ch = f.channels[channel];
    return level_view{ch.ring.get() + level_start(ch.level0_size, level), ch.level0_size >> level,
                      ch.write_count >> level, ch.level_delay[level]};
}

// Levels the FIFO holds: 1 in edge mode (max_order 0), 7 in order mode.
int fifo_levels_for(double max_order) noexcept;
// Makes num_channels channels laid out for `levels`: 0 or -1010 (nothing made).
std::int32_t allocate_data_fifo(data_fifo_bank &f, std::int32_t num_channels, int levels) noexcept;
// Rebuilds the stages and layout for `levels`: 0 or -1010. All new buffers
// are allocated before an old one is released, so a failure leaves the FIFO
// exactly as it was.
std::int32_t update_data_fifo(data_fifo_bank &f, int levels) noexcept;
// The two halves of an update: the new filter histories for `levels`, empty
// when memory runs out; then the switch to them, which cannot fail.
fifo_histories prepare_fifo_histories(const data_fifo_bank &f, int levels) noexcept;
void install_fifo_histories(data_fifo_bank &f, int levels, fifo_histories histories) noexcept;
void deallocate_data_fifo(data_fifo_bank &f) noexcept;
// Empties every channel and clears every filter stage's history, so the
// next samples are filtered exactly as in a new session.
void reset_data_fifo(data_fifo_bank &f) noexcept;
void clear_fifo_histories(data_fifo_bank &f) noexcept;
// Stores num_blocks blocks (channel-major within each block) at every level.
void send_data_to_adc_fifo(data_fifo_bank &f, std::int32_t num_blocks, const double *data) noexcept;

}  // namespace naro
