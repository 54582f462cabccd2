// No process call runs away. Time-step arming with steps of one sample
// period (the shortest the arm setup takes) and triggers at the arm point
// places a trigger at every sample. The caller takes no records for 20 s,
// longer than the FIFO holds (65536 samples, 16 s), so when it takes records
// again tens of thousands of triggers in a row must be dropped (-1005). Each
// call drops a bounded number of them and returns, and the run goes on.
// Found by the fuzzer (fuzz/regressions/endless-drops-tiny-time-step, with
// steps of 1e-97 s, which the arm setup now refuses). How far the arm point
// moved in one call is the machine's own state, read here inside the session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "naro_resample.h"
#include "session/session.h"
#include "support/run_stream.h"

namespace {

TEST(BoundedCalls, StaleTimeStepsAreDroppedAFewThousandPerCall) {
    narotest::InitArgs a;
    a.sample_rate = 4096.0;
    a.block_size = 512;
    a.oversample_rate = 2;
    a.arm_source = 2;
    a.trigger_source = 0;
    a.trigger_count = 1;
    narotest::Session s(a);
    ASSERT_EQ(s.init_result(), 0);
    const double step = 1.0 / a.sample_rate;
    ASSERT_EQ(NAROResample_arm_setup(s.handle(), 0.0, step, 10.0, 0), 0);
    narotest::Stream st;
    st.run.f0 = 20.0;
    st.run.alpha = 0.0;
    st.rate = a.sample_rate;
    st.block = a.block_size;
    st.orders = {{{1.0, 1.0}}};

    const naro::session_info *info = naro::find_session(s.handle());
    while (st.now() < 20.0) {
        const narotest::Chunk chunk = st.next(8);
        narotest::call(s.handle(), &chunk, 0, 1, info->settings.record_length);
    }
    int drop_calls = 0;
    for (int i = 0; i < 40; ++i) {
        const narotest::Chunk chunk = st.next(1);
        const double arm_before = info->acq.arm_time;
        const auto start = std::chrono::steady_clock::now();
        const narotest::CallResult r = narotest::call(s.handle(), &chunk, 4, 1, info->settings.record_length);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_LT(seconds, 5.0) << "call " << i;
        ASSERT_NE(r.state, NARO_STATE_IDLE) << "call " << i;
        if (r.rc == NARO_E_ADC_FIFO_OVERFLOW) {
            ++drop_calls;
            // At most 4096 arm steps went by in this call.
            EXPECT_LE(info->acq.arm_time - arm_before, 4096.5 * step) << "call " << i;
        }
    }
    // 4 s of stale triggers, 4096 steps of 1 s at most per call.
    EXPECT_GE(drop_calls, 4);
}

}  // namespace
