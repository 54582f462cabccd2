// One FIR filter stage with optional halving of the rate, carrying its input
// history from block to block. The history stays linear: each run appends the
// whole block behind the last taps-1 samples and moves those back once.
#pragma once
#include <cstdint>

namespace naro {

constexpr int kFirTaps = 64;
// 64-tap symmetric low-pass (group delay 31.5 input samples), shared by every stage.
extern const double decimation_filter_coefs[kFirTaps];

struct fir_stage {
    std::int32_t decimation;  // 1 keeps the rate, 2 halves it, 0 in an empty stage
    std::int32_t taps;        // 64 in a stage in use, 0 in an empty stage
    const double *coefs;      // null: pure sample picker
    double *history;          // block length + taps - 1 doubles, not owned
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

}  // namespace naro
