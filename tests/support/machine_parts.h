// The acquisition machine's parts on their own, for the tests of the machine
// and its look-ups: a sample clock, a tach bank, a data FIFO, the resampling
// buffers, the machine's state and an error log, made as init makes a
// session's, and the machine over them. No session is opened.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "acquisition/acquisition.h"
#include "resample/resample.h"
#include "sample/data_fifo.h"
#include "support/tach_parts.h"
#include "tach/tach.h"

namespace narotest {

struct MachineParts {
    naro::machine_config cfg;
    naro::sample_clock clock;
    naro::tach_bank tach;
    naro::data_fifo_bank fifo;
    naro::resample_buffer records;
    naro::acquisition_state acq;
    naro::error_log errors;

    // cfg as a session's after init and the setup calls (record_length set:
    // one point per pulse in edge mode unless the caller says otherwise);
    // num_tach_channels records with the phase reference on phase_ref.
    explicit MachineParts(const naro::machine_config &c, std::int32_t num_tach_channels = 1,
                          std::int32_t phase_ref = -1)
        : cfg(c) {
        fifo.block_size = 100;
        fifo.debug_flags = cfg.debug_flags;
        EXPECT_EQ(naro::allocate_data_fifo(fifo, cfg.num_channels, naro::fifo_levels_for(cfg.max_order)), 0);
        make_bank(tach, num_tach_channels, phase_ref, cfg.pulses_per_rev, cfg.max_order != 0.0);
        records = naro::make_resample_buffer(cfg.record_length, naro::resample_kernel_table);
        EXPECT_NE(records.resample_index, nullptr);
    }

    naro::machine machine() { return naro::machine{cfg, clock, tach, fifo, records, acq, errors}; }

    std::vector<std::int32_t> posted() const {
        std::vector<std::int32_t> out;
        for (std::int32_t k = 0; k < errors.count(); ++k) out.push_back(errors.at(k));
        return out;
    }
};

// The configuration of a session opened with narotest::InitArgs' defaults
// (one channel at 51200 samples per second, one pulse per revolution, edge
// mode) and the given sources, after init.
inline naro::machine_config machine_config_of(std::int32_t arm_source = 0, std::int32_t trigger_source = 0) {
    naro::machine_config c;
    c.num_channels = 1;
    c.sample_rate = 51200.0;
    c.pulses_per_rev = 1;
    c.arm_source = static_cast<naro::arm_source>(arm_source);
    c.trigger_source = static_cast<naro::trigger_source>(trigger_source);
    c.trigger_spacing = 1.0 / c.sample_rate;
    c.record_length = 1;
    return c;
}

}  // namespace narotest
