// Error codes and their messages: the 26 texts character for character, the
// bounded copy with zero fill, the order of the argument checks of both
// calls, the session's error queue as get_error drains it, and the lines that
// debug bits 0x1 and 0x100 write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "naro_resample.h"
#include "session/session.h"
#include "support/naro_test.h"

namespace {

// Pairs a code with the exact text the library must produce for it; the tests look texts up by
// code through text_of.
struct Message {
    int32_t code;
    const char *text;
};

// The interface's messages, spelling included.
const std::vector<Message> &messages() {
    // Built once on the first call and shared by every test. Its codes run without a gap from 0
    // and -1000 down to -1024, so the refusal rows below probe just outside at -999 and -1025.
    static const std::vector<Message> table = {
        {0, "No error."},
        {-1000, "Not enough tachometer data available yet."},
        {-1001, "Not enough ADC sample data available yet."},
        {-1002, "Tachometer sync error."},
        {-1003, "RPM too high."},
        {-1004, "RPM too low."},
        {-1005, "Internal ADC data FIFO overflowed."},
        {-1006, "Internal Tach data FIFO ovreflowed."},
        {-1007, "Missing tachometer edges."},
        {-1008, "Too many errors occured."},
        {-1009, "Invalid operation in current process state."},
        {-1010, "No enogh memory available."},
        {-1011, "Null pointer passed."},
        {-1012, "Invalid phase reference channel specified."},
        {-1013, "Invalid tachometer pulses per revolution value specified."},
        {-1014, "Invalid oversample rate specified."},
        {-1015, "Invalid frequency reference channel specified."},
        {-1016, "Invalid parameter value specified."},
        {-1017, "Invalid session handle."},
        {-1018, "Too many sessions opened."},
        {-1019, "Invalid arm source specified."},
        {-1020, "Invalid trigger source specified."},
        {-1021, "Too many trigger events."},
        {-1022, "Data buffer too small."},
        {-1023, "ADC data is not continous"},
        {-1024, "Internal error."},
    };
    return table;
}

// Returns the table's text by a linear search, or nullptr for a code not listed. The callers here
// only pass listed codes, because building a std::string from nullptr is undefined.
const char *text_of(int32_t code) {
    for (const auto &m : messages())
        if (m.code == code) return m.text;
    return nullptr;
}

// No message in the table contains '#', so any byte the library writes, text or zero, differs from
// the fill.
constexpr char kFill = '#';
// The largest length the tests pass is 80, so every shorter length leaves fill bytes after it that
// must stay untouched.
constexpr int kBuf = 80;

// A buffer prefilled with a marker, so that every byte written shows.
struct Buffer {
    char bytes[kBuf];
    Buffer() { std::memset(bytes, kFill, sizeof bytes); }
    // The first `length` bytes hold `text` and then zeros; the rest is untouched.
    void expect_written(const std::string &text, int length) const {
        // The text must be shorter than the length, so at least one zero follows it. For example,
        // with length 10 and "Invalid t" (9 characters), bytes 0–8 are text, byte 9 is '\0' and
        // bytes 10–79 stay '#'.
        ASSERT_LT(text.size(), static_cast<size_t>(length));
        for (int i = 0; i < kBuf; ++i) {
            const char want = i < static_cast<int>(text.size()) ? text[i] : i < length ? '\0' : kFill;
            ASSERT_EQ(bytes[i], want) << "byte " << i << " of a buffer of length " << length;
        }
    }
    void expect_untouched() const {
        for (int i = 0; i < kBuf; ++i) ASSERT_EQ(bytes[i], kFill) << "byte " << i;
    }
};

// A length of 64 is above the longest text, so every message arrives whole, followed by zeros up
// to byte 63.
TEST(ErrorMessage, EveryCodeCharacterForCharacter) {
    ASSERT_EQ(messages().size(), 26u);
    size_t longest = 0;
    for (const auto &m : messages()) {
        SCOPED_TRACE(m.code);
        Buffer b;
        EXPECT_EQ(NAROResample_error_message(m.code, 64, b.bytes), 0);
        b.expect_written(m.text, 64);
        longest = std::max(longest, std::strlen(m.text));
    }
    // The longest text is -1013's, at 57 characters, which is why the cut rows use that code
    // around lengths 57–59.
    EXPECT_EQ(longest, 57u);
}

TEST(ErrorMessage, CutToLengthAndZeroFilled) {
    struct Row {
        int32_t code;
        int length;
        std::string expected;
    };
    // Copied into a std::string so that substr can cut it.
    const std::string ppr = text_of(-1013);
    // At most length - 1 characters are copied, and the rest of the length is zero. Length 1 gives
    // only the terminator; length 57 drops the final '.' of -1013.
    const std::vector<Row> rows = {
        {-1013, 10, "Invalid t"},
        {-1013, 1, ""},
        {-1013, 2, "I"},
        {-1013, 57, ppr.substr(0, 56)},  // one character short of the whole text
        {-1013, 58, ppr},                // exactly text and terminator
        {-1013, 59, ppr},                // one zero of fill
        {0, 9, "No error"},
        {0, 10, "No error."},
        {-1023, 25, "ADC data is not continou"},
        {-1023, 26, "ADC data is not continous"},
        {-1002, 80, "Tachometer sync error."},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.code << " length " << r.length);
        Buffer b;
        EXPECT_EQ(NAROResample_error_message(r.code, r.length, b.bytes), 0);
        b.expect_written(r.expected, r.length);
    }
}

