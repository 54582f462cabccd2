// The FIR stage: the coefficient table, configuration and its refusal, the
// picking and copying stages, impulse and constant response, decimation and
// the history it leaves, and equality bit for bit however a signal is cut into
// blocks. Every run test runs both the plain reference loop and the loop the
// library dispatches to on this processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sample/fir_stage.h"

namespace {

using naro::decimation_filter_coefs;
using naro::fir_stage;
using naro::kFirTaps;

// The table's gain at f (a fraction of the stage's input rate), summed
// directly from the coefficients.
double gain_db(double f) {
    double re = 0.0, im = 0.0;
    for (int k = 0; k < kFirTaps; ++k) {
        re += decimation_filter_coefs[k] * std::cos(2.0 * M_PI * f * k);
        im -= decimation_filter_coefs[k] * std::sin(2.0 * M_PI * f * k);
    }
    return 10.0 * std::log10(re * re + im * im);
}

// The sum of the coefficients in increasing order: what a constant input
// settles at.
double coefficient_sum() {
    double sum = 0.0;
    for (int k = 0; k < kFirTaps; ++k) sum += decimation_filter_coefs[k];
    return sum;
}

// The bands the design promises (fir_stage.h), on a grid of 1/65536 of the
// rate and at both edges: flat within 0.0002 dB up to the rate / 5.12, and at
// least 134 dB down from half the rate less the rate / 5.12 (what folds into
// the flat band when a stage halves the rate). Between them the gain only
// falls.
TEST(FirCoefficients, BandsAsDesigned) {
    struct Band {
        const char *name;
        double from, to;      // fractions of the input rate
        double low_db, high_db;
    };
    const Band bands[] = {
        {"flat band", 0.0, 0.1953125, -0.0002, 0.0002},
        {"stopband", 0.3046875, 0.5, -HUGE_VAL, -134.0},
    };
    constexpr int kGrid = 65536;
    for (const Band &b : bands) {
        double lowest = 1e300, highest = -1e300;
        const int first = static_cast<int>(std::ceil(b.from * kGrid)), last = static_cast<int>(std::floor(b.to * kGrid));
        for (int i = first - 1; i <= last + 1; ++i) {
            const double f = i < first ? b.from : (i > last ? b.to : static_cast<double>(i) / kGrid);
            const double g = gain_db(f);
            lowest = std::min(lowest, g);
            highest = std::max(highest, g);
        }
        EXPECT_GE(lowest, b.low_db) << b.name;
        EXPECT_LE(highest, b.high_db) << b.name;
    }
    double before = gain_db(0.1953125);
    for (int i = 1; i <= 1000; ++i) {
        const double g = gain_db(0.1953125 + (0.3046875 - 0.1953125) * i / 1000.0);
        ASSERT_LT(g, before) << "transition band, step " << i;
        before = g;
    }
}

// Linear phase: the table mirrors itself exactly, which makes the group delay
// 31.5 input samples (the delay every level's timing counts with).
TEST(FirCoefficients, SymmetricForLinearPhase) {
    for (int k = 0; k < kFirTaps / 2; ++k)
        EXPECT_EQ(decimation_filter_coefs[k], decimation_filter_coefs[kFirTaps - 1 - k]) << "coefficient " << k;
}

TEST(FirStageInit, RefusesBlockNotMultipleOfDecimation) {
    std::vector<double> history(101 + 63, 7.0);
    fir_stage st;
    std::memset(&st, 0x5a, sizeof st);
    fir_stage before;
    std::memcpy(&before, &st, sizeof st);

    EXPECT_EQ(naro::fir_stage_init(&st, 64, 2, decimation_filter_coefs, history.data(), 101), -1);
    EXPECT_EQ(std::memcmp(&st, &before, sizeof st), 0) << "the record was changed";
    for (double v : history) ASSERT_EQ(v, 7.0) << "the history was changed";

    EXPECT_EQ(naro::fir_stage_init(&st, 64, 2, decimation_filter_coefs, history.data(), 100), 0);
    EXPECT_EQ(st.decimation, 2);
    EXPECT_EQ(st.taps, 64);
    EXPECT_EQ(st.coefs, decimation_filter_coefs);
    EXPECT_EQ(st.history, history.data());
    // Block length + taps - 1 zeros, nothing beyond.
    for (size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i], i < 163 ? 0.0 : 7.0) << i;
}

TEST(FirStageInit, DecimationZeroAndEmptyStage) {
    fir_stage st;
    std::memset(&st, 0x5a, sizeof st);
    EXPECT_EQ(naro::fir_stage_init(&st, 0, 0, nullptr, nullptr, 101), 0);
    EXPECT_EQ(naro::fir_stage_init(&st, 0, 0, nullptr, nullptr, 0), 0);
    EXPECT_EQ(st.decimation, 0);
    EXPECT_EQ(st.taps, 0);
    EXPECT_EQ(st.coefs, nullptr);
    EXPECT_EQ(st.history, nullptr);
}

using RunFn = void (*)(fir_stage *, const double *, double *, int32_t) noexcept;

struct RunLoop {
    const char *name;
    RunFn run;
};

class FirRun : public ::testing::TestWithParam<RunLoop> {
protected:
    // A filtering stage for blocks of `block` samples with a zeroed history.
    void configure(int32_t decimation, int32_t block, const double *coefs = decimation_filter_coefs) {
        history_.assign(static_cast<size_t>(block) + kFirTaps - 1, -1.0);
        ASSERT_EQ(naro::fir_stage_init(&stage_, kFirTaps, decimation, coefs, history_.data(), block), 0);
    }
    std::vector<double> run(const std::vector<double> &in) {
        std::vector<double> out(in.size() / stage_.decimation + 1, -99.0);
        GetParam().run(&stage_, in.data(), out.data(), static_cast<int32_t>(in.size()));
        EXPECT_EQ(out.back(), -99.0) << "wrote past input_count / decimation outputs";
        out.pop_back();
        return out;
    }
    fir_stage stage_{};
    std::vector<double> history_;
};

