// What a session holds, for the session's own tests: the session behind a
// handle, its edges and its trigger and error queues. Tests of the parts build
// the parts instead (tests/support/machine_parts.h, tach_parts.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "session/session.h"
#include "support/tach_parts.h"

namespace acqtest {

inline naro::session_info *info(int32_t handle) {
    naro::session_info *s = naro::find_session(handle);
    EXPECT_NE(s, nullptr);
    return s;
}

// Stores edge times (seconds from the origin) in a tach record as the process
// call would, speed coefficients included when the record has them.
inline void feed_edges(naro::session_info *s, int32_t record, const std::vector<double> &times) {
    narotest::add_edges(s->tach.records[record], times);
}

inline std::vector<double> held_edges(const naro::session_info *s, int32_t record) {
    return narotest::held_edges(s->tach.records[record]);
}

// Queues a trigger event the way the wf_trigger handler does.
inline bool push_event(naro::session_info *s, double time, double rpm) {
    return s->acq.triggers.push(naro::trigger_event{time, rpm});
}

inline std::vector<double> queued_times(const naro::session_info *s) {
    std::vector<double> out;
    for (int32_t k = 0; k < s->acq.triggers.count(); ++k) out.push_back(s->acq.triggers.at(k).time);
    return out;
}

inline std::vector<int32_t> queued_errors(const naro::session_info *s) {
    std::vector<int32_t> out;
    for (int32_t k = 0; k < s->errors.count(); ++k) out.push_back(s->errors.at(k));
    return out;
}

}  // namespace acqtest
