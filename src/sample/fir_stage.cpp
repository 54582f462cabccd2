// FIR stage: configuration and the plain reference run loop. Output j is the
// dot product of the 64 coefficients with the history window ending at input
// j*d, summed from 0.0 in increasing k so that results are reproducible bit
// for bit.
#include "sample/fir_stage.h"

namespace naro {

const double decimation_filter_coefs[kFirTaps] = {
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
