// Runs interrupted by a reset, an abort or a gap in the data: nothing of the
// samples before the interruption may reach a record after it. Two sessions
// that differ only in their samples before the interruption must give the
// same bits after it, and after a reset or an abort the same bits as a fresh
// session handed only what came after.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/naro_test.h"
#include "support/run_stream.h"

namespace {

using narotest::Record;
using narotest::same_bits;

enum class Cut { reset, abort, gap };

TEST(Interruption, NoSampleOfBeforeReachesARecordAfter) {
    struct Case {
        const char *name;
        Cut cut;
        double max_order;   // 0: edge mode
        int32_t oversample;
    } const cases[] = {
        {"reset, order mode", Cut::reset, 8.0, 1},
        {"reset, edge mode (the defaults: no new setup)", Cut::reset, 0.0, 1},
        {"abort, order mode", Cut::abort, 8.0, 1},
        {"gap, order mode", Cut::gap, 8.0, 1},
        {"abort, order mode, unfiltered input", Cut::abort, 8.0, 2},
        {"gap, edge mode", Cut::gap, 0.0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        narotest::Stream st;
        st.run = narotest::RunUp{10.0, 20.0};
        st.channels = 2;
        st.orders = {{{1.0, 1.0}}, {{5.5, 0.6, 0.3}, {2.0, 0.4}}};
        st.tach_ppr = {8};
        narotest::InitArgs a;
        a.num_channels = st.channels;
        a.sample_rate = st.rate;  // 12.8 kHz
        a.block_size = st.block;
        a.oversample_rate = c.oversample;
        a.pulses_per_rev = 8;
        a.trigger_source = 0;  // at every edge: immediate arming re-arms at the next edge
        a.trigger_count = 1;
        // clean, other: same edges, other samples before the cut; fresh: only what comes after.
        narotest::Session clean(a), other(a), fresh(a);
        int32_t length = 0;
        auto setup = [&](int32_t h) { ASSERT_EQ(NAROResample_order_setup(h, 1.0, c.max_order, &length), 0); };
        for (int32_t h : {clean.handle(), other.handle(), fresh.handle()}) setup(h);

        while (st.now() < 1.0) {
            const narotest::Chunk chunk = st.next(2);
            narotest::Chunk changed = chunk;
            for (double &v : changed.data) v = 0.75 - 1.5 * v;
            narotest::call(clean.handle(), &chunk, 16, st.channels, length);
            narotest::call(other.handle(), &changed, 16, st.channels, length);
        }
        if (c.cut == Cut::gap) {
            // 0.3 s of samples never arrive; the edges of that stretch do.
            narotest::CallOptions edges_only;
            edges_only.data = false;
            const double until = st.now() + 0.3;
            while (st.now() < until) {
                const narotest::Chunk chunk = st.next(2);
                narotest::call(clean.handle(), &chunk, 16, st.channels, length, edges_only);
                narotest::call(other.handle(), &chunk, 16, st.channels, length, edges_only);
            }
        } else {
            for (int32_t h : {clean.handle(), other.handle()}) {
                ASSERT_EQ(c.cut == Cut::reset ? NAROResample_reset(h) : NAROResample_abort(h), 0);
                if (c.cut == Cut::reset && c.max_order != 0.0) setup(h);
            }
        }
        std::vector<Record> got_clean, got_other, got_fresh;
        while (st.now() < 2.2) {
            const narotest::Chunk chunk = st.next(2);
            for (auto [h, out] : {std::pair{clean.handle(), &got_clean}, std::pair{other.handle(), &got_other},
                                  std::pair{fresh.handle(), &got_fresh}}) {
                const auto res = narotest::call(h, &chunk, 16, st.channels, length);
                out->insert(out->end(), res.records.begin(), res.records.end());
            }
        }
        ASSERT_GE(got_clean.size(), 60u);
        ASSERT_EQ(got_other.size(), got_clean.size());
        for (size_t r = 0; r < got_clean.size(); ++r) EXPECT_TRUE(same_bits(got_clean[r], got_other[r])) << r;
        if (c.cut != Cut::gap) {
            ASSERT_EQ(got_fresh.size(), got_clean.size());
            for (size_t r = 0; r < got_clean.size(); ++r) EXPECT_TRUE(same_bits(got_clean[r], got_fresh[r])) << r;
        }
    }
}

}  // namespace
