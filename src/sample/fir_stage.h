// One FIR filter stage with optional halving of the rate, carrying its input
// history from block to block: the first taps-1 entries of the history buffer
// always hold the last taps-1 input samples. The plain loop uses the rest of
// the buffer as its workspace (it appends the whole block behind them and
// moves the tail back once); the vector loops read the block where it lies.
#pragma once
#include <cstdint>

namespace naro {

constexpr int kFirTaps = 64;
// 64-tap symmetric low-pass (group delay 31.5 input samples), shared by every
// stage. Known to the compiler, so that the vector loops can lay out their
// weight tables for it at build time.
//
// Its design, in fractions of the stage's input rate: an equiripple
// (Parks-McClellan) low-pass, flat from 0 to 0.1953125 (the rate / 5.12) and
// stopped from 0.3046875 (half the rate less the rate / 5.12, so that nothing
// folds into the flat band when a stage halves the rate) to 0.5, stopband
// weighted 120 times the passband. It measures within 0.0002 dB of unity
// gain in the flat band and below -134 dB in the stopband (the test
// FirCoefficients.BandsAsDesigned). This reproduces the table to within 3e-13
// per coefficient (SciPy 1.10):
//   scipy.signal.remez(64, [0, 0.1953125, 0.3046875, 0.5], [1, 0], weight=[1, 120], fs=1)
inline constexpr const double decimation_filter_coefs[kFirTaps] = {
    6.228348550491477e-06,   2.2688943440442157e-05, 1.0275471309776546e-05, -6.33415350172182e-05,
    -6.71164461732899e-05,   0.00013570539489716793, 0.0002160378848975693,  -0.00023749314862848124,
    -0.0005318510724831962,  0.0003494751761806674,  0.001118516310040976,   -0.00042311062772868455,
    -0.0021092518217348715,  0.00036796071301938385, 0.0036646140843662528,  -3.81009424848199e-05,
    -0.005971891286653087,   -0.0007844087406715604, 0.009253166501381601,   0.0024166497685478455,
    -0.013798492462796236,   -0.005334567698058475,  0.020064305980398857,   0.010330576508089467,
    -0.028955387489725672,   -0.01899232539099215,   0.042743599391263376,   0.035511379057359065,
    -0.06913797293606436,    -0.07726493505042589,   0.1578343415532667,     0.4396745582820865,
    0.4396745582820865,      0.1578343415532667,     -0.07726493505042589,   -0.06913797293606436,
    0.035511379057359065,    0.042743599391263376,   -0.01899232539099215,   -0.028955387489725672,
    0.010330576508089467,    0.020064305980398857,   -0.005334567698058475,  -0.013798492462796236,
    0.0024166497685478455,   0.009253166501381601,   -0.0007844087406715604, -0.005971891286653087,
    -3.81009424848199e-05,   0.0036646140843662528,  0.00036796071301938385, -0.0021092518217348715,
    -0.00042311062772868455, 0.001118516310040976,   0.0003494751761806674,  -0.0005318510724831962,
    -0.00023749314862848124, 0.0002160378848975693,  0.00013570539489716793, -6.71164461732899e-05,
    -6.33415350172182e-05,   1.0275471309776546e-05, 2.2688943440442157e-05, 6.228348550491477e-06,
};

struct fir_stage {
    std::int32_t decimation;  // 1 keeps the rate, 2 halves it, 0 in an empty stage
    std::int32_t taps;        // 64 in a stage in use, 0 in an empty stage
    const double *coefs;      // null: pure sample picker
    double *history;          // block length + taps - 1 doubles, not owned (see above)
};

// 0, or -1 when decimation is non-zero and block_length is not a multiple of it
// (the record is then left untouched).
std::int32_t fir_stage_init(fir_stage *stage, std::int32_t taps, std::int32_t decimation,
                            const double *coefs, double *history, std::int32_t block_length) noexcept;

// Filters input_count samples into input_count / decimation outputs. Every
// output is the sum of coefs[k] * history[j*d + k] accumulated from 0.0 in
// increasing k; the dispatcher may use a vectorised loop that runs several
// outputs side by side, bit-identical to the plain one.
void fir_stage_run(fir_stage *stage, const double *input, double *output,
                   std::int32_t input_count) noexcept;

// The plain reference loop.
void fir_stage_run_scalar(fir_stage *stage, const double *input, double *output,
                          std::int32_t input_count) noexcept;

// The vector variants (x86-64 only; simd/dispatch.h chooses among them). Each
// takes over the whole call: stages it does not vectorise (no coefficients,
// other tap counts or decimations) and points near the ring's wrap go to the
// reference loops.
void fir_stage_run_sse2(fir_stage *stage, const double *input, double *output,
                        std::int32_t input_count) noexcept;
void fir_stage_run_avx2(fir_stage *stage, const double *input, double *output,
                        std::int32_t input_count) noexcept;
void fir_stage_run_avx512(fir_stage *stage, const double *input, double *output,
                          std::int32_t input_count) noexcept;
void fir_stage_run_avx512_reuse(fir_stage *stage, const double *input, double *output,
                                std::int32_t input_count) noexcept;

}  // namespace naro
