// The sample clock on its own: where the first samples and the edges place
// the time origin, how far an edge before the origin moves it, where held
// samples begin after a gap, and the instant past the newest held sample.
#include <gtest/gtest.h>

#include <cstdint>

#include "acquisition/sample_clock.h"

namespace {

using naro::sample_clock;

// Samples first, then edges: an edge before the origin moves it back to the
// edge, and the samples keep their instant (data_start_time grows by the move).
TEST(SampleClock, EdgesPlaceAndMoveTheOrigin) {
    struct Case {
        const char *name;
        bool samples_first;           // start_data_run(5000, 0.75) before the edge
        double edge_seconds, edge_fraction;
        bool moved;
        double move, origin_seconds, origin_fraction, data_start_time;
    };
    const Case table[] = {
        {"edge sets a missing origin", false, 5000.0, 0.25, false, 0.0, 5000.0, 0.25, 0.0},
        {"edge after the origin", true, 5001.0, 0.5, false, 0.0, 5000.0, 0.75, 0.0},
        {"edge at the origin", true, 5000.0, 0.75, false, 0.0, 5000.0, 0.75, 0.0},
        {"edge half a second before", true, 5000.0, 0.25, true, 0.5, 5000.0, 0.25, 0.5},
        {"edge seconds before", true, 4998.0, 0.5, true, 2.25, 4998.0, 0.5, 2.25},
    };
    for (const Case &c : table) {
        sample_clock k;
        if (c.samples_first) naro::start_data_run(k, 5000.0, 0.75);
        double move = -1.0;
        EXPECT_EQ(naro::place_origin_for_edge(k, c.edge_seconds, c.edge_fraction, &move), c.moved) << c.name;
        EXPECT_EQ(move, c.move) << c.name;
        EXPECT_EQ(k.origin_valid, 1) << c.name;
        EXPECT_EQ(k.origin_seconds, c.origin_seconds) << c.name;
        EXPECT_EQ(k.origin_fraction, c.origin_fraction) << c.name;
        EXPECT_EQ(k.data_start_time, c.data_start_time) << c.name;
    }
}

// The first samples set a missing origin; later runs (after a gap or an
// emptied FIFO) begin where their first sample lies on it, and the held
// samples end one sample period per sample later.
TEST(SampleClock, DataRunsBeginOnTheOriginsScale) {
    sample_clock k;
    naro::start_data_run(k, 5000.0, 0.25);
    EXPECT_EQ(k.origin_valid, 1);
    EXPECT_EQ(k.origin_seconds, 5000.0);
    EXPECT_EQ(k.origin_fraction, 0.25);
    EXPECT_EQ(k.data_start_time, 0.0);
    naro::count_stored(k, 512);
    double s = 0.0, f = 0.0;
    naro::held_end_time(k, 1024.0, &s, &f);
    EXPECT_EQ(s, 5000.0);
    EXPECT_EQ(f, 0.75);
    EXPECT_EQ(naro::continuity_offset(k, 5000.0, 0.75, 1024.0), 0.0) << "the next block continues them";

    // 0.5 s of samples never come: the next run begins 1 s after the origin.
    EXPECT_EQ(naro::continuity_offset(k, 5001.0, 0.25, 1024.0), 512.0);
    naro::samples_emptied(k);
    naro::start_data_run(k, 5001.0, 0.25);
    EXPECT_EQ(k.origin_seconds, 5000.0);
    EXPECT_EQ(k.origin_fraction, 0.25);
    EXPECT_EQ(k.data_start_time, 1.0);
    naro::count_stored(k, 1024 + 256);
    naro::held_end_time(k, 1024.0, &s, &f);
    EXPECT_EQ(s, 5002.0);
    EXPECT_EQ(f, 0.5);
}

}  // namespace