TEST(ErrorMessage, RefusalsLeaveBufferUntouched) {
    struct Row {
        int32_t code;
        int32_t length;
        bool null_buffer;
        int32_t expected;
    };
    // The int32 extremes stand in for codes far outside the table and for the most negative
    // length.
    const int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
    // The rows show the check order: a null buffer wins over any length or code, and then a
    // non-positive length is refused even for a valid code. Every refusal leaves the buffer as it
    // was.
    const std::vector<Row> rows = {
        // Codes outside the table.
        {-999, 64, false, NARO_E_INVALID_PARAMETER},
        {-1025, 64, false, NARO_E_INVALID_PARAMETER},
        {5, 64, false, NARO_E_INVALID_PARAMETER},
        {1, 64, false, NARO_E_INVALID_PARAMETER},
        {-1, 64, false, NARO_E_INVALID_PARAMETER},
        {kMin, 64, false, NARO_E_INVALID_PARAMETER},
        {kMax, 64, false, NARO_E_INVALID_PARAMETER},
        // The length before the code.
        {-1000, 0, false, NARO_E_INVALID_PARAMETER},
        {0, -1, false, NARO_E_INVALID_PARAMETER},
        {-1025, kMin, false, NARO_E_INVALID_PARAMETER},
        // A null buffer before everything.
        {-1000, 64, true, NARO_E_NULL_POINTER},
        {-1025, 0, true, NARO_E_NULL_POINTER},
        {5, -3, true, NARO_E_NULL_POINTER},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.code << " length " << r.length << (r.null_buffer ? " null" : ""));
        Buffer b;
        EXPECT_EQ(NAROResample_error_message(r.code, r.length, r.null_buffer ? nullptr : b.bytes), r.expected);
        b.expect_untouched();
    }
}

// One session with one tachometer channel and blocks of 512. s_ points at the library's own
// session record, so tests can post codes into its queue and inspect it directly.
class ErrorQueue : public ::testing::Test {
protected:
    void SetUp() override {
        a_.num_tach_channels = 1;
        a_.block_size = 512;
        session_ = std::make_unique<narotest::Session>(a_);
        // A fatal failure in SetUp stops gtest from running the test body, so h_ and s_ are valid
        // in every test that runs.
        ASSERT_EQ(session_->init_result(), 0);
        h_ = session_->handle();
        s_ = naro::find_session(h_);
        ASSERT_NE(s_, nullptr);
    }
    // Reads the queue without draining it, oldest code first, matching the order in which
    // get_error later hands the codes out.
    std::vector<int32_t> queued() const {
        std::vector<int32_t> out;
        for (int32_t k = 0; k < s_->errors.count(); ++k)
            out.push_back(s_->errors.at(k));
        return out;
    }
    narotest::InitArgs a_;
    std::unique_ptr<narotest::Session> session_;
    int32_t h_ = 0;
    naro::session_info *s_ = nullptr;
};

TEST_F(ErrorQueue, NewSessionHasNoError) {
    int32_t code = 123;
    Buffer b;
    // With an empty queue, get_error succeeds, reports code 0 and writes "No error." zero-filled
    // to length 16.
    EXPECT_EQ(NAROResample_get_error(h_, &code, 16, b.bytes), 0);
    EXPECT_EQ(code, 0);
    b.expect_written("No error.", 16);
}

