// Chooses the filter run loop for this processor.
#include "sample/fir_stage.h"

namespace naro {

void fir_stage_run(fir_stage *stage, const double *input, double *output,
                   std::int32_t input_count) noexcept {
    fir_stage_run_scalar(stage, input, output, input_count);
}

}  // namespace naro
