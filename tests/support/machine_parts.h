// The acquisition machine's parts on their own, for the tests of the machine,
// its look-ups and the record builder: a sample clock, a tach bank, a data
// FIFO, the resampling buffers, the machine's state and an error log, made as
// init and the order setup make a session's, and the machine over them. No
// session is opened.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "acquisition/acquisition.h"
#include "resample/resample.h"
#include "sample/data_fifo.h"
#include "naro_resample.h"
#include "support/naro_test.h"
#include "support/tach_parts.h"
#include "tach/tach.h"

namespace narotest {

// The interpolation kernel, built once for the tests of the parts: a session
// builds the shared table when it opens, the parts read this copy of it.
inline const double *kernel_table() {
    static const std::vector<double> table = [] {
        std::vector<double> t(naro::kKernelSize + 1);
        naro::build_kernel_table(t.data(), naro::kKernelSize);
        return t;
    }();
    return table.data();
}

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
    // The data FIFO takes blocks of block_size samples at the given oversample rate.
    explicit MachineParts(const naro::machine_config &c, std::int32_t num_tach_channels = 1,
                          std::int32_t phase_ref = -1, std::int32_t block_size = 100,
                          naro::oversample oversample_rate = naro::oversample::filtered)
        : cfg(c) {
        fifo.block_size = block_size;
        fifo.oversample_rate = oversample_rate;
        fifo.debug_flags = cfg.debug_flags;
        EXPECT_EQ(naro::allocate_data_fifo(fifo, cfg.num_channels, naro::fifo_levels_for(cfg.max_order)), 0);
        make_bank(tach, num_tach_channels, phase_ref, cfg.pulses_per_rev, cfg.max_order != 0.0);
        records = naro::make_resample_buffer(cfg.record_length, kernel_table());
        EXPECT_NE(records.resample_index, nullptr);
    }

    // The parts of a session opened with `a` after an order setup with these
    // settings; the record length is the one the order setup reports.
    MachineParts(const InitArgs &a, double order_resolution, double max_order)
        : MachineParts(config_of(a, order_resolution, max_order), a.num_tach_channels, a.phase_ref_channel,
                       a.block_size, static_cast<naro::oversample>(a.oversample_rate)) {}

    static naro::machine_config config_of(const InitArgs &a, double order_resolution, double max_order) {
        naro::machine_config c;
        c.num_channels = a.num_channels;
        c.sample_rate = a.sample_rate;
        c.pulses_per_rev = a.pulses_per_rev;
        c.arm_source = static_cast<naro::arm_source>(a.arm_source);
        c.arm_count = a.arm_count;
        c.trigger_source = static_cast<naro::trigger_source>(a.trigger_source);
        c.trigger_count = a.trigger_count;
        c.trigger_spacing = a.trigger_spacing;
        c.debug_flags = a.debug_flags;
        c.order_resolution = order_resolution;
        c.max_order = max_order;
        c.record_length = order_setup_length(a, order_resolution, max_order);
        EXPECT_GT(c.record_length, 0) << "the order setup refused these settings";
        return c;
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
