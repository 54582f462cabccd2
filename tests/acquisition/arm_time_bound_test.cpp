// An RPM step found from a triple whose fitted acceleration points the wrong
// way must still arm no later than the edge that armed it.
#include <gtest/gtest.h>

#include "acquisition/acquisition.h"
#include "session/session.h"
#include "support/naro_test.h"
#include "tach/tach.h"

namespace {

using narotest::InitArgs;
using narotest::Session;

TEST(RpmArmTime, NeverLaterThanTheArmingEdge) {
    InitArgs a;
    a.arm_source = 1;
    Session s(a);
    ASSERT_EQ(s.init_result(), 0);
    ASSERT_EQ(NAROResample_arm_setup(s.handle(), 1150.0, 100.0, 3000.0, 0), 0);
    naro::session_info *info = naro::find_session(s.handle());
    // One pulse per revolution, slightly decelerating around 1200 RPM: the
    // quadratic through these edges reaches 1150 RPM only far in the future.
    const double edges[] = {1.000, 1.050, 1.1000001, 1.1500003};
    for (double t : edges) ASSERT_TRUE(naro::store_edge(&info->tach.records[0], t));

    double arm_time = -1.0, arm_rpm = -1.0;
    ASSERT_EQ(naro::find_rpm_arm_point(info, &arm_time, &arm_rpm), 1);
    EXPECT_EQ(arm_rpm, 1150.0);
    double unbounded = 0.0;
    ASSERT_EQ(naro::time_at_rpm(&info->tach.records[0], 2, 1150.0, &unbounded), 0);
    EXPECT_GT(unbounded, 1.1000001);           // the model's own answer lies after edge 2
    EXPECT_EQ(arm_time, 1.1000001);            // the arm point is edge 2's time
}

}  // namespace
