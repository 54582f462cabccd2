// An RPM step found from a triple whose fitted acceleration points the wrong
// way must still arm no later than the edge that armed it.
#include <gtest/gtest.h>

#include "acquisition/acquisition.h"
#include "support/machine_parts.h"
#include "tach/tach.h"

namespace {

TEST(RpmArmTime, NeverLaterThanTheArmingEdge) {
    // RPM steps up from 1150 RPM by 100 to 3000.
    naro::machine_config cfg = narotest::machine_config_of(1);
    cfg.arm_start = 1150.0;
    cfg.arm_delta = 100.0;
    cfg.arm_stop = 3000.0;
    cfg.arm_mode = naro::arm_mode::rising;
    narotest::MachineParts parts(cfg);
    // One pulse per revolution, slightly decelerating around 1200 RPM: the
    // quadratic through these edges reaches 1150 RPM only far in the future.
    const double edges[] = {1.000, 1.050, 1.1000001, 1.1500003};
    for (double t : edges) ASSERT_TRUE(naro::store_edge(&parts.tach.records[0], t));

    double arm_time = -1.0, arm_rpm = -1.0;
    ASSERT_EQ(naro::find_rpm_arm_point(parts.machine(), &arm_time, &arm_rpm), 1);
    EXPECT_EQ(arm_rpm, 1150.0);
    double unbounded = 0.0;
    ASSERT_EQ(naro::time_at_rpm(&parts.tach.records[0], 2, 1150.0, &unbounded), 0);
    EXPECT_GT(unbounded, 1.1000001);           // the model's own answer lies after edge 2
    EXPECT_EQ(arm_time, 1.1000001);            // the arm point is edge 2's time
}

}  // namespace
