// The FIR stage: the coefficient table, configuration and its refusal, the
// picking and copying stages, impulse and constant response, decimation and
// the history it leaves, and equality bit for bit however a signal is cut into
// blocks. Every run test runs both the plain reference loop and the loop the
// library dispatches to on this processor.
#include <gtest/gtest.h>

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

// Coefficients 0 ... 31 as the filter is designed; 32 ... 63 mirror them.
const double kHalfTable[32] = {
    6.228348550491477e-06,  2.2688943440442157e-05, 1.0275471309776546e-05, -6.33415350172182e-05,
    -6.71164461732899e-05,  0.00013570539489716793, 0.0002160378848975693,  -0.00023749314862848124,
    -0.0005318510724831962, 0.0003494751761806674,  0.001118516310040976,   -0.00042311062772868455,
    -0.0021092518217348715, 0.00036796071301938385, 0.0036646140843662528,  -3.81009424848199e-05,
    -0.005971891286653087,  -0.0007844087406715604, 0.009253166501381601,   0.0024166497685478455,
    -0.013798492462796236,  -0.005334567698058475,  0.020064305980398857,   0.010330576508089467,
    -0.028955387489725672,  -0.01899232539099215,   0.042743599391263376,   0.035511379057359065,
    -0.06913797293606436,   -0.07726493505042589,   0.1578343415532667,     0.4396745582820865,
};
constexpr double kCoefSum = 1.0000196654389164;

TEST(FirCoefficients, TableAsDesigned) {
    double sum = 0.0;
    for (int k = 0; k < kFirTaps; ++k) {
        const double want = kHalfTable[k < 32 ? k : 63 - k];
        EXPECT_EQ(decimation_filter_coefs[k], want) << "coefficient " << k;
        sum += decimation_filter_coefs[k];
    }
    EXPECT_NEAR(sum, kCoefSum, 4e-16);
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
        EXPECT_NEAR(out[j], c * kCoefSum, 2e-15) << "output " << j;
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
