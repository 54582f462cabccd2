// The vector filter loops against the plain reference loop, bit for bit: every
// vector variant this processor runs, both decimations, many block lengths,
// the history carried over several runs, and signals with denormals, huge
// values, infinities and NaN.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sample/fir_stage.h"
#include "simd/dispatch.h"

namespace naro {
namespace {

enum class signal_kind { uniform, tiny_and_huge, specials };

std::vector<double> make_signal(signal_kind kind, std::size_t n, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> pick(0, 15);
    std::vector<double> x(n);
    for (auto &v : x) {
        v = u(rng);
        if (kind == signal_kind::tiny_and_huge) {
            const int r = pick(rng);
            if (r < 4) v *= 1e-310;  // denormal
            else if (r < 6) v *= 1e300;
            else if (r == 6) v *= std::numeric_limits<double>::max();  // sums overflow
        } else if (kind == signal_kind::specials) {
            const int r = pick(rng);
            if (r == 0) v = std::numeric_limits<double>::quiet_NaN();
            else if (r == 1) v = std::numeric_limits<double>::infinity();
            else if (r == 2) v = 0.0;
            else if (r == 3) v = -0.0;
        }
    }
    return x;
}

// Random, not symmetric: a loop that pairs coefs[k] with the wrong sample, or
// walks k backwards, cannot hide behind the symmetry of the real table.
std::vector<double> random_coefs(std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::vector<double> c(kFirTaps);
    for (auto &v : c) v = u(rng);
    return c;
}

// Bit for bit, except that any two NaN count as equal: which of two NaN
// operands an add passes on (and so the payload and sign of the NaN) depends on
// how the compiler orders the operands of the plain loop's add, not on the
// order of summation. Every number, infinity, zero sign and denormal must match
// exactly.
bool same_values(const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return false;
    }
    return true;
}

struct stage_pair {
    std::vector<double> ref_history, vec_history;
    fir_stage ref{}, vec{};
    stage_pair(std::int32_t decimation, const double *coefs, std::int32_t block) {
        ref_history.assign(block + kFirTaps - 1, 123.0);
        vec_history.assign(block + kFirTaps - 1, 123.0);
        EXPECT_EQ(fir_stage_init(&ref, kFirTaps, decimation, coefs, ref_history.data(), block), 0);
        EXPECT_EQ(fir_stage_init(&vec, kFirTaps, decimation, coefs, vec_history.data(), block), 0);
    }
};

class SimdFir : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        if (!simd_path_supported(GetParam())) GTEST_SKIP() << simd_path_name(GetParam()) << " not available";
        ASSERT_EQ(simd_force_path(GetParam()), 0);
    }
    void TearDown() override { simd_force_path(-1); }

    // Runs `runs` consecutive blocks through the plain loop and through the
    // dispatcher (forced to this variant), comparing outputs and the whole
    // history after every run.
    static void compare(std::int32_t decimation, const double *coefs, std::int32_t block, int runs,
                        signal_kind kind, std::mt19937_64 &rng, const std::string &what) {
        SCOPED_TRACE(what + " d=" + std::to_string(decimation) + " block=" + std::to_string(block));
        stage_pair s(decimation, coefs, block);
        const std::int32_t n_out = block / decimation;
        for (int r = 0; r < runs; ++r) {
            const std::vector<double> in = make_signal(kind, block, rng);
            // One guard value past the outputs: nothing may be written there.
            std::vector<double> ref_out(n_out + 1, -7.0), vec_out(n_out + 1, -7.0);
            fir_stage_run_scalar(&s.ref, in.data(), ref_out.data(), block);
            fir_stage_run(&s.vec, in.data(), vec_out.data(), block);
            ASSERT_TRUE(same_values(ref_out, vec_out)) << "outputs differ in run " << r;
            ASSERT_TRUE(same_history(s)) << "history differs after run " << r;
        }
    }

    // The carried state: the first 63 entries of the history buffer (the plain
    // loop uses the rest as its workspace, the vector loops do not).
    static bool same_history(const stage_pair &s) {
        const std::vector<double> a(s.ref_history.begin(), s.ref_history.begin() + kFirTaps - 1);
        const std::vector<double> b(s.vec_history.begin(), s.vec_history.begin() + kFirTaps - 1);
        return same_values(a, b);
    }
};

