// naro-track's band limits against the library's own level choice. For a
// table of settings a run-up goes through a session; the FIFO level each
// record was read from is found from what the library wrote (the spacing of
// its resample positions in the index dump against its point times), and the
// tool's highest valid order for that record must be the flat band of that
// level at the record's fastest speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "band.h"
#include "order_spectrum.h"
#include "naro_resample.h"
#include "resample/record_rule.h"
#include "support/naro_test.h"
#include "support/temp_dir.h"

namespace {

struct Setting {
    const char *name;
    double rate;
    int32_t oversample, ppr;
    double max_order, order_resolution;
    double f0, accel;  // shaft: f0 rev/s, rising by accel rev/s per second
    double seconds;
};

struct Record {
    double time, rpm;
    std::vector<double> point_times;
};

// Resample positions of every record in ./ResampleIndex.txt ("index, frac"
// per point, a blank line after each record), in samples of the record's level.
std::vector<std::vector<double>> read_positions() {
    std::vector<std::vector<double>> out(1);
    std::ifstream in("ResampleIndex.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            out.emplace_back();
            continue;
        }
        double index = 0.0, frac = 0.0;
        if (std::sscanf(line.c_str(), "%lf, %lf", &index, &frac) == 2) out.back().push_back(index + 1.0 - frac);
    }
    if (out.back().empty()) out.pop_back();
    return out;
}

std::vector<double> pulse_times(const Setting &s) {
    std::vector<double> t;
    for (int64_t k = 1;; ++k) {
        const double rev = static_cast<double>(k) / s.ppr;
        const double at = (-s.f0 + std::sqrt(s.f0 * s.f0 + 2.0 * s.accel * rev)) / s.accel;
        if (at >= s.seconds) return t;
        t.push_back(at);
    }
}

// Runs the setting through a session (records at every pulse) and returns the records.
std::vector<Record> track(const Setting &s, const std::vector<double> &pulses, int32_t *record_length) {
    narotest::InitArgs a;
    a.sample_rate = s.rate;
    a.oversample_rate = s.oversample;
    a.pulses_per_rev = s.ppr;
    a.phase_ref_channel = 0;
    a.trigger_source = NARO_TRIGGER_PHASE_EDGE;
    a.debug_flags = NARO_DEBUG_DUMP_INDEX;
    narotest::Session session(a);
    EXPECT_EQ(session.init_result(), 0);
    EXPECT_EQ(NAROResample_order_setup(session.handle(), s.order_resolution, s.max_order, record_length), 0);
    const int32_t length = *record_length;
    std::vector<Record> records;
    std::vector<double> block(static_cast<size_t>(a.block_size), 0.0);
    size_t next = 0;
    for (int64_t n = 0; n + a.block_size <= static_cast<int64_t>(s.rate * s.seconds); n += a.block_size) {
        const double t0 = n / s.rate, t1 = (n + a.block_size) / s.rate;
        std::vector<std::vector<double>> edges(1);
        for (; next < pulses.size() && pulses[next] < t1; ++next) edges[0].push_back(pulses[next]);
        const narotest::ProcessOutput out =
            narotest::process(session.handle(), 1, block.data(), t0, edges, 64, 1, length);
        for (int r = 0; r < out.records; ++r) {
            Record rec{out.record_time(r), out.record_rpm[r], {}};
            for (int j = 0; j < length; ++j) rec.point_times.push_back(out.point_time(r, length, j));
            records.push_back(rec);
        }
        narotest::drain_errors(session.handle());
    }
    return records;
}

