// Standalone parts of the tachometer path for the tests of the parts
// themselves: a tach record with storage of its own (and the speed model
// arrays order setup would give it), filled as the process call fills it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/memory.h"
#include "tach/tach.h"

namespace narotest {

// Radians per pulse of a record at ppr pulses per revolution.
inline double angle_of(std::int32_t ppr) { return naro::kTwoPi / static_cast<double>(ppr); }

// A record of capacity slots made as a session makes its records; with_model
// adds zeroed speed model arrays, as an order setup does.
inline naro::tach_fifo_channel tach_record(double angle_per_pulse, bool with_model,
                                           std::uint32_t capacity = naro::kTachCapacity) {
    naro::tach_fifo_channel r;
    EXPECT_EQ(naro::make_tach_record(r, capacity, angle_per_pulse), 0);
    if (with_model) {
        r.coef_a = naro::make_owned_array<double>(capacity);
        r.coef_b = naro::make_owned_array<double>(capacity);
        EXPECT_TRUE(r.coef_a && r.coef_b);
    }
    return r;
}

// Stores times (relative to the origin) as the edges of one call: each is
// stored, then the model is brought up to date.
inline void add_edges(naro::tach_fifo_channel &r, const std::vector<double> &times) {
    const std::vector<double> zeros(times.size(), 0.0);
    const auto n = static_cast<std::int32_t>(times.size());
    EXPECT_EQ(naro::store_edges(r, n, times.data(), zeros.data(), 0.0, 0.0), n);
}

// A bank laid out and made as init makes a session's: num_tach_channels
// records (one for the analog tachometer when 0), the phase reference on
// phase_ref (-1: none), ppr pulses per revolution on the speed records;
// with_model gives every record zeroed speed model arrays, as an order setup
// does.
inline void make_bank(naro::tach_bank &b, std::int32_t num_tach_channels, std::int32_t phase_ref, std::int32_t ppr,
                      bool with_model = false) {
    naro::configure_tach_bank(b, num_tach_channels, phase_ref, 0);
    EXPECT_EQ(naro::allocate_tach_fifo(b, ppr), 0);
    if (with_model) {
        naro::speed_model_arrays arrays;
        EXPECT_TRUE(naro::make_speed_model_arrays(b.count, &arrays));
        naro::install_speed_model_arrays(b.records, b.count, &arrays);
    }
}

// The held edge times, oldest first.
inline std::vector<double> held_edges(const naro::tach_fifo_channel &r) {
    std::vector<double> out;
    for (std::uint64_t k = naro::oldest_edge(&r); k < r.edge_count; ++k) out.push_back(naro::edge_time(&r, k));
    return out;
}

}  // namespace narotest