TEST_P(SimdFir, MatchesPlainLoopOverBlockLengthsAndRuns) {
    std::mt19937_64 rng(1234 + GetParam());
    const std::vector<double> coefs = random_coefs(rng);
    const std::int32_t keep_blocks[] = {1, 2, 3, 7, 31, 63, 64, 65, 127, 128, 129, 1000, 4096};
    // 510 ... 900: segment blocks of 16, 4 and 8 vectors and the remainders;
    // 128 ... 2122: eight segments of 8 ... 128 outputs, one or several
    // chunks, and the outputs they leave.
    const std::int32_t halve_blocks[] = {2,   4,   6,   62,  64,   66,   126,  128,  130,  254,
                                         256, 510, 512, 600, 900, 1026, 2000, 2122, 4096, 8192};
    for (std::int32_t b : keep_blocks) compare(1, coefs.data(), b, 4, signal_kind::uniform, rng, "random coefs");
    for (std::int32_t b : halve_blocks) compare(2, coefs.data(), b, 4, signal_kind::uniform, rng, "random coefs");
    // The shared table as the cascade uses it.
    compare(1, decimation_filter_coefs, 1024, 3, signal_kind::uniform, rng, "table");
    compare(2, decimation_filter_coefs, 1024, 3, signal_kind::uniform, rng, "table");
}

TEST_P(SimdFir, MatchesPlainLoopOnExtremeValues) {
    std::mt19937_64 rng(99 + GetParam());
    const std::vector<double> coefs = random_coefs(rng);
    for (signal_kind kind : {signal_kind::tiny_and_huge, signal_kind::specials}) {
        const std::string what = kind == signal_kind::specials ? "nan/inf" : "denormal/huge";
        for (std::int32_t d : {1, 2}) {
            compare(d, coefs.data(), 256, 3, kind, rng, what);
            compare(d, coefs.data(), 70, 3, kind, rng, what);
            compare(d, coefs.data(), 1200, 3, kind, rng, what);
        }
    }
}