// Output j of a stage fed x from configuration on: the sum over k of
// coefs[k] * x[j*d + k - 63], samples before the first taken as 0, added from
// 0.0 in increasing k.
std::vector<double> direct_filter(const std::vector<double> &x, int d) {
    std::vector<double> out(x.size() / d);
    for (size_t j = 0; j < out.size(); ++j) {
        double acc = 0.0;
        for (int k = 0; k < kFirTaps; ++k) {
            const long i = static_cast<long>(j) * d + k - (kFirTaps - 1);
            acc = acc + decimation_filter_coefs[k] * (i >= 0 ? x[i] : 0.0);
        }
        out[j] = acc;
    }
    return out;
}

std::vector<double> random_signal(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(n);
    for (auto &v : x) v = u(rng);
    return x;
}

TEST_P(FirRun, PickAndCopyWithoutCoefficients) {
    struct Row {
        int32_t decimation;
        std::vector<double> in, out;
    };
    const std::vector<Row> rows = {
        {1, {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}},
        {1, {-0.5}, {-0.5}},
        {2, {1, 2, 3, 4, 5, 6}, {1, 3, 5}},
        {2, {1, 2, 3, 4, 5, 6, 7}, {1, 3, 5}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "decimation " << r.decimation << ", " << r.in.size() << " inputs");
        std::vector<double> history(16, 3.25);
        ASSERT_EQ(naro::fir_stage_init(&stage_, kFirTaps, r.decimation, nullptr, nullptr, 0), 0);
        stage_.history = history.data();  // present, but a picker must not touch it
        EXPECT_EQ(run(r.in), r.out);
        for (double v : history) ASSERT_EQ(v, 3.25);
    }
}

TEST_P(FirRun, ImpulseResponseIsTableReadBackwards) {
    configure(1, 128);
    std::vector<double> in(128, 0.0);
    in[0] = 1.0;
    const auto out = run(in);
    for (int j = 0; j < 128; ++j) {
        const double want = j < kFirTaps ? decimation_filter_coefs[63 - j] : 0.0;
        EXPECT_EQ(out[j], want) << "output " << j;
    }
    // A later impulse, in the next block, comes out as the same response.
    std::vector<double> in2(128, 0.0);
    in2[100] = -2.0;
    const auto out2 = run(in2);
    for (int j = 0; j < 128; ++j) {
        const double want = j >= 100 && j - 100 < kFirTaps ? -2.0 * decimation_filter_coefs[63 - (j - 100)] : 0.0;
        EXPECT_EQ(out2[j], want) << "output " << j;
    }
}

TEST_P(FirRun, ConstantResponseSettlesAtCoefficientSum) {
    const double c = 2.5;
    configure(1, 100);
    std::vector<double> out = run(std::vector<double>(100, c));
    const auto more = run(std::vector<double>(100, c));
    out.insert(out.end(), more.begin(), more.end());
    // Ramp while the zeroed history drains: output j sums the newest j+1 taps.
    for (int j = 0; j < 63; ++j) {
        double partial = 0.0;
        for (int k = 63 - j; k < kFirTaps; ++k) partial += decimation_filter_coefs[k];
        EXPECT_NEAR(out[j], c * partial, 1e-14) << "output " << j;
    }
    for (size_t j = 63; j < out.size(); ++j) {
        EXPECT_EQ(out[j], out[63]) << "output " << j;
        EXPECT_NEAR(out[j], c * coefficient_sum(), 2e-15) << "output " << j;
    }
}

TEST_P(FirRun, DecimatingBlockLeavesNewestInputsInHistory) {
    configure(2, 128);
    std::vector<double> in(128);
    for (int i = 0; i < 128; ++i) in[i] = 1000.0 + i;
    const auto out = run(in);
    ASSERT_EQ(out.size(), 64u);
    EXPECT_EQ(out, direct_filter(in, 2));
    for (int i = 0; i < 63; ++i) EXPECT_EQ(history_[i], in[65 + i]) << "history " << i;
}

TEST_P(FirRun, BlockSplitEqualsOneRun) {
    const size_t total = 1536;
    const auto x = random_signal(total, 12345);
    for (int32_t d : {1, 2}) {
        const auto whole = direct_filter(x, d);
        // One run over everything with a history large enough to hold it.
        configure(d, static_cast<int32_t>(total));
        ASSERT_EQ(run(x), whole) << "one block, decimation " << d;
        // Blocks smaller than the history (2, 8, 48), about its size (64) and larger.
        for (int32_t block : {2, 8, 48, 64, 96, 512}) {
            SCOPED_TRACE(testing::Message() << "decimation " << d << ", blocks of " << block);
            configure(d, block);
            std::vector<double> pieced;
            for (size_t at = 0; at < total; at += block) {
                const std::vector<double> in(x.begin() + at, x.begin() + at + block);
                const auto out = run(in);
                pieced.insert(pieced.end(), out.begin(), out.end());
            }
            ASSERT_EQ(pieced.size(), whole.size());
            for (size_t j = 0; j < whole.size(); ++j)
                ASSERT_EQ(std::memcmp(&pieced[j], &whole[j], sizeof(double)), 0)
                    << "output " << j << ": " << pieced[j] << " vs " << whole[j];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, FirRun,
                         ::testing::Values(RunLoop{"plain", naro::fir_stage_run_scalar},
                                           RunLoop{"dispatched", naro::fir_stage_run}),
                         [](const testing::TestParamInfo<RunLoop> &info) { return std::string(info.param.name); });

}  // namespace
