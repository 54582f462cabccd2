// Endless runs: one run that never returns to idle streams a channel past
// 2^32 input samples (and, in order mode, tens of times the tach ring's
// capacity of edges), and every record on the way, near the start, past 2^31
// and past 2^32 samples, matches the analytic signal.
//
// The machine turns at a constant 819.2 rev/s: exactly 80 samples per
// revolution at 65536 Hz, with 3 tach pulses per revolution at sample
// positions (80 k + 8) / 3. The data channel carries orders 1 and 2 of the
// shaft angle, so the signal repeats every 80 samples and one buffer of
// block_size + 80 samples, entered at the right offset, serves every block.
// Arming on time steps with one trigger per arm point gives one record per
// arm step; the run never ends (arm_count 0).
//
// The full length (2^32 + 2^21 samples) runs in a build without sanitizers
// (about 10 s of processor time) or when NARO_LONG_TESTS=1; the sanitizer
// build, and any build with NARO_LONG_TESTS=0 (scripts/valgrind), streams a
// shortened run of 2^27 samples. Both pass ten times the ring's 32768 edges
// many times over.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "naro_resample.h"
#include "tach/tach.h"

namespace {

constexpr double kRate = 65536.0;
constexpr std::int64_t kSamplesPerRev = 80;
constexpr std::int32_t kPulses = 3;
constexpr double kKernelGain = 0.9991966;  // sum of the ten kernel weights of any phase
constexpr double kBaseSeconds = 1000.0;
constexpr double kTwoPi = 6.283185307179586;

// Orders 1 and 2 of the shaft angle at (possibly fractional) sample position p.
double signal_at(double p) {
    const double rev = p / kSamplesPerRev;
    return std::cos(kTwoPi * 2.0 * rev + 0.3) + 0.5 * std::sin(kTwoPi * rev);
}

// Position of edge k in samples, as the exact fraction (80 k + 8) / 3.
std::int64_t edge_numerator(std::int64_t k) { return 80 * k + 8; }
double edge_position(std::int64_t k) { return static_cast<double>(edge_numerator(k)) / 3.0; }

// Absolute split time of sample position num / den (den divides nothing in
// particular; whole seconds from an integer division, fraction from the rest).
void split_time(std::int64_t num, std::int64_t den, double *seconds, double *fraction) {
    const std::int64_t per_second = static_cast<std::int64_t>(kRate) * den;
    *seconds = kBaseSeconds + static_cast<double>(num / per_second);
    *fraction = static_cast<double>(num % per_second) / static_cast<double>(per_second);
}

bool long_run_wanted() {
    const char *env = std::getenv("NARO_LONG_TESTS");
    if (env && env[0] == '1') return true;
    if (env && env[0] == '0') return false;
#if defined(NARO_SANITIZED_BUILD)
    return false;
#else
    return true;
#endif
}

struct endless_case {
    const char *name;
    double max_order;        // 0: edge mode
    double arm_step_seconds;
    std::int64_t samples;    // how far to stream (a multiple of the block size)
    double tolerance;
};

void PrintTo(const endless_case &c, std::ostream *os) { *os << c.name; }

struct run_summary {
    std::int64_t samples = 0, edges = 0, records = 0, calls = 0;
    std::int64_t checked_past_2_31 = 0, checked_past_2_32 = 0;
    double worst_error = 0.0;
    double worst_rpm = 0.0;
    double seconds = 0.0;
};

class EndlessRun : public ::testing::TestWithParam<endless_case> {};

run_summary stream(const endless_case &c) {
    run_summary sum;
    // Half of level 0 per call (65536 samples in the edge layout, 32768 in the
    // order layout), so a record that straddles two calls is still held.
    const std::int32_t block = c.max_order > 0.0 ? 16384 : 32768;
    std::int32_t handle = 0;
    // 1 data channel, 1 tach channel, oversample rate 2 (level 0 is a plain copy),
    // time-step arming, one trigger at each arm point, no limit on arm points.
    EXPECT_EQ(NAROResample_init(1, 1, kRate, 2, block, kPulses, -1, 0, 2, 0, 0, 1, 0.0, 0, &handle), 0);
    std::int32_t record_length = kPulses;
    if (c.max_order > 0.0) {
        EXPECT_EQ(NAROResample_order_setup(handle, 1.0, c.max_order, &record_length), 0);
    }
    EXPECT_EQ(NAROResample_arm_setup(handle, 0.0, c.arm_step_seconds, 10.0, 0), 0);

    std::vector<double> pattern(static_cast<std::size_t>(block + kSamplesPerRev));
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = signal_at(static_cast<double>(i));

    const std::int32_t max_records = 4;
    std::vector<double> rs(max_records), rf(max_records), rr(max_records);
    std::vector<double> ps(static_cast<std::size_t>(max_records) * record_length), pf(ps.size()), out(ps.size());
    std::vector<double> es, ef;
    std::int64_t next_edge = 0;
    bool running = false;
    std::int64_t expected_arm = 1;  // the j-th record triggers at j arm steps
    const auto start = std::chrono::steady_clock::now();

    for (std::int64_t n = 0; n < c.samples; n += block) {
        // This block's samples and the edges that lie among them.
        const double *data = pattern.data() + (n % kSamplesPerRev);
        double seconds, fraction;
        split_time(n, 1, &seconds, &fraction);
        es.clear();
        ef.clear();
        while (edge_numerator(next_edge) < 3 * (n + block)) {
            double s, f;
            split_time(edge_numerator(next_edge), 3, &s, &f);
            es.push_back(s);
            ef.push_back(f);
            ++next_edge;
        }
        const std::int32_t count = static_cast<std::int32_t>(es.size());
        const double *es_ptr = es.data(), *ef_ptr = ef.data();
        std::int32_t done = 0, state = -1;
        const std::int32_t r = NAROResample_process(handle, 1, data, seconds, fraction, &count, &es_ptr, &ef_ptr,
                                                    max_records, static_cast<std::int32_t>(out.size()), nullptr, &done,
                                                    rs.data(), rf.data(), rr.data(), ps.data(), pf.data(), out.data(),
                                                    nullptr, nullptr, nullptr, &state);
        ++sum.calls;
        sum.samples = n + block;
        sum.edges = next_edge;
        // A record whose samples or edges have not all arrived waits for the
        // next call; nothing else may go wrong.
        if (r != 0 && r != NARO_E_NO_TACH_DATA && r != NARO_E_NO_ADC_DATA) {
            ADD_FAILURE() << "process at sample " << n << " returned " << r;
            break;
        }
        if (done > 0) running = true;
        if (running && state == NARO_STATE_IDLE) {
            ADD_FAILURE() << "the run went idle at sample " << n;
            break;
        }
        for (std::int32_t k = 0; k < done; ++k, ++expected_arm) {
            ++sum.records;
            // Trigger time: the arm step, exactly.
            const double t_rel = (rs[k] - kBaseSeconds) + rf[k];
            const double want_t = static_cast<double>(expected_arm) * c.arm_step_seconds;
            if (std::fabs(t_rel - want_t) > 1e-9) {
                ADD_FAILURE() << "record " << sum.records << " at " << t_rel << " s, expected " << want_t;
                return sum;
            }
            const double rpm_error = std::fabs(rr[k] / (kRate / kSamplesPerRev * 60.0) - 1.0);
            if (rpm_error > sum.worst_rpm) sum.worst_rpm = rpm_error;
            if (!(rpm_error <= 1e-6)) {
                ADD_FAILURE() << "record " << sum.records << " with " << rr[k] << " RPM";
                return sum;
            }
            for (std::int32_t j = 0; j < record_length; ++j) {
                const std::size_t at = static_cast<std::size_t>(k) * record_length + j;
                // Point time, as a sample position.
                const double p = ((ps[at] - kBaseSeconds) + pf[at]) * kRate;
                if (c.max_order == 0.0) {
                    // Edge mode: point j is edge L + j, L the edge nearest the trigger.
                    const std::int64_t L = static_cast<std::int64_t>(std::llround((want_t * kRate * 3.0 - 8.0) / 80.0));
                    const double want_p = edge_position(L + j);
                    if (std::fabs(p - want_p) > 1e-4) {
                        ADD_FAILURE() << "record " << sum.records << " point " << j << " at sample " << p
                                      << ", expected the edge at " << want_p;
                        return sum;
                    }
                } else if (j > 0) {
                    // Order mode: points one record_length-th of a revolution apart.
                    const double prev = ((ps[at - 1] - kBaseSeconds) + pf[at - 1]) * kRate;
                    if (std::fabs((p - prev) - static_cast<double>(kSamplesPerRev) / record_length) > 1e-4) {
                        ADD_FAILURE() << "record " << sum.records << " points " << j - 1 << ", " << j
                                      << " are " << p - prev << " samples apart";
                        return sum;
                    }
                }
                const double err = std::fabs(out[at] - kKernelGain * signal_at(p));
                if (err > sum.worst_error) sum.worst_error = err;
                if (err > c.tolerance) {
                    ADD_FAILURE() << "record " << sum.records << " point " << j << " at sample " << p << " is "
                                  << out[at] << ", expected " << kKernelGain * signal_at(p);
                    return sum;
                }
                if (p > 2147483648.0) ++sum.checked_past_2_31;
                if (p > 4294967296.0) ++sum.checked_past_2_32;
            }
        }
    }
    sum.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(NAROResample_close(handle), 0);
    return sum;
}

TEST_P(EndlessRun, RecordsStayExact) {
    endless_case c = GetParam();
    const bool full = long_run_wanted();
    if (!full && c.samples > (std::int64_t{1} << 27)) c.samples = std::int64_t{1} << 27;
    const run_summary s = stream(c);
    std::printf("[ %s ] %lld samples, %lld edges, %lld calls, %lld records (%lld points past 2^31, %lld past 2^32), "
                "worst error %.3g, worst RPM error %.3g, %.1f s\n",
                c.name, static_cast<long long>(s.samples), static_cast<long long>(s.edges),
                static_cast<long long>(s.calls), static_cast<long long>(s.records),
                static_cast<long long>(s.checked_past_2_31), static_cast<long long>(s.checked_past_2_32),
                s.worst_error, s.worst_rpm, s.seconds);
    EXPECT_GE(s.samples, c.samples);
    EXPECT_GT(s.edges, 10 * static_cast<std::int64_t>(naro::kTachCapacity));
    // One record per arm step, bar the last one or two still waiting for data.
    const double steps = static_cast<double>(s.samples) / kRate / c.arm_step_seconds;
    EXPECT_GE(static_cast<double>(s.records), steps - 2.0);
    if (s.samples > (std::int64_t{1} << 32)) {
        EXPECT_GT(s.checked_past_2_31, 0);
        EXPECT_GT(s.checked_past_2_32, 0);
    }
}

// Tolerance 2e-3 of the amplitude: the kernel's gain varies by less than
// 0.001 up to a quarter of the rate (these orders lie at 1/80 and 1/40 of it)
// and rounding the phase to 1/1024 sample adds at most 1.5 x 2 pi / 40 / 2048
// = 1.2e-4, while a point one sample off would be up to 0.24 away. The RPM,
// from three edges 0.4 ms apart, must hold to 1e-6 of its value at any time
// into the run.
INSTANTIATE_TEST_SUITE_P(
    Reliability, EndlessRun,
    ::testing::Values(
        // Edge mode past 2^32 samples: about 161 million edges, a record every 2 s.
        endless_case{"edge mode past 2^32 samples", 0.0, 2.0, (std::int64_t{1} << 32) + (std::int64_t{1} << 21), 2e-3},
        // Order mode (64 points per revolution, level 0): 2^25 samples carry
        // 1.26 million edges, 38 times the ring's capacity.
        endless_case{"order mode, 38 rings of edges", 8.0, 0.25, std::int64_t{1} << 25, 2e-3}),
    [](const ::testing::TestParamInfo<endless_case> &info) {
        return info.param.max_order == 0.0 ? std::string("EdgeModePast2To32") : std::string("OrderModeManyRings");
    });

}  // namespace