// One infinity or NaN in an otherwise finite stream, at positions near the
// block's start (where outputs read the carried history), at vector, segment
// and block boundaries and at the end: the outputs whose windows miss it stay
// finite and equal to the plain loop's, in that block and in the following blocks
// that carry it in their history.
TEST_P(SimdFir, LoneNonFiniteSampleReachesOnlyItsOutputs) {
    std::mt19937_64 rng(55 + GetParam());
    const std::vector<double> coefs = random_coefs(rng);
    const double specials[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
    for (std::int32_t d : {1, 2}) {
        for (std::int32_t block : {40, 300, 600}) {
            for (std::int32_t at :
                 {0, 1, 7, 8, 15, 31, 62, 63, 64, 70, 81, 82, 127, 128, 150, 225, 299, 369, 599}) {
                if (at >= block) continue;
                for (double special : specials) {
                    SCOPED_TRACE("d=" + std::to_string(d) + " block=" + std::to_string(block) +
                                 " at=" + std::to_string(at) + " value=" + std::to_string(special));
                    stage_pair s(d, coefs.data(), block);
                    long reached = 0;  // the test itself: the sample reached some outputs, not all
                    for (int r = 0; r < 4; ++r) {
                        std::vector<double> in = make_signal(signal_kind::uniform, block, rng);
                        if (r == 1) in[at] = special;
                        std::vector<double> ref_out(block / d), vec_out(block / d);
                        fir_stage_run_scalar(&s.ref, in.data(), ref_out.data(), block);
                        fir_stage_run(&s.vec, in.data(), vec_out.data(), block);
                        ASSERT_TRUE(same_values(ref_out, vec_out)) << "outputs differ in run " << r;
                        ASSERT_TRUE(same_history(s)) << "history differs after run " << r;
                        const long finite = std::count_if(ref_out.begin(), ref_out.end(),
                                                          [](double v) { return std::isfinite(v); });
                        reached += static_cast<long>(ref_out.size()) - finite;
                        if (block >= 300 && r > 0) {
                            ASSERT_GT(finite, 0);
                        }
                    }
                    ASSERT_GT(reached, 0);
                }
            }
        }
    }
}

// Blocks cut differently give the same stream as one long block: the history
// hand-over of the vector loop is exact, also for blocks shorter than the 63
// samples it carries.
TEST_P(SimdFir, SplitBlocksEqualOneLongRun) {
    std::mt19937_64 rng(7 + GetParam());
    const std::vector<double> coefs = random_coefs(rng);
    for (std::int32_t d : {1, 2}) {
        const std::int32_t total = 4000;
        const std::vector<double> in = make_signal(signal_kind::uniform, total, rng);
        stage_pair whole(d, coefs.data(), total);
        std::vector<double> expect(total / d);
        fir_stage_run_scalar(&whole.ref, in.data(), expect.data(), total);
        for (std::int32_t block : {2, 16, 40, 500, 1000}) {
            SCOPED_TRACE("d=" + std::to_string(d) + " block=" + std::to_string(block));
            stage_pair cut(d, coefs.data(), block);
            std::vector<double> got(total / d);
            for (std::int32_t at = 0; at < total; at += block)
                fir_stage_run(&cut.vec, in.data() + at, got.data() + at / d, block);
            EXPECT_EQ(std::memcmp(expect.data(), got.data(), sizeof(double) * got.size()), 0);
        }
    }
}

// The block may start anywhere on a 64-byte line (the loops lay out their
// rows from the line the block starts on): each of the 8 starting doubles,
// for block lengths of one and of several chunks.
TEST_P(SimdFir, BlockAtEveryOffsetOnALine) {
    std::mt19937_64 rng(31 + GetParam());
    const std::vector<double> coefs = random_coefs(rng);
    for (std::int32_t d : {1, 2})
        for (std::int32_t block : {512, 1024, 2400}) {
            std::vector<double> buffer(block + 16);
            // The first double of `buffer` that starts a 64-byte line.
            const std::size_t skip = (64 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 64) % 64 / sizeof(double);
            for (std::size_t offset = 0; offset < 8; ++offset) {
                SCOPED_TRACE("d=" + std::to_string(d) + " block=" + std::to_string(block) +
                             " offset=" + std::to_string(offset));
                stage_pair s(d, coefs.data(), block);
                double *in = buffer.data() + skip + offset;
                for (int r = 0; r < 3; ++r) {
                    const std::vector<double> x = make_signal(signal_kind::uniform, block, rng);
                    std::copy(x.begin(), x.end(), in);
                    std::vector<double> ref_out(block / d), vec_out(block / d);
                    fir_stage_run_scalar(&s.ref, in, ref_out.data(), block);
                    fir_stage_run(&s.vec, in, vec_out.data(), block);
                    ASSERT_TRUE(same_values(ref_out, vec_out)) << "outputs differ in run " << r;
                    ASSERT_TRUE(same_history(s)) << "history differs after run " << r;
                }
            }
        }
}

// Stages the vector loops leave to the plain one still behave: the copy and
// the pick without coefficients (history untouched).
TEST_P(SimdFir, StagesWithoutCoefficientsCopyOrPick) {
    const double in[6] = {1, 2, 3, 4, 5, 6};
    for (std::int32_t d : {1, 2}) {
        std::vector<double> history(6 + kFirTaps - 1, 42.0);
        fir_stage st{};
        ASSERT_EQ(fir_stage_init(&st, kFirTaps, d, nullptr, history.data(), 6), 0);
        std::fill(history.begin(), history.end(), 42.0);
        double out[7];
        std::fill(out, out + 7, -1.0);
        fir_stage_run(&st, in, out, 6);
        for (int j = 0; j < 6 / d; ++j) EXPECT_EQ(out[j], in[j * d]);
        EXPECT_EQ(out[6 / d], -1.0);
        for (double h : history) EXPECT_EQ(h, 42.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SimdFir, ::testing::Values(kSimdSse2, kSimdAvx2, kSimdAvx512, kSimdAvx512Reuse),
                         [](const ::testing::TestParamInfo<int> &info) {
                             std::string name = simd_path_name(info.param);
                             for (char &ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

TEST(SimdDispatch, ForcingChoosesAndReleasesAPath) {
    const int chosen = fir_chosen_path();
    ASSERT_TRUE(simd_path_supported(chosen));
    EXPECT_TRUE(simd_path_supported(kSimdPlain));
    EXPECT_EQ(simd_force_path(kSimdPlain), 0);
    EXPECT_EQ(fir_active_path(), kSimdPlain);
    EXPECT_EQ(interpolate_active_path(false), kSimdPlain);
    EXPECT_EQ(interpolate_active_path(true), kSimdPlain);
    EXPECT_EQ(simd_force_path(kSimdPathCount), -1);  // no such variant: nothing changes
    EXPECT_EQ(fir_active_path(), kSimdPlain);
    EXPECT_EQ(simd_force_path(-1), 0);
    EXPECT_EQ(fir_active_path(), chosen);
#if defined(__x86_64__)
    // On x86-64 SSE2 is always there, so the measured choice is a vector loop
    // (unless the environment names the plain one).
    if (!std::getenv("NARO_SIMD_PATH")) {
        EXPECT_GE(chosen, kSimdSse2);
        EXPECT_GE(interpolate_chosen_path(false), kSimdSse2);
        EXPECT_GE(interpolate_chosen_path(true), kSimdSse2);
    }
#endif
}

// NARO_SIMD_PATH fixes the path of every loop when it names one this
// processor runs, and is ignored otherwise; it is read when the loops are
// chosen again (here: after simd_force_path).
TEST(SimdDispatch, EnvironmentNamesThePath) {
    const char *before = std::getenv("NARO_SIMD_PATH");
    const std::string saved = before ? before : "";
    ASSERT_EQ(unsetenv("NARO_SIMD_PATH"), 0);
    const int measured = fir_chosen_path();
    for (int path = kSimdPlain; path < kSimdPathCount; ++path) {
        SCOPED_TRACE(simd_path_name(path));
        EXPECT_EQ(simd_path_from_name(simd_path_name(path)), path);
        ASSERT_EQ(setenv("NARO_SIMD_PATH", simd_path_name(path), 1), 0);
        const int expect = simd_path_supported(path) ? path : measured;
        EXPECT_EQ(simd_environment_path(), simd_path_supported(path) ? path : -1);
        EXPECT_EQ(fir_chosen_path(), expect);
        ASSERT_EQ(simd_force_path(-1), 0);
        EXPECT_EQ(fir_active_path(), expect);
        if (simd_path_supported(path)) {
            EXPECT_EQ(interpolate_active_path(true), path);
        }
        // The loops run on it: a block matches the plain loop.
        std::vector<double> h1(1024 + kFirTaps - 1), h2(1024 + kFirTaps - 1), in(1024), a(512), b(512);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.1 * static_cast<double>(i));
        fir_stage s1{}, s2{};
        fir_stage_init(&s1, kFirTaps, 2, decimation_filter_coefs, h1.data(), 1024);
        fir_stage_init(&s2, kFirTaps, 2, decimation_filter_coefs, h2.data(), 1024);
        fir_stage_run_scalar(&s1, in.data(), a.data(), 1024);
        fir_stage_run(&s2, in.data(), b.data(), 1024);
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
    }
    for (const char *name : {"", "AVX2", "avx1024", "avx512 "}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(simd_path_from_name(name), -1);
        ASSERT_EQ(setenv("NARO_SIMD_PATH", name, 1), 0);
        EXPECT_EQ(simd_environment_path(), -1);
        EXPECT_EQ(fir_chosen_path(), measured);
    }
    if (before)
        setenv("NARO_SIMD_PATH", saved.c_str(), 1);
    else
        unsetenv("NARO_SIMD_PATH");
    simd_force_path(-1);
}

}  // namespace
}  // namespace naro