TEST(ToolBand, MaxValidOrderIsTheFlatBandOfTheLevelTheLibraryReads) {
    const Setting settings[] = {
        {"51200 Hz filtered, max order 10, levels 2 to 5", 51200.0, 1, 1, 10.0, 1.0, 5.0, 40.0, 4.0},
        {"51200 Hz filtered, a slow shaft: level 6", 51200.0, 1, 1, 10.0, 1.0, 2.0, 1.0, 5.0},
        {"8192 Hz unfiltered, 4 pulses, quarter orders", 8192.0, 2, 4, 8.0, 0.25, 10.0, 20.0, 3.0},
        {"25600 Hz filtered, max order 50, half orders, levels 0 to 2", 25600.0, 1, 2, 50.0, 0.5, 20.0, 30.0, 3.0},
        {"12800 Hz unfiltered, level 0 at the top speed", 12800.0, 2, 1, 20.0, 1.0, 30.0, 20.0, 3.0},
        {"12800 Hz unfiltered, band-limited above 250 rev/s", 12800.0, 2, 1, 20.0, 1.0, 200.0, 40.0, 3.0},
    };
    std::set<int> levels_seen;
    int limited = 0;  // records whose band ends below the highest order
    for (const Setting &s : settings) {
        SCOPED_TRACE(s.name);
        narotest::TempDirectory dir;
        ASSERT_TRUE(dir.ok());
        const std::vector<double> pulses = pulse_times(s);
        int32_t length = 0;
        const std::vector<Record> records = track(s, pulses, &length);
        const std::vector<std::vector<double>> positions = read_positions();
        ASSERT_GE(records.size(), 10u);
        ASSERT_EQ(positions.size(), records.size());

        track::Options o;
        o.ppr = s.ppr;
        o.max_order = s.max_order;
        o.order_resolution = s.order_resolution;
        o.oversample = s.oversample;
        track::FastestSpeed fastest(o, pulses);
        for (size_t r = 0; r < records.size(); ++r) {
            SCOPED_TRACE("record " + std::to_string(r) + " at " + std::to_string(records[r].time) + " s");
            const std::vector<double> &p = positions[r];
            const std::vector<double> &t = records[r].point_times;
            ASSERT_EQ(p.size(), static_cast<size_t>(length));
            // Samples per second of the level read: 2^-level of the rate.
            const double level_rate = (p.back() - p.front()) / (t.back() - t.front());
            const double octaves = std::log2(s.rate / level_rate);
            const int level = static_cast<int>(std::lround(octaves));
            ASSERT_NEAR(octaves, level, 1e-3);
            levels_seen.insert(level);

            const double rpm = fastest.rpm(records[r].time, records[r].rpm);
            const double band = naro::level_flat_band_hz(s.rate, level, s.oversample == NARO_OVERSAMPLE_1);
            const double max_valid = track::max_valid_order(o, s.rate, rpm);
            EXPECT_EQ(max_valid, std::fmin(s.max_order, band / (rpm / 60.0)))
                << "at " << rpm << " RPM the library read level " << level;
            limited += max_valid < s.max_order;
        }
    }
    // The table reaches every level, and band-limited records (a band limit
    // only falls below the highest order at level 0, where the window's
    // fastest speed decides it).
    EXPECT_EQ(levels_seen, (std::set<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_GT(limited, 20);
}

// The window the tool scans for a record's fastest speed is the library's:
// a record's span of pulses, rounded, plus three, for a table of settings.
TEST(ToolBand, FastestSpeedScansTheLibraryWindow) {
    struct Case {
        int32_t ppr;
        double order_resolution;
        uint64_t window;
    } const cases[] = {{1, 1.0, 4}, {1, 0.25, 7}, {4, 0.25, 19}, {3, 2.0, 5}, {60, 0.1, 603}, {1, 3.0, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE("ppr " + std::to_string(c.ppr) + ", order resolution " + std::to_string(c.order_resolution));
        EXPECT_EQ(naro::record_window_pulses(c.ppr, c.order_resolution), c.window);
        // Pulses 1 ms apart except one interval of 0.5 ms (twice the speed),
        // `window` intervals after the record's first pulse (inside) or one
        // more (outside).
        for (const uint64_t at : {c.window, c.window + 1}) {
            std::vector<double> t;
            double now = 0.0;
            for (uint64_t k = 0; k < c.window + 10; ++k) {
                t.push_back(now);
                now += k + 1 == at ? 0.0005 : 0.001;
            }
            track::Options o;
            o.ppr = c.ppr;
            o.order_resolution = c.order_resolution;
            const double slow = 60.0 / (0.001 * c.ppr), fast = 60.0 / (0.0005 * c.ppr);
            const double got = track::FastestSpeed(o, t).rpm(t[1] - 0.0001, slow);
            EXPECT_NEAR(got, at == c.window ? fast : slow, 1e-6 * fast) << "fast interval after pulse " << at;
        }
    }
}

// A live run lets go of the pulses before the latest record's window: its
// answers are those of the whole list, bit for bit, while the list it keeps
// stays short; a record further back than the pulses kept is refused, never
// answered from a shorter window. Pulses come in blocks as a stream finds
// them, at 60 per revolution with a speed that wanders and jumps; records
// follow some pulses behind, a few at one time and a few a little back.
TEST(ToolBand, FastestSpeedOverATrailAnswersAsOverTheWholeList) {
    track::Options o;
    o.ppr = 60;
    o.order_resolution = 0.1;  // a window of 603 pulses
    const size_t window = static_cast<size_t>(naro::record_window_pulses(o.ppr, o.order_resolution));
    std::vector<double> whole_list, kept;
    track::FastestSpeed whole(o, whole_list), trailing(o, kept);
    trailing.trail(kept);

    const size_t total = 200000, block = 517;
    uint32_t lcg = 12345;
    double now = 0.0;
    size_t most_kept = 0, answers = 0, records = 0;
    for (size_t made = 0; made < total;) {
        for (size_t k = 0; k < block && made < total; ++k, ++made) {
            lcg = lcg * 1664525u + 1013904223u;
            const double jitter = (lcg >> 8) / 16777216.0 - 0.5;
            const double jump = made % 9973 < 40 ? 0.4 : 1.0;  // short stretches at 2.5 times the speed
            now += 1e-3 * jump * (1.0 + 0.3 * std::sin(made / 700.0) + 0.05 * jitter);
            whole_list.push_back(now);
            kept.push_back(now);
        }
        // Records up to a window behind the newest pulse, every 7 pulses.
        for (; records + window + 2 < whole_list.size(); records += 7) {
            const double t = whole_list[records] + 0.3 * (whole_list[records + 1] - whole_list[records]);
            for (const double at : {t, t, t - 0.5 * (whole_list[records + 1] - whole_list[records])}) {
                ASSERT_EQ(trailing.rpm(at, 100.0), whole.rpm(at, 100.0)) << "record at " << at << " s";
                ++answers;
            }
        }
        most_kept = std::max(most_kept, kept.size());
    }
    EXPECT_GT(answers, 3 * 28000u);
    EXPECT_GT(trailing.dropped(), static_cast<int64_t>(total * 9 / 10));
    EXPECT_EQ(trailing.dropped() + static_cast<int64_t>(kept.size()), static_cast<int64_t>(total));
    EXPECT_LT(most_kept, 2 * (1024 + 3 * window + 2 * block));
    // A record before the first pulse kept.
    EXPECT_THROW(trailing.rpm(kept.front() - 1e-3, 100.0), track::ToolError);
    EXPECT_NO_THROW(whole.rpm(kept.front() - 1e-3, 100.0));
}

// A live run that makes no records lets go of the pulses more than the
// records' reach before the samples given, but for a window and two
// revolutions of them: the list stays short however long the run, and a
// record that comes at last, starting within the reach, answers as over the
// whole list.
TEST(ToolBand, ATrailWithoutRecordsStaysShortAndServesTheNextRecord) {
    track::Options o;
    o.ppr = 4;
    o.order_resolution = 0.5;  // a window of 11 pulses, 19 kept before the cut
    std::vector<double> whole_list, kept;
    track::FastestSpeed whole(o, whole_list), trailing(o, kept);
    trailing.trail(kept);
    const double reach = 1.0;  // seconds
    const size_t total = 300000, block = 100;
    double now = 0.0;
    size_t most_kept = 0;
    for (size_t made = 0; made < total; ++made) {
        now += 1e-3 * (1.0 + 0.2 * std::sin(made / 500.0));  // about 1000 pulses a second
        whole_list.push_back(now);
        kept.push_back(now);
        if (made % block == block - 1) trailing.let_go_before(now - reach);
        most_kept = std::max(most_kept, kept.size());
    }
    EXPECT_LT(most_kept, 2 * (1024 + 19 + 1300));
    EXPECT_EQ(trailing.dropped() + static_cast<int64_t>(kept.size()), static_cast<int64_t>(total));
    EXPECT_GT(trailing.dropped(), static_cast<int64_t>(total * 9 / 10));
    for (double back = reach; back > 0.02; back -= 0.013) {
        const double t = now - back;
        ASSERT_EQ(trailing.rpm(t, 100.0), whole.rpm(t, 100.0)) << "record at " << t << " s";
    }
}

// The live page's phase reference: the revolutions from the once-per-
// revolution pulse at or before t, exact for a shaft that speeds up evenly
// (the angle is a quadratic in time), the same from a trail of the pulses
// as from all of them; with ppr pulses a revolution every ppr-th pulse of
// the run from its first stands for the mark. Where the pulses do not reach
// around t: none, and whether a pulse to come can give it.
TEST(ToolPhaseReference, RevolutionsSincePulseFollowAnEvenlySpeedingShaft) {
    struct Case {
        int ppr;
        int64_t dropped;  // pulses let go before the list handed over
    };
    for (const Case c : {Case{1, 0}, Case{1, 2}, Case{4, 0}, Case{4, 7}, Case{60, 61}}) {
        // angle(t) = f0 t + a t^2 / 2 revolutions, from 10 to 30 rev/s over 2 s
        const double f0 = 10.0, a = 10.0;
        auto angle = [&](double t) { return f0 * t + 0.5 * a * t * t; };
        std::vector<double> all;
        for (int n = 0; n < 40 * c.ppr; ++n) {
            const double rev = static_cast<double>(n) / c.ppr;
            all.push_back((-f0 + std::sqrt(f0 * f0 + 2.0 * a * rev)) / a);
        }
        const std::vector<double> kept(all.begin() + c.dropped, all.end());
        for (double t = 0.31; t < 1.4; t += 0.0377) {
            const track::PulseAngle got = track::revolutions_since_pulse(kept, c.dropped, c.ppr, t);
            const double want = angle(t) - std::floor(angle(t) + 1e-12);
            ASSERT_FALSE(got.later);
            EXPECT_NEAR(got.revolutions, want, 1e-9) << "ppr " << c.ppr << " dropped " << c.dropped << " t " << t;
            EXPECT_EQ(got.revolutions, track::revolutions_since_pulse(all, 0, c.ppr, t).revolutions);
        }
        // Before the second mark kept: none, for good; at the last mark: a
        // pulse to come gives it.
        const track::PulseAngle early = track::revolutions_since_pulse(kept, c.dropped, c.ppr, kept.front() + 1e-6);
        EXPECT_TRUE(std::isnan(early.revolutions) && !early.later) << c.ppr;
        const track::PulseAngle last = track::revolutions_since_pulse(kept, c.dropped, c.ppr, all.back() + 1e-3);
        EXPECT_TRUE(std::isnan(last.revolutions) && last.later) << c.ppr;
    }
    // Referred to the mark, order k's value turns by -2 pi k revolutions.
    const std::complex<double> v = std::polar(2.0, 0.3);
    EXPECT_NEAR(std::arg(track::refer_to_pulse(v, 2.0, 0.125)), 0.3 - 0.5 * M_PI, 1e-12);
    EXPECT_NEAR(std::abs(track::refer_to_pulse(v, 3.5, 0.37)), 2.0, 1e-12);
}

}  // namespace