TEST_F(ErrorQueue, GetErrorChecksInOrderAndLeavesQueue) {
    naro::post_error(s_, NARO_E_DATA_NOT_CONTINUOUS);
    naro::post_error(s_, NARO_E_NO_TACH_DATA);
    const std::vector<int32_t> before = queued();
    ASSERT_EQ(before.size(), 2u);

    struct Row {
        const char *what;
        int32_t handle;
        bool null_code, null_message;
        int32_t length;
        int32_t expected;
    };
    // The handle is checked first, even when both pointers are null and the length is 0. Then
    // either null pointer wins over a bad length, and only then is the length refused.
    const std::vector<Row> rows = {
        {"bad handle with null pointers and bad length", 1019, true, true, 0, NARO_E_INVALID_HANDLE},
        {"bad handle", 999, false, false, 64, NARO_E_INVALID_HANDLE},
        {"null message", h_, false, true, 64, NARO_E_NULL_POINTER},
        {"null out_code", h_, true, false, 64, NARO_E_NULL_POINTER},
        {"null out_code before length", h_, true, false, 0, NARO_E_NULL_POINTER},
        {"null message before length", h_, false, true, -5, NARO_E_NULL_POINTER},
        {"length 0", h_, false, false, 0, NARO_E_INVALID_PARAMETER},
        {"length -1", h_, false, false, -1, NARO_E_INVALID_PARAMETER},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        int32_t code = 4242;
        Buffer b;
        EXPECT_EQ(NAROResample_get_error(r.handle, r.null_code ? nullptr : &code, r.length,
                                         r.null_message ? nullptr : b.bytes),
                  r.expected);
        // A refused call writes neither the code nor the buffer, and it removes nothing from the
        // queue.
        EXPECT_EQ(code, 4242);
        b.expect_untouched();
        EXPECT_EQ(queued(), before);
    }

    // The queue still gives its codes in order, then 0.
    for (int32_t want : {-1023, -1000, 0, 0}) {
        int32_t code = 4242;
        Buffer b;
        EXPECT_EQ(NAROResample_get_error(h_, &code, kBuf, b.bytes), 0);
        EXPECT_EQ(code, want);
        b.expect_written(text_of(want), kBuf);
    }
    EXPECT_EQ(s_->errors.count(), 0);
}

TEST_F(ErrorQueue, GetErrorCutsLikeErrorMessage) {
    naro::post_error(s_, NARO_E_PULSES_PER_REV);
    int32_t code = 0;
    Buffer b;
    // Length 10 keeps 9 characters and one zero, as error_message does for the same code.
    EXPECT_EQ(NAROResample_get_error(h_, &code, 10, b.bytes), 0);
    EXPECT_EQ(code, NARO_E_PULSES_PER_REV);
    b.expect_written("Invalid t", 10);
    EXPECT_EQ(s_->errors.count(), 0);
}

TEST_F(ErrorQueue, DrainsCodesOfLatestProcessCallInOrder) {
    // Samples at t = 0, then samples that do not continue them (-1023), and no
    // edges yet (-1000 from idle).
    std::vector<double> data(a_.block_size, 0.25);
    // Coming from idle with no edges, the call's return code is the -1000 it also queues.
    auto first = narotest::process(h_, 1, data.data(), 0.0, {}, 0, 1, 1);
    EXPECT_EQ(first.rc, NARO_E_NO_TACH_DATA);
    auto second = narotest::process(h_, 1, data.data(), 3.0, {}, 0, 1, 1);
    // The return is the first code this call queued. The queue then holds -1023 and -1000, and
    // nothing is left from the first call.
    EXPECT_EQ(second.rc, NARO_E_DATA_NOT_CONTINUOUS);
    for (int32_t want : {-1023, -1000, 0}) {
        int32_t code = 1;
        Buffer b;
        ASSERT_EQ(NAROResample_get_error(h_, &code, kBuf, b.bytes), 0);
        EXPECT_EQ(code, want);
        b.expect_written(text_of(want), kBuf);
    }
    // The next process call starts with an empty queue.
    naro::post_error(s_, NARO_E_INTERNAL);
    auto third = narotest::process(h_, 0, nullptr, 0.0, {}, 0, 1, 1);
    EXPECT_EQ(third.rc, NARO_E_NO_TACH_DATA);
    EXPECT_EQ(narotest::drain_errors(h_), std::vector<int32_t>{-1000});
}

