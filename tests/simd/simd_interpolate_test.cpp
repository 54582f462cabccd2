// The vector interpolation loops against the plain reference loop, bit for
// bit: every vector variant this processor runs, rings of power-of-two and
// other lengths, starts that wrap around the ring's end, negative and large
// indices, and fractions at the edges of the phase range (phases 0 and 1024)
// and on the rounding boundaries between two phases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "resample/resample.h"
#include "simd/dispatch.h"

namespace naro {
namespace {

constexpr int kTableSize = kKernelSize + 1;

// Random weights: a loop that mixed up m, or read the table mirrored, would
// not be caught by the real (symmetric) kernel.
std::vector<double> random_kernel(std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> k(kTableSize);
    for (auto &v : k) v = u(rng);
    return k;
}

std::vector<double> random_ring(std::int64_t len, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<double> x(static_cast<std::size_t>(len));
    for (auto &v : x) {
        v = u(rng);
        const int r = pick(rng);
        if (r == 0) v *= 1e-310;      // denormal
        else if (r == 1) v *= 1e300;  // huge
    }
    return x;
}

// Points in the layouts that matter: a run of neighbouring starts walking over
// the ring's end, scattered starts (negative and far beyond 2^31 too), and
// fractions from the whole range with the exact edge cases mixed in.
void make_points(std::int64_t len, std::int32_t count, std::mt19937_64 &rng, std::vector<std::int64_t> &index,
                 std::vector<double> &frac) {
    index.assign(count + 1, 0);  // one spare entry: never null, also for count 0
    frac.assign(count + 1, 0.5);
    std::uniform_int_distribution<std::int64_t> far(-(std::int64_t{1} << 40), std::int64_t{1} << 40);
    std::uniform_int_distribution<std::int64_t> near(-3 * len, 5 * len);
    std::uniform_int_distribution<int> pick(0, 11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::uniform_int_distribution<int> q(0, 1023);
    const std::int64_t walk_from = 7 * len - 20 - count / 2;  // crosses a wrap
    for (std::int32_t i = 0; i < count; ++i) {
        const int r = pick(rng);
        index[i] = r < 6 ? walk_from + i : (r < 9 ? near(rng) : far(rng));
        const int s = pick(rng);
        if (s == 0) frac[i] = 1.0;  // phase 1024
        else if (s == 1) frac[i] = 1e-12;  // phase 0
        else if (s == 2) frac[i] = (q(rng) + 0.5) / 1024.0;  // exactly on a rounding boundary
        else if (s == 3) frac[i] = std::nextafter((q(rng) + 0.5) / 1024.0, 0.0);  // just below one
        else frac[i] = 1.0 - u(rng);  // (0, 1]
    }
}

class SimdInterpolate : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        if (!simd_path_supported(GetParam())) GTEST_SKIP() << simd_path_name(GetParam()) << " not available";
        ASSERT_EQ(simd_force_path(GetParam()), 0);
    }
    void TearDown() override { simd_force_path(-1); }
};

TEST_P(SimdInterpolate, MatchesPlainLoop) {
    std::mt19937_64 rng(4321 + GetParam());
    const std::vector<double> kernel = random_kernel(rng);
    const std::int64_t lengths[] = {4096, 1000, 512, 16, 10, 9};
    const std::int32_t counts[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 100, 1000};
    std::vector<std::int64_t> index;
    std::vector<double> frac;
    for (std::int64_t len : lengths) {
        const std::vector<double> ring = random_ring(len, rng);
        for (std::int32_t count : counts) {
            SCOPED_TRACE("len=" + std::to_string(len) + " count=" + std::to_string(count));
            make_points(len, count, rng, index, frac);
            std::vector<double> ref(count + 1, -5.0), got(count + 1, -5.0);  // one guard value
            ASSERT_EQ(interpolate_channel_scalar(ring.data(), len, ref.data(), count, index.data(), frac.data(),
                                                 kernel.data()),
                      0);
            ASSERT_EQ(interpolate_channel(ring.data(), len, got.data(), count, index.data(), frac.data(),
                                          kernel.data()),
                      0);
            ASSERT_EQ(std::memcmp(ref.data(), got.data(), sizeof(double) * ref.size()), 0);
        }
    }
}

// Every phase from 0 to 1024 and every start position of a small ring, each
// in a full vector group of identical points: a wrong weight row or a wrong
// wrap decision shows in the first group that uses it.
TEST_P(SimdInterpolate, EveryPhaseAndEveryRingStart) {
    std::mt19937_64 rng(55 + GetParam());
    const std::vector<double> kernel = random_kernel(rng);
    const std::int64_t len = 64;
    const std::vector<double> ring = random_ring(len, rng);
    std::vector<std::int64_t> index;
    std::vector<double> frac;
    for (int p = 0; p <= 1024; ++p)
        for (int l = 0; l < 8; ++l) {
            index.push_back(len * (p % 5) + (p * 7 + l) % len);
            frac.push_back(p == 0 ? 1e-9 : (p - 0.25) / 1024.0);  // phase p
        }
    const std::int32_t count = static_cast<std::int32_t>(index.size());
    std::vector<double> ref(count), got(count);
    ASSERT_EQ(interpolate_channel_scalar(ring.data(), len, ref.data(), count, index.data(), frac.data(),
                                         kernel.data()),
              0);
    ASSERT_EQ(interpolate_channel(ring.data(), len, got.data(), count, index.data(), frac.data(), kernel.data()),
              0);
    EXPECT_EQ(std::memcmp(ref.data(), got.data(), sizeof(double) * count), 0);
}

// One call for several channels: the weights fetched once per group serve
// every channel, and each channel's points equal the plain loop's. Points
// walk at spacings from dense (one load window holds a group) to sparse (the
// samples are gathered), over the ring's end and close to it; rings carry
// infinities and NaN that only their own points may see.
TEST_P(SimdInterpolate, SharedWeightsMatchPlainLoopOnEveryChannel) {
    std::mt19937_64 rng(77 + GetParam());
    const std::vector<double> kernel = random_kernel(rng);
    const double spacings[] = {0.3, 1.0, 1.37, 1.99, 2.2, 5.0};
    for (std::int32_t nch : {1, 3, 6, 16}) {
        for (std::int64_t len : {std::int64_t{32768}, std::int64_t{1000}, std::int64_t{40}}) {
            std::vector<std::vector<double>> rings, ref(nch), got(nch);
            std::vector<const double *> srcs;
            std::vector<double *> outs;
            for (std::int32_t c = 0; c < nch; ++c) {
                rings.push_back(random_ring(len, rng));
                rings.back()[static_cast<std::size_t>((c * 7) % len)] = std::numeric_limits<double>::infinity();
                rings.back()[static_cast<std::size_t>((c * 13 + 5) % len)] = std::numeric_limits<double>::quiet_NaN();
                srcs.push_back(rings.back().data());
            }
            for (double spacing : spacings) {
                const std::int32_t count = 301;
                std::vector<std::int64_t> index(count);
                std::vector<double> frac(count);
                // The walk starts 60 samples before the end of a lap of the ring.
                for (std::int32_t i = 0; i < count; ++i) {
                    const double pos = static_cast<double>(3 * len - 60) + 0.37 + spacing * i;
                    const double whole = std::floor(pos);
                    index[i] = static_cast<std::int64_t>(whole) - 4;
                    frac[i] = (1.0 - pos) + whole;
                }
                SCOPED_TRACE("channels=" + std::to_string(nch) + " len=" + std::to_string(len) +
                             " spacing=" + std::to_string(spacing));
                outs.clear();
                for (std::int32_t c = 0; c < nch; ++c) {
                    ref[c].assign(count + 1, -5.0);  // one guard value each
                    got[c].assign(count + 1, -5.0);
                    ASSERT_EQ(interpolate_channel_scalar(srcs[c], len, ref[c].data(), count, index.data(),
                                                         frac.data(), kernel.data()),
                              0);
                    outs.push_back(got[c].data());
                }
                ASSERT_EQ(interpolate_channels(srcs.data(), nch, len, outs.data(), count, index.data(), frac.data(),
                                               kernel.data()),
                          0);
                for (std::int32_t c = 0; c < nch; ++c) {
                    ASSERT_EQ(ref[c].size(), got[c].size());
                    for (std::size_t i = 0; i < ref[c].size(); ++i) {
                        if (std::isnan(ref[c][i]) && std::isnan(got[c][i])) continue;
                        ASSERT_EQ(std::memcmp(&ref[c][i], &got[c][i], sizeof(double)), 0)
                            << "channel " << c << " point " << i;
                    }
                }
            }
            // Scattered points from the general layouts, on all the channels.
            std::vector<std::int64_t> index;
            std::vector<double> frac;
            make_points(len, 200, rng, index, frac);
            outs.clear();
            for (std::int32_t c = 0; c < nch; ++c) {
                ref[c].assign(200, 0.0);
                got[c].assign(200, 0.0);
                interpolate_channel_scalar(srcs[c], len, ref[c].data(), 200, index.data(), frac.data(), kernel.data());
                outs.push_back(got[c].data());
            }
            ASSERT_EQ(interpolate_channels(srcs.data(), nch, len, outs.data(), 200, index.data(), frac.data(),
                                           kernel.data()),
                      0);
            for (std::int32_t c = 0; c < nch; ++c)
                for (std::size_t i = 0; i < 200; ++i) {
                    if (std::isnan(ref[c][i]) && std::isnan(got[c][i])) continue;
                    ASSERT_EQ(std::memcmp(&ref[c][i], &got[c][i], sizeof(double)), 0) << "scattered, channel " << c;
                }
        }
    }
}

TEST_P(SimdInterpolate, NullPointerWritesNothing) {
    const std::vector<double> ring(64, 1.0), kernel(kTableSize, 0.5);
    const std::vector<std::int64_t> index(8, 3);
    const std::vector<double> frac(8, 0.5);
    std::vector<double> out(8, -1.0);
    const struct {
        const double *src;
        double *out;
        const std::int64_t *index;
        const double *frac;
        const double *kernel;
    } cases[] = {
        {nullptr, out.data(), index.data(), frac.data(), kernel.data()},
        {ring.data(), nullptr, index.data(), frac.data(), kernel.data()},
        {ring.data(), out.data(), nullptr, frac.data(), kernel.data()},
        {ring.data(), out.data(), index.data(), nullptr, kernel.data()},
        {ring.data(), out.data(), index.data(), frac.data(), nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(interpolate_channel(c.src, 64, c.out, 8, c.index, c.frac, c.kernel), -1011);
        for (double v : out) EXPECT_EQ(v, -1.0);
    }
    // Several channels: one null ring or output, and nothing is written to any.
    std::vector<double> out2(8, -1.0);
    const double *srcs_bad[2] = {ring.data(), nullptr};
    double *outs_ok[2] = {out.data(), out2.data()};
    EXPECT_EQ(interpolate_channels(srcs_bad, 2, 64, outs_ok, 8, index.data(), frac.data(), kernel.data()), -1011);
    const double *srcs_ok[2] = {ring.data(), ring.data()};
    double *outs_bad[2] = {out.data(), nullptr};
    EXPECT_EQ(interpolate_channels(srcs_ok, 2, 64, outs_bad, 8, index.data(), frac.data(), kernel.data()), -1011);
    for (double v : out) EXPECT_EQ(v, -1.0);
    for (double v : out2) EXPECT_EQ(v, -1.0);
}

INSTANTIATE_TEST_SUITE_P(Paths, SimdInterpolate, ::testing::Values(kSimdSse2, kSimdAvx2, kSimdAvx512),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(simd_path_name(info.param));
                         });

}  // namespace
}  // namespace naro
