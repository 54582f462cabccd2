// FIR stage: configuration and the plain reference run loop. Output j is the
// dot product of the 64 coefficients with the history window ending at input
// j*d, summed from 0.0 in increasing k so that results are reproducible bit
// for bit.
#include "sample/fir_stage.h"

namespace naro {

std::int32_t fir_stage_init(fir_stage *stage, std::int32_t taps, std::int32_t decimation, const double *coefs,
                            double *history, std::int32_t block_length) noexcept {
    if (decimation != 0 && block_length % decimation != 0) return -1;
    stage->taps = taps;
    stage->coefs = coefs;
    if (history) {
        const std::int32_t n = block_length + taps - 1;
        for (std::int32_t i = 0; i < n; ++i) history[i] = 0.0;
    }
    stage->history = history;
    stage->decimation = decimation;
    return 0;
}

void fir_stage_run_scalar(fir_stage *stage, const double *input, double *output,
                          std::int32_t input_count) noexcept {
    const std::int32_t d = stage->decimation;
    const std::int32_t n = input_count / d;
    if (!stage->coefs) {
        for (std::int32_t j = 0; j < n; ++j) output[j] = input[j * d];
        return;
    }
    const std::int32_t taps = stage->taps;
    const double *coefs = stage->coefs;
    double *hist = stage->history;
    double *cursor = hist + (taps - 1);
    for (std::int32_t j = 0; j < n; ++j) {
        for (std::int32_t i = 0; i < d; ++i) *cursor++ = input[j * d + i];
        const double *x = hist + j * d;
        double acc = 0.0;
        for (std::int32_t k = 0; k < taps; ++k) acc = acc + coefs[k] * x[k];
        output[j] = acc;
    }
    const std::int32_t from = n * d;
    for (std::int32_t i = 0; i < taps - 1; ++i) hist[i] = hist[from + i];
}

}  // namespace naro
