// Writes the seed corpus: realistic runs (order and edge mode, supplied and
// analog tachometers, both trigger sources, all three arm sources) and runs
// that reach the error paths, so that fuzzing starts deep in the state
// machine. Each seed is run once here and must keep every promise and reach
// records. Usage: naro_fuzz_seeds <directory>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "call_sequence.h"

using naro_fuzz::sequence_writer;

namespace {

struct seed {
    std::string name;
    sequence_writer w;
    bool needs_records = true;
};

sequence_writer::synth_args blocks(std::uint8_t slot, std::int32_t n, std::int32_t max_records = 16) {
    sequence_writer::synth_args a;
    a.handle_sel = slot;
    a.num_blocks = n;
    a.max_records = max_records;
    return a;
}

// Order mode, one tach channel, immediate arming, trigger at the arm point.
seed order_immediate() {
    seed s{"order_immediate_tach1", {}};
    sequence_writer::init_args a;
    a.num_channels = 2;
    a.sample_rate = 8192.0;
    a.block_size = 1024;
    a.pulses_per_rev = 1;
    a.oversample_rate = 1;
    a.trigger_count = 1;
    s.w.init(0, a);
    s.w.set_speed(0, 10.0, 8.0, 5.0);
    s.w.order_setup(0, 1.0, 10.0);
    for (int i = 0; i < 40; ++i) s.w.process(blocks(0, 2));
    return s;
}

// Edge mode, two tach channels (phase reference 1), RPM-step arming on a
// run-up, triggers on phase-reference edges.
seed edge_rpm_phase() {
    seed s{"edge_rpm_steps_phase_edges", {}};
    sequence_writer::init_args a;
    a.num_channels = 1;
    a.num_tach_channels = 2;
    a.phase_ref_channel = 1;
    a.sample_rate = 8192.0;
    a.block_size = 512;
    a.pulses_per_rev = 4;
    a.arm_source = 1;
    a.trigger_source = 1;
    a.trigger_count = 2;
    s.w.init(0, a);
    s.w.set_speed(0, 10.0, 10.0, 4.0);
    s.w.arm_setup(0, 600.0, 300.0, 3000.0, 0);
    for (int i = 0; i < 60; ++i) s.w.process(blocks(0, 2));
    return s;
}

// Analog tachometer on data channel 1, order mode, time-step arming.
seed analog_time_steps() {
    seed s{"analog_tach_time_steps", {}};
    sequence_writer::init_args a;
    a.num_channels = 2;
    a.num_tach_channels = 0;
    a.freq_ref_channel = 1;
    a.sample_rate = 8192.0;
    a.block_size = 256;
    a.pulses_per_rev = 2;
    a.oversample_rate = 1;
    a.arm_source = 2;
    a.trigger_source = 0;
    a.trigger_count = 1;
    s.w.init(0, a);
    s.w.set_speed(0, 15.0, 0.0, 0.0);
    s.w.analog_setup(0, 0.0, 0.1, 0);
    s.w.order_setup(0, 0.5, 8.0);
    s.w.arm_setup(0, 0.0, 0.25, 10.0, 0);
    for (int i = 0; i < 80; ++i) s.w.process(blocks(0, 4));
    return s;
}

// Falling RPM sweep on a run-down, then a sweep in both directions.
seed rpm_falling_both() {
    seed s{"rpm_falling_then_both", {}};
    sequence_writer::init_args a;
    a.num_channels = 1;
    a.sample_rate = 8192.0;
    a.block_size = 1024;
    a.pulses_per_rev = 2;
    a.arm_source = 1;
    a.trigger_count = 1;
    s.w.init(0, a);
    s.w.set_speed(0, 60.0, -12.0, 4.0);
    s.w.order_setup(0, 1.0, 4.0);
    s.w.arm_setup(0, 600.0, 300.0, 3600.0, 1);
    for (int i = 0; i < 30; ++i) s.w.process(blocks(0, 1));
    s.w.abort(0);
    s.w.arm_setup(0, 600.0, 200.0, 3600.0, 2);
    s.w.set_speed(0, 10.0, 10.0, 4.0);
    for (int i = 0; i < 30; ++i) s.w.process(blocks(0, 1));
    return s;
}

// Arm and trigger limits: a run that completes and a second run after it.
seed limits() {
    seed s{"arm_and_trigger_limits", {}};
    sequence_writer::init_args a;
    a.num_channels = 1;
    a.sample_rate = 4096.0;
    a.block_size = 512;
    a.pulses_per_rev = 3;
    a.arm_source = 2;
    a.arm_count = 2;
    a.trigger_source = 1;
    a.trigger_count = 3;
    a.phase_ref_channel = 0;
    s.w.init(1, a);
    s.w.set_speed(1, 12.0, 0.0, 0.0);
    s.w.arm_setup(1, 0.0, 0.5, 10.0, 0);
    for (int i = 0; i < 40; ++i) s.w.process(blocks(1, 1));
    return s;
}

// The error paths: too few records allowed, a buffer one double short, a
// gap in the data, edges held back and then delivered, damaged edges, abort
// and reset in the middle of a run, setup calls while running, stale handles.
seed error_paths() {
    seed s{"error_paths", {}};
    sequence_writer::init_args a;
    a.num_channels = 2;
    a.sample_rate = 8192.0;
    a.block_size = 512;
    a.pulses_per_rev = 2;
    a.trigger_count = 0;
    a.trigger_source = 1;
    a.phase_ref_channel = 0;
    s.w.init(0, a);
    for (int i = 0; i < 6; ++i) s.w.process(blocks(0, 2));
    auto p = blocks(0, 2, 1);
    s.w.process(p);  // -1021
    p = blocks(0, 2);
    p.capacity_mode = 1;
    s.w.process(p);  // -1022
    p = blocks(0, 1);
    p.data_kind = naro_fuzz::DATA_GAP;
    p.data_param = 3000;
    s.w.process(p);  // -1023
    p = blocks(0, 2);
    p.edge_kind = naro_fuzz::EDGES_HOLD;
    s.w.process(p);
    s.w.process(blocks(0, 1));
    p = blocks(0, 1);
    p.damage = naro_fuzz::DAMAGE_DUPLICATE;
    p.damage_param = 0x30;
    s.w.process(p);
    p = blocks(0, 1);
    p.damage = naro_fuzz::DAMAGE_SWAP;
    p.damage_param = 0x0C10;
    s.w.process(p);
    s.w.order_setup(0, 1.0, 10.0);  // -1009 while running
    s.w.arm_setup(0, 0.0, 1.0, 10.0, 0);
    s.w.get_error(0, 5);
    s.w.abort(0);
    for (int i = 0; i < 4; ++i) s.w.process(blocks(0, 2));
    s.w.reset(0);
    s.w.order_setup(0, 1.0, 10.0);
    for (int i = 0; i < 8; ++i) s.w.process(blocks(0, 2, 4));
    p = blocks(0, 1);
    p.data_kind = naro_fuzz::DATA_NAN;
    p.data_param = 77;
    s.w.process(p);
    s.w.close(0);
    s.w.process(blocks(0, 1));  // stale handle
    s.w.reset(0);
    s.w.drain(0);
    return s;
}

// Three sessions interleaved, one closed and its handle reused.
seed three_sessions() {
    seed s{"three_sessions_interleaved", {}};
    sequence_writer::init_args a;
    a.num_channels = 1;
    a.sample_rate = 8192.0;
    a.block_size = 1024;
    a.pulses_per_rev = 1;
    s.w.init(0, a);
    a.num_channels = 3;
    a.num_tach_channels = 2;
    a.phase_ref_channel = 0;
    a.pulses_per_rev = 8;
    a.trigger_source = 1;
    a.block_size = 256;
    s.w.init(1, a);
    a.num_channels = 1;
    a.num_tach_channels = 0;
    a.freq_ref_channel = 0;
    a.pulses_per_rev = 1;
    a.block_size = 512;
    a.trigger_source = 0;
    a.arm_source = 2;
    s.w.init(2, a);
    s.w.order_setup(0, 1.0, 20.0);
    s.w.order_setup(2, 0.5, 4.0);
    for (int i = 0; i < 12; ++i) {
        s.w.process(blocks(0, 1));
        s.w.process(blocks(1, 2));
        s.w.process(blocks(2, 2));
    }
    s.w.close(1);
    a.num_channels = 2;
    a.num_tach_channels = 1;
    a.phase_ref_channel = -1;
    a.arm_source = 0;
    a.block_size = 128;
    s.w.init(1, a);
    for (int i = 0; i < 8; ++i) {
        s.w.process(blocks(1, 4));
        s.w.process(blocks(0, 1));
    }
    return s;
}

// Init at every boundary of every check, the message calls and a full table.
seed hostile_init() {
    seed s{"init_boundaries", {}, false};
    sequence_writer::init_args ok;
    ok.sample_rate = 1000.0;
    ok.block_size = 64;
    auto bad = [&](auto change) {
        sequence_writer::init_args a = ok;
        change(a);
        s.w.init(2, a);
    };
    const double nan = __builtin_nan("");
    bad([](auto &a) { a.num_channels = 0; });
    bad([](auto &a) { a.num_channels = 10001; });
    bad([](auto &a) { a.num_tach_channels = 3; });
    bad([](auto &a) { a.num_tach_channels = -1; });
    bad([&](auto &a) { a.sample_rate = nan; });
    bad([](auto &a) { a.sample_rate = 0.0; });
    bad([](auto &a) { a.sample_rate = -__builtin_inf(); });
    bad([](auto &a) { a.oversample_rate = 0; });
    bad([](auto &a) { a.oversample_rate = 3; });
    bad([](auto &a) { a.block_size = 0; });
    bad([](auto &a) { a.block_size = 65537; });
    bad([](auto &a) { a.pulses_per_rev = 0; });
    bad([](auto &a) { a.phase_ref_channel = -2; });
    bad([](auto &a) { a.phase_ref_channel = 1; });
    bad([](auto &a) { a.num_tach_channels = 2; a.phase_ref_channel = -1; });
    bad([](auto &a) { a.num_tach_channels = 0; a.freq_ref_channel = 1; });
    bad([](auto &a) { a.num_tach_channels = 0; a.freq_ref_channel = -1; });
    bad([](auto &a) { a.arm_source = 3; });
    bad([](auto &a) { a.arm_count = -1; });
    bad([](auto &a) { a.trigger_source = 2; });
    bad([](auto &a) { a.trigger_count = -1; });
    bad([](auto &a) { a.trigger_spacing = -1e-300; });
    bad([](auto &a) { a.null_out_handle = true; });
    bad([&](auto &a) { a.trigger_spacing = nan; });               // passes
    bad([](auto &a) { a.block_size = 65536; a.num_channels = 2; });  // passes
    s.w.order_setup(2, nan, 10.0);
    s.w.order_setup(2, 1.0, nan);
    s.w.order_setup(2, 1.0, 0.1);
    s.w.order_setup(2, 1e-300, 0.0);
    s.w.order_setup(2, 1.0, 1e300);
    s.w.order_setup(2, 1.0, 10.0);  // block size 65536 is not allowed in order mode
    s.w.arm_setup(2, 5.0, 1.0, 5.0, 0);
    s.w.arm_setup(2, 0.0, 0.0, 5.0, 0);
    s.w.arm_setup(2, 0.0, 1.0, 5.0, 3);
    s.w.analog_setup(2, 0.0, -0.01, 0);
    s.w.analog_setup(2, 0.0, 0.0, 2);
    s.w.error_message(-1013, 10);
    s.w.error_message(-1025, 10);
    s.w.error_message(0, 1);
    s.w.error_message(-1023, 0);
    s.w.revision(0);
    s.w.revision(2);
    s.w.get_error(2, 0);
    s.w.get_error(2, 3);
    s.w.fill_table();
    s.w.close(2);
    s.w.close(2);
    return s;
}


// Settings at the edge of what the checks let through: arm steps of 1e-300
// RPM or seconds, NaN arm bounds and trigger level (a NaN passes the
// rejecting comparisons), a huge time step, a tiny order resolution.
seed hostile_settings() {
    seed s{"hostile_settings", {}, false};
    const double nan = __builtin_nan("");
    sequence_writer::init_args a;
    a.num_channels = 1;
    a.sample_rate = 4096.0;
    a.block_size = 256;
    a.pulses_per_rev = 2;
    a.arm_source = 1;
    a.trigger_count = 1;
    s.w.init(0, a);
    s.w.arm_setup(0, 0.0, 1e-300, 5000.0, 0);
    for (int i = 0; i < 10; ++i) s.w.process(blocks(0, 2));
    s.w.abort(0);
    s.w.arm_setup(0, nan, nan, nan, 2);
    for (int i = 0; i < 6; ++i) s.w.process(blocks(0, 2));
    s.w.abort(0);
    s.w.arm_setup(0, 0.0, 1e-300, 5000.0, 1);
    for (int i = 0; i < 6; ++i) s.w.process(blocks(0, 2));
    a.arm_source = 2;
    a.trigger_count = 0;
    s.w.init(1, a);
    s.w.arm_setup(1, 0.0, 4.9e-324, 10.0, 0);
    for (int i = 0; i < 6; ++i) s.w.process(blocks(1, 2, 3));
    s.w.abort(1);
    s.w.arm_setup(1, 0.0, 1e300, 10.0, 0);
    s.w.order_setup(1, 1e-3, 0.0);
    for (int i = 0; i < 4; ++i) s.w.process(blocks(1, 2));
    a.num_tach_channels = 0;
    a.arm_source = 0;
    s.w.init(2, a);
    s.w.analog_setup(2, nan, 0.0, 1);
    for (int i = 0; i < 4; ++i) s.w.process(blocks(2, 2));
    s.w.abort(2);
    s.w.analog_setup(2, 0.0, 1e300, 0);
    for (int i = 0; i < 4; ++i) s.w.process(blocks(2, 2));
    return s;
}

// Process calls with explicit samples and edges: out of order, duplicated,
// hostile times, null arrays, huge block counts without data.
seed raw_calls() {
    seed s{"raw_process_calls", {}, false};
    sequence_writer::init_args a;
    a.num_channels = 2;
    a.num_tach_channels = 2;
    a.phase_ref_channel = 0;
    a.sample_rate = 1000.0;
    a.block_size = 64;
    a.pulses_per_rev = 2;
    a.trigger_source = 1;
    s.w.init(0, a);
    sequence_writer::raw_args p;
    for (int i = 0; i < 6; ++i) {
        p.seconds = 1000.0 + 0.064 * 2 * i;
        p.num_blocks = 2;
        p.edge_start = 1000.0;
        p.edge_step = 0.01;
        p.edge_count = 12;
        p.seed = static_cast<std::uint32_t>(i);
        s.w.process_raw(p, 2);
    }
    p.edge_mode = 2;
    p.fill = 3;
    s.w.process_raw(p, 2);
    p.num_blocks = 2147483647;
    p.data_null = true;
    p.null_flags = 4;
    p.edge_count = 0;
    s.w.process_raw(p, 2);
    p.null_flags = 2;
    p.edge_count = 3;
    s.w.process_raw(p, 2);  // -1011
    p.data_null = false;
    p.num_blocks = 1;
    p.null_flags = 0;
    p.seconds = __builtin_inf();
    s.w.process_raw(p, 2);  // -1016
    p.seconds = 1e300;
    p.fraction = -1e300;
    s.w.process_raw(p, 2);
    s.w.drain(0);
    return s;
}

// A sweep in both directions from a fresh session (first arm point), and a
// falling sweep whose speed has dropped many steps below the ladder.
seed rpm_both_first() {
    seed s{"rpm_both_first_arm", {}};
    sequence_writer::init_args a;
    a.num_channels = 1;
    a.sample_rate = 4096.0;
    a.block_size = 512;
    a.pulses_per_rev = 4;
    a.arm_source = 1;
    a.trigger_count = 1;
    s.w.init(0, a);
    s.w.set_speed(0, 12.0, 8.0, 3.0);
    s.w.arm_setup(0, 600.0, 120.0, 2400.0, 2);
    for (int i = 0; i < 24; ++i) s.w.process(blocks(0, 2));
    s.w.init(1, a);
    s.w.set_speed(1, 5.0, 0.0, 0.0);
    s.w.arm_setup(1, 100.0, 0.5, 6000.0, 1);
    for (int i = 0; i < 12; ++i) s.w.process(blocks(1, 2));
    s.w.abort(1);
    s.w.set_speed(1, 50.0, -4.0, 10.0);
    s.w.arm_setup(1, 100.0, 1.0, 6000.0, 2);
    for (int i = 0; i < 12; ++i) s.w.process(blocks(1, 2));
    return s;
}

// A trigger kept back (max_records 0) while more than the tach ring's 32768
// edges stream past it: its edges are overwritten (-1006) before the data.
seed tach_ring_overflow() {
    seed s{"tach_ring_overflow", {}};
    sequence_writer::init_args a;
    a.num_channels = 1;
    a.sample_rate = 8192.0;
    a.block_size = 1024;
    a.pulses_per_rev = 60;
    a.trigger_count = 0;
    a.trigger_source = 1;
    a.phase_ref_channel = 0;
    s.w.init(0, a);
    s.w.set_speed(0, 200.0, 0.0, 0.0);
    s.w.order_setup(0, 1.0, 8.0);
    s.w.process(blocks(0, 2, 1));
    for (int i = 0; i < 24; ++i) s.w.process(blocks(0, 1, 0));
    for (int i = 0; i < 6; ++i) s.w.process(blocks(0, 1, 4));
    return s;
}

// Order mode fed damaged edges: swapped, duplicated, replaced by hostile
// times, reversed, so that the speed model meets degenerate triples.
seed order_damaged_edges() {
    seed s{"order_damaged_edges", {}};
    sequence_writer::init_args a;
    a.num_channels = 2;
    a.sample_rate = 8192.0;
    a.block_size = 512;
    a.pulses_per_rev = 8;
    a.trigger_count = 0;
    a.trigger_source = 1;
    a.phase_ref_channel = 0;
    s.w.init(0, a);
    s.w.set_speed(0, 20.0, 5.0, 4.0);
    s.w.order_setup(0, 0.5, 16.0);
    const std::uint8_t damages[] = {naro_fuzz::DAMAGE_SWAP, naro_fuzz::DAMAGE_DUPLICATE, naro_fuzz::DAMAGE_VALUE,
                                    naro_fuzz::DAMAGE_REVERSE, naro_fuzz::DAMAGE_NONE};
    for (int i = 0; i < 30; ++i) {
        auto p = blocks(0, 2, 6);
        p.damage = damages[i % 5];
        p.damage_param = static_cast<std::uint16_t>(0x0410 * (i + 1));
        s.w.process(p);
    }
    return s;
}

// One synthetic run cut two ways and run on the plain loops: clean, with a
// missing pulse and with extra ones, order and edge mode, supplied and analog
// pulses, immediate and time-step arming, triggers at the arm point and on
// edges.
seed compare_cuts() {
    seed s{"compare_cuts", {}};
    sequence_writer::compare_args c;
    const std::uint8_t faults[] = {0, 1, 2, 2, 0, 1, 2, 0};
    for (std::uint8_t i = 0; i < 8; ++i) {
        c.ppr_pick = i;
        c.mode = i;
        c.arm_source = static_cast<std::uint8_t>(i / 2);
        c.trigger_source = static_cast<std::uint8_t>(i / 4);
        c.channels = i;
        c.fault = faults[i];
        c.fraction = static_cast<std::uint8_t>(20 + 30 * i);
        c.cut_a = static_cast<std::uint8_t>(i);
        c.cut_b = static_cast<std::uint8_t>(3 + 5 * i);
        c.speed = static_cast<std::uint8_t>(0x35 + 0x11 * i);
        c.analog = static_cast<std::uint8_t>(i % 3 == 1);
        s.w.compare_cuts(c);
    }
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::vector<seed> seeds = {order_immediate(), edge_rpm_phase(),  analog_time_steps(), rpm_falling_both(),
                                     limits(),          error_paths(),     three_sessions(),    hostile_init(),
                                     hostile_settings(), raw_calls(),          rpm_both_first(),    tach_ring_overflow(),
                                     order_damaged_edges(), compare_cuts()};
    int bad = 0;
    for (const seed &s : seeds) {
        naro_fuzz::run_stats st;
        const std::string failure = naro_fuzz::run_call_sequence(s.w.bytes.data(), s.w.bytes.size(), &st);
        std::printf("%-28s %6zu bytes %5lld calls %8lld samples %5lld records, deepest state %d, codes 0x%07x%s%s\n",
                    s.name.c_str(), s.w.bytes.size(), static_cast<long long>(st.calls),
                    static_cast<long long>(st.samples), static_cast<long long>(st.records), st.deepest_state,
                    st.codes_seen, failure.empty() ? "" : "\n  BROKEN PROMISE: ", failure.c_str());
        if (!failure.empty() || (s.needs_records && st.records == 0)) ++bad;
        std::ofstream out(std::string(argv[1]) + "/" + s.name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(s.w.bytes.data()), static_cast<std::streamsize>(s.w.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", s.name.c_str());
            return 1;
        }
    }
    return bad == 0 ? 0 : 1;
}