TEST_F(ErrorQueue, FullQueueKeepsFirstTwentyAndStillPrints) {
    // The debug flag is set directly on the session's configuration, without a setup call.
    s_->cfg.debug_flags = NARO_DEBUG_PRINT_ERRORS;
    std::string expected_lines;
    std::vector<int32_t> kept;
    testing::internal::CaptureStderr();
    // Posts 25 distinct codes, -1000 through -1024. Only the first 20 fit in the queue, but each
    // of the 25 still prints as its own line.
    for (int32_t k = 0; k < 25; ++k) {
        const int32_t code = -1000 - k;
        naro::post_error(s_, code);
        expected_lines += std::to_string(code) + "\n";
        if (k < 20) kept.push_back(code);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected_lines);
    EXPECT_EQ(queued(), kept);
    EXPECT_EQ(narotest::drain_errors(h_), kept);
}

TEST_F(ErrorQueue, QuietPostWritesNoLine) {
    s_->cfg.debug_flags = NARO_DEBUG_PRINT_ERRORS;
    testing::internal::CaptureStderr();
    // A quiet post queues its code but prints nothing, so only -1024 appears, even though both
    // codes are queued.
    naro::post_error_quiet(s_, NARO_E_NO_TACH_DATA);
    naro::post_error(s_, NARO_E_INTERNAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "-1024\n");
    EXPECT_EQ(queued(), (std::vector<int32_t>{-1000, -1024}));
}

// The lines the error calls and a first process call write for each debug bit.
TEST(ErrorTrace, LinesPerDebugBit) {
    struct Row {
        uint32_t flags;
        // The expected stderr text for four steps: the first process call, a successful get_error,
        // the two refused get_error calls together, and error_message.
        std::string process, get_error, get_error_refused, error_message;
    };
    const std::vector<Row> rows = {
        {0x0, "", "", "", ""},
        {0x100, "-1000\n", "", "", ""},
        {0x1, "NAROResample_process\n", "NAROResample_get_error\n", "NAROResample_get_error\n", ""},
        {0x101, "NAROResample_process\n-1000\n", "NAROResample_get_error\n", "NAROResample_get_error\n", ""},
        // The idle handler and the process call's own emptying of the queue
        // write no internal lines; the engine step does.
        {0x102, "run_resample_state\n-1000\n", "", "", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << r.flags);
        narotest::InitArgs a;
        a.debug_flags = r.flags;
        int32_t h = 0;
        testing::internal::CaptureStderr();
        const int32_t rc = narotest::open_session(a, &h);
        // Whatever opening the session prints is discarded, so only the calls below are compared.
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0);

        testing::internal::CaptureStderr();
        const auto out = narotest::process(h, 0, nullptr, 0.0, {}, 0, 1, 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.process);
        EXPECT_EQ(out.rc, NARO_E_NO_TACH_DATA);

        int32_t code = 0;
        char msg[64];
        testing::internal::CaptureStderr();
        EXPECT_EQ(NAROResample_get_error(h, &code, sizeof msg, msg), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.get_error);
        EXPECT_EQ(code, NARO_E_NO_TACH_DATA);

        // The trace line follows the handle check and precedes the other checks.
        testing::internal::CaptureStderr();
        EXPECT_EQ(NAROResample_get_error(h, &code, sizeof msg, nullptr), NARO_E_NULL_POINTER);
        EXPECT_EQ(NAROResample_get_error(h + 1, &code, sizeof msg, msg), NARO_E_INVALID_HANDLE);
        // Under bit 0x1, the null-buffer refusal still writes its trace line because the handle
        // was valid. The bad handle writes none, so exactly one line appears.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.get_error_refused);

        testing::internal::CaptureStderr();
        EXPECT_EQ(NAROResample_error_message(NARO_E_NO_TACH_DATA, sizeof msg, msg), 0);
        // error_message writes nothing under any of these flags.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.error_message);

        testing::internal::CaptureStderr();
        // Each row closes its session, discarding whatever closing prints, so the next row opens a
        // fresh one.
        EXPECT_EQ(NAROResample_close(h), 0);
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace
