// The call-sequence interpreter shared by the fuzzer, the replay test and the
// seed generator. It decodes operations from a byte string, makes the calls
// with buffers exactly as large as each call declares (guard bytes on both
// sides of every output buffer), and checks after every call what the library
// promises: the documented result codes, untouched outputs after an early
// refusal, no write past a declared capacity, states 0 to 4, no more records
// than allowed, and every posted error fetchable in order.
#include "call_sequence.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "naro_resample.h"
#include "sample/data_fifo.h"
#include "simd/dispatch.h"
#include "session/session.h"
#include "tach/tach.h"

namespace naro_fuzz {

// Emits the raw marker and then the double's eight bytes as one 64-bit value. When
// reader::pick_f64 sees the marker it calls f64(), which rebuilds the double bit for bit from
// those bytes. Any value therefore comes back exactly as written, including NaN payloads, negative
// zero and denormals.
void sequence_writer::raw_f64(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    u8(kRawMarker);
    u64(b);
}

namespace {

// Shorthands for the hostile values that the picks below, the data damage and the edge damage
// insert.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

// The doubles a hostile selector byte chooses from, indexed by (byte - kHostileBase) modulo the
// count. Raw fill mode 3, DAMAGE_VALUE and raw edge mode 2 also draw from this table, so changing
// its length or order changes what existing inputs decode to.
const std::vector<double> kHostileDoubles = {
    kNaN, kInf, -kInf, 0.0, -0.0, -1.0, 1e300, -1e300,
    std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::max(), 1e-300, 4294967296.0, 2147483648.0, 1e15, -1e-9,
    1073741824.0, 0.5, 1e-12, -4294967296.5};

// ---------------------------------------------------------------- decoding
class reader {
public:
    // Decodes an input front to back. Every read past the end yields zero without moving, so a
    // truncated input still decodes to a complete final operation made of zeros.
    reader(const std::uint8_t *p, std::size_t n) : p_(p), n_(n) {}
    // The run loop stops on this, so a read that ran out inside an operation still lets that
    // operation finish.
    bool empty() const { return pos_ >= n_; }
    // Past the end this returns 0 and pos_ stays put.
    std::uint8_t u8() { return pos_ < n_ ? p_[pos_++] : 0; }
    // Little-endian: the first byte is the low one, so the bytes 0x34, 0x12 give 0x1234.
    std::uint16_t u16() {
        const std::uint16_t lo = u8();
        return static_cast<std::uint16_t>(lo | (u8() << 8));
    }
    // Two little-endian halves, the low half first; u64 below is built the same way from two u32.
    std::uint32_t u32() {
        const std::uint32_t lo = u16();
        return lo | (static_cast<std::uint32_t>(u16()) << 16);
    }
    std::uint64_t u64() {
        const std::uint64_t lo = u32();
        return lo | (static_cast<std::uint64_t>(u32()) << 32);
    }
    // Reinterprets the 64 bits through memcpy rather than converting them, so every bit pattern is
    // reachable.
    double f64() {
        const std::uint64_t b = u64();
        double d;
        std::memcpy(&d, &b, sizeof d);
        return d;
    }
    // One selector byte decides the value. The raw marker is tested first and reads a full 32-bit
    // value next. A byte at or above kHostileBase indexes hostile modulo its size, and when
    // hostile is empty such a byte falls through to typical. Any other byte indexes typical modulo
    // its size. So typical must never be empty.
    std::int32_t pick_i32(std::initializer_list<std::int32_t> typical,
                          std::initializer_list<std::int32_t> hostile) {
        const std::uint8_t b = u8();
        if (b == kRawMarker) return static_cast<std::int32_t>(u32());
        if (b >= kHostileBase && hostile.size() > 0)
            return hostile.begin()[(b - kHostileBase) % hostile.size()];
        return typical.begin()[b % typical.size()];
    }
    // Same scheme as pick_i32, except that the hostile values always come from kHostileDoubles.
    double pick_f64(std::initializer_list<double> typical) {
        const std::uint8_t b = u8();
        if (b == kRawMarker) return f64();
        if (b >= kHostileBase) return kHostileDoubles[(b - kHostileBase) % kHostileDoubles.size()];
        return typical.begin()[b % typical.size()];
    }

private:
    // The input bytes are not owned; they must outlive the reader.
    const std::uint8_t *p_;
    std::size_t n_;
    // Index of the next unread byte; it is never advanced past n_.
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------- buffers
// One output buffer, allocated on its own with guard bytes before and after
// and its payload filled with a pattern, so that writes past either end and
// writes at all (after an early refusal) can be seen.
class guarded {
public:
    // Sixty-four guard bytes on each side of the payload. A write that strays off either end of a
    // declared buffer lands in them.
    static constexpr std::size_t kGuard = 64;
    static constexpr unsigned char kGuardByte = 0xA5;
    static constexpr unsigned char kFillByte = 0xC3;

    // Copies are deleted because the object owns base_ and frees it in the destructor.
    guarded() = default;
    guarded(std::size_t bytes, bool present) { make(bytes, present); }
    guarded(const guarded &) = delete;
    guarded &operator=(const guarded &) = delete;
    ~guarded() { std::free(base_); }

    // Frees any earlier buffer and records the payload size. A buffer made with present false
    // keeps base_ null, so as() yields nullptr: this is how a null output pointer is passed to the
    // library. A zero-byte payload still gets both guards. A failed allocation aborts instead of
    // continuing with a false result.
    void make(std::size_t bytes, bool present) {
        std::free(base_);
        base_ = nullptr;
        bytes_ = bytes;
        if (!present) return;
        base_ = static_cast<unsigned char *>(std::malloc(bytes + 2 * kGuard));
        if (!base_) std::abort();
        std::memset(base_, kGuardByte, kGuard);
        std::memset(base_ + kGuard, kFillByte, bytes);
        std::memset(base_ + kGuard + bytes, kGuardByte, kGuard);
    }
    // Points just past the leading guard, at the payload the library is handed.
    template <class T> T *as() const { return base_ ? reinterpret_cast<T *>(base_ + kGuard) : nullptr; }
    bool present() const { return base_ != nullptr; }
    // An absent buffer has no guards and always passes. Otherwise both 64-byte guards must still
    // hold kGuardByte.
    bool guards_ok() const {
        if (!base_) return true;
        for (std::size_t i = 0; i < kGuard; ++i)
            if (base_[i] != kGuardByte || base_[kGuard + bytes_ + i] != kGuardByte) return false;
        return true;
    }
    // How many of the doubles first ... first + count no longer hold the fill pattern.
    std::size_t written(std::size_t first_byte, std::size_t bytes) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < bytes; i += sizeof(double)) {
            bool filled = true;
            for (std::size_t b = 0; b < sizeof(double); ++b)
                filled = filled && base_[kGuard + first_byte + i + b] == kFillByte;
            if (!filled) ++n;
        }
        return n;
    }
    // True while every payload byte still holds the fill pattern. The checks after an early
    // refusal use this to show the library wrote nothing.
    bool untouched() const {
        if (!base_) return true;
        for (std::size_t i = 0; i < bytes_; ++i)
            if (base_[kGuard + i] != kFillByte) return false;
        return true;
    }

private:
    unsigned char *base_ = nullptr;
    std::size_t bytes_ = 0;
};

// ---------------------------------------------------------------- model
struct session_config {
    // The init arguments that the model keeps for a session. They drive sample generation and the
    // expected results of later calls.
    std::int32_t num_channels, num_tach_channels;
    double sample_rate;
    std::int32_t oversample_rate, block_size, pulses_per_rev, phase_ref_channel, freq_ref_channel;
};

// A machine turning at a known speed: samples of every channel and the edge
// times of every tach channel follow from its shaft angle.
struct synthetic_machine {
    // The machine's speed starts at start_speed rev/s and changes by slope rev/s² for the first
    // ramp seconds, then stays at the speed it reached.
    double start_speed = 20.0;  // rev/s
    double slope = 0.0;         // rev/s^2
    double ramp = 0.0;          // seconds the slope applies
    // Index of the next sample to generate. Gaps move it forward and rewinds move it back.
    std::int64_t next_sample = 0;
    // Per tach channel, the index of the next edge to generate. Edge k lies at (k + 0.25) / pulses
    // revolutions.
    std::int64_t next_edge[2] = {0, 0};
    std::vector<double> pending[2];  // edge times (seconds from base) not yet delivered

    // Shaft revolutions at time t. The count is quadratic while the ramp lasts and then grows
    // linearly at the end speed. Example: v0 10, slope 10, ramp 5 gives 50 + 125 = 175 revolutions
    // at t = 5 and an end speed of 60 rev/s, so 235 revolutions at t = 6.
    double revs(double t) const {
        if (t <= ramp) return start_speed * t + 0.5 * slope * t * t;
        const double end_speed = start_speed + slope * ramp;
        return start_speed * ramp + 0.5 * slope * ramp * ramp + end_speed * (t - ramp);
    }
    // Time at which the shaft has made r revolutions.
    double time_of(double r) const {
        // Inverse of revs. Inside the ramp it uses the root form 2r / (v0 + sqrt(v0² + 2ar)),
        // which needs no division by the slope. The discriminant is clamped at zero. Example: v0
        // 10, slope 10, r 175 gives disc 3600 and sqrt 60, so 350 / 70 = 5 s. Past the ramp it
        // divides the remaining revolutions by the end speed.
        const double r_ramp = start_speed * ramp + 0.5 * slope * ramp * ramp;
        if (r <= r_ramp) {
            if (slope == 0.0) return r / start_speed;
            const double disc = start_speed * start_speed + 2.0 * slope * r;
            return 2.0 * r / (start_speed + std::sqrt(disc > 0.0 ? disc : 0.0));
        }
        return ramp + (r - r_ramp) / (start_speed + slope * ramp);
    }
    // Clamps the profile to finite values: v0 to [0.01, 20000] (non-finite becomes 0.01), slope to
    // [-1000, 1000] (non-finite becomes 0), ramp to [0, 1e4]. A slowing ramp is cut short where
    // the speed reaches 0.01 rev/s. Example: v0 20, slope -10, ramp 5 would end at -30, so the
    // ramp becomes (0.01 - 20) / -10 = 1.999 s. The speed therefore stays positive and time_of
    // stays finite.
    void set_profile(double v0, double a, double t_ramp) {
        if (!std::isfinite(v0) || v0 < 0.01) v0 = 0.01;
        if (v0 > 20000.0) v0 = 20000.0;
        if (!std::isfinite(a)) a = 0.0;
        if (a > 1000.0) a = 1000.0;
        if (a < -1000.0) a = -1000.0;
        if (!std::isfinite(t_ramp) || t_ramp < 0.0) t_ramp = 0.0;
        if (t_ramp > 1e4) t_ramp = 1e4;
        if (a < 0.0 && v0 + a * t_ramp < 0.01) t_ramp = (0.01 - v0) / a;
        start_speed = v0;
        slope = a;
        ramp = t_ramp;
    }
};

// What the interpreter expects of one open session. Entries are made only after a successful init
// and removed by close.
struct session_model {
    std::int32_t handle;
    session_config cfg;
    // Set at init to 1000 + 10 × (handle - 1000), so the sessions' synthetic clocks start 10 s
    // apart.
    double base_seconds;  // absolute time of synthetic sample 0
    synthetic_machine machine;
    // Error queue as the caller sees it: the first code (the process result),
    // how many codes were fetched since, and whether 0 came already.
    std::int32_t first_code = 0;
    // Counts nonzero codes fetched since the latest process call. op_get_error fails once this
    // passes 20.
    std::int32_t fetched = 0;
    bool drained = false;
    // The latest record time of the current run, as whole seconds and fraction.
    bool has_record = false;
    // Compared against each new record's trigger time, which must not go back by more than 1e-6 s
    // within one run.
    double last_seconds = 0.0, last_fraction = 0.0;
};

// Converts a double index and count into the byte offsets that guarded::written takes.
std::size_t written_doubles(const guarded &g, std::size_t first, std::size_t count) {
    return g.written(first * sizeof(double), count * sizeof(double));
}

// The result codes a process call may return, and the codes get_error may deliver, once the call
// has passed its early refusals. Both call_process and op_get_error reject any other code.
bool is_posted_code(std::int32_t c) {
    switch (c) {
    case NARO_E_NO_TACH_DATA: case NARO_E_NO_ADC_DATA: case NARO_E_RPM_TOO_LOW: case NARO_E_ADC_FIFO_OVERFLOW:
    case NARO_E_MISSING_EDGES:
    case NARO_E_TACH_FIFO_OVERFLOW: case NARO_E_NO_MEMORY: case NARO_E_TOO_MANY_TRIGGERS:
    case NARO_E_BUFFER_TOO_SMALL: case NARO_E_DATA_NOT_CONTINUOUS: case NARO_E_INTERNAL:
    case NARO_E_INVALID_PARAMETER:  // a time step that no longer moves the arm point
        return true;
    default:
        return false;
    }
}

// Expected init result. The checks run in order and the first one that fails gives the code. So a
// null out_handle wins over everything else, and a full table of 20 wins over bad arguments. The
// frequency reference channel is checked only when there are no tach channels. The negated
// comparisons on the rate and the spacing also reject NaN.
std::int32_t expected_init(const session_config &c, std::int32_t arm_source, std::int32_t arm_count,
                           std::int32_t trigger_source, std::int32_t trigger_count, double spacing,
                           bool out_handle, int open_sessions) {
    if (!out_handle) return NARO_E_NULL_POINTER;
    if (open_sessions >= 20) return NARO_E_TOO_MANY_SESSIONS;
    if (c.num_channels < 1 || c.num_channels > 10000) return NARO_E_INVALID_PARAMETER;
    if (c.num_tach_channels < 0 || c.num_tach_channels > 2) return NARO_E_INVALID_PARAMETER;
    // !(x > 0) is true for NaN as well as for zero and negative values.
    if (!(c.sample_rate > 0.0) || !std::isfinite(c.sample_rate)) return NARO_E_INVALID_PARAMETER;
    if (c.oversample_rate != 1 && c.oversample_rate != 2) return NARO_E_OVERSAMPLE_RATE;
    if (c.block_size <= 0 || c.block_size > 65536) return NARO_E_INVALID_PARAMETER;
    if (c.pulses_per_rev <= 0) return NARO_E_PULSES_PER_REV;
    // With two tach channels a phase reference channel is required. With one it may be -1 or 0.
    // With none, only values below -1 are refused here.
    if (c.phase_ref_channel < -1 || (c.num_tach_channels > 0 && c.phase_ref_channel >= c.num_tach_channels) ||
        (c.phase_ref_channel == -1 && c.num_tach_channels == 2))
        return NARO_E_PHASE_REF_CHANNEL;
    if (c.num_tach_channels == 0 && (c.freq_ref_channel < 0 || c.freq_ref_channel >= c.num_channels))
        return NARO_E_FREQ_REF_CHANNEL;
    if (arm_source < 0 || arm_source > 2) return NARO_E_ARM_SOURCE;
    if (arm_count < 0) return NARO_E_INVALID_PARAMETER;
    if (trigger_source < 0 || trigger_source > 1) return NARO_E_TRIGGER_SOURCE;
    if (trigger_count < 0) return NARO_E_INVALID_PARAMETER;
    if (!(spacing >= 0.0) || !std::isfinite(spacing)) return NARO_E_INVALID_PARAMETER;
    return 0;
}

// Order setup: the argument checks (all -1016), then the state; the record
// length it must report on success.
std::int32_t expected_order_setup(const session_config &c, double res, double max_order, std::int32_t state,
                                  std::int32_t *record_length) {
    if (!(res > 0.0)) return NARO_E_INVALID_PARAMETER;
    if (!(max_order >= 0.0)) return NARO_E_INVALID_PARAMETER;
    if (max_order != 0.0 && res > max_order) return NARO_E_INVALID_PARAMETER;
    if (max_order == 0.0) {
        const double v = c.pulses_per_rev / res + 0.5;
        if (!(v >= 1.0) || v >= 2147483648.0) return NARO_E_INVALID_PARAMETER;
        *record_length = static_cast<std::int32_t>(v);
    } else {
        const double x = (max_order / res) * 5.12;
        // Bounding x by 2^30 keeps the doubling loop below from overflowing int32.
        if (!(x <= 1073741824.0)) return NARO_E_INVALID_PARAMETER;
        if (c.block_size % 64 != 0 || c.block_size > 32768) return NARO_E_INVALID_PARAMETER;
        std::int32_t n = 1;
        while (x > n) n *= 2;
        *record_length = n;
    }
    return state != 0 ? NARO_E_INVALID_STATE : 0;
}

// Decodes the operations one at a time, calls the library for each, and checks every result
// against its model of the open sessions. It also reads the library's own session table directly.
class interpreter {
public:
    interpreter(const std::uint8_t *data, std::size_t size, run_stats *stats) : in_(data, size), stats_(stats) {}
    std::string run();

private:
    reader in_;
    run_stats *stats_;
    std::string failure_;
    // The sessions the interpreter believes open, keyed by handle. A handle missing from here must
    // be refused by every call.
    std::map<std::int32_t, std::unique_ptr<session_model>> live_;  // by handle
    // Handles stay in their slot after a close, so later operations also exercise closed handles.
    std::int32_t slot_handle_[3] = {0, 0, 0};                      // latest handle per slot
    // Samples that all process calls of this input may still feed. It is shared by the synthetic
    // and raw paths.
    std::int64_t samples_left_ = kSampleBudget;
    bool fill_done_ = false;
    bool compare_done_ = false;  // one compared run per input (it opens three sessions)
    int opens_left_ = kMaxOpens;  // sessions an input may open (see kMaxOpens)
    // Numbers the operations so that a failure names the one that broke.
    int op_index_ = 0;
    bool verbose_ = std::getenv("NARO_FUZZ_VERBOSE") != nullptr;
    void say(const std::ostringstream &call) {
        if (verbose_) std::fprintf(stderr, "  %s\n", call.str().c_str());
    }

    // Keeps only the first failure, because the run loop stops on it. It returns false so that
    // callers can write return fail(...).
    bool fail(const std::string &what) {
        if (failure_.empty()) {
            std::ostringstream os;
            os << "operation " << op_index_ << ": " << what;
            failure_ = os.str();
        }
        return false;
    }
    void count_call() {
        if (stats_) ++stats_->calls;
    }
    // Sets bit (-1000 - c) for the codes -1000 to -1024, e.g. -1007 sets bit 7. Other values leave
    // the statistics unchanged.
    void note_code(std::int32_t c) {
        if (stats_ && c <= -1000 && c >= -1024) stats_->codes_seen |= 1u << (-1000 - c);
    }
    // A byte below kSpecialHandleBase picks one of the three slots, which may hold 0 or a closed
    // handle. Any other byte picks one of 16 fixed handles: zero, negatives, the int32 limits,
    // values past the table, and handles inside 1000 to 1019 that may or may not be open.
    std::int32_t pick_handle() {
        const std::uint8_t b = in_.u8();
        if (b < kSpecialHandleBase) return slot_handle_[b % 3];
        static const std::int32_t special[] = {0, -1, 999, 1020, 1000, 1001, 1002, 1019,
                                               kMin32, kMax32, 1003, 2000, 1005, -1000, 1010, 1018};
        return special[(b - kSpecialHandleBase) % 16];
    }
    session_model *model_of(std::int32_t handle) {
        auto it = live_.find(handle);
        return it == live_.end() ? nullptr : it->second.get();
    }
    // The library must hand out the lowest unused handle in 1000 to 1019. This returns 0 when all
    // twenty are taken.
    std::int32_t lowest_free_handle() const {
        for (std::int32_t h = 1000; h < 1020; ++h)
            if (!live_.count(h)) return h;
        return 0;
    }
    // For calls whose only check is the handle: 0 when the model has the session,
    // NARO_E_INVALID_HANDLE otherwise.
    bool check_simple(const char *call, std::int32_t handle, std::int32_t r) {
        const std::int32_t want = model_of(handle) ? 0 : NARO_E_INVALID_HANDLE;
        if (r != want) {
            std::ostringstream os;
            os << call << "(" << handle << ") returned " << r << ", expected " << want;
            return fail(os.str());
        }
        return true;
    }
    // Compares the library's session count and table with live_, handle by handle over 1000 to
    // 1019. A mismatch is recorded through fail, and failure_ then ends the run loop even though
    // run ignores the return value.
    bool table_consistent() {
        if (naro::session_count != static_cast<std::int32_t>(live_.size())) {
            std::ostringstream os;
            os << "session_count " << naro::session_count << " but " << live_.size() << " sessions open";
            return fail(os.str());
        }
        for (std::int32_t h = 1000; h < 1020; ++h)
            if ((naro::find_session(h) != nullptr) != (live_.count(h) != 0)) {
                std::ostringstream os;
                os << "handle " << h << " is " << (live_.count(h) ? "open" : "closed")
                   << " but the session table says otherwise";
                return fail(os.str());
            }
        return true;
    }

    bool op_init();
    bool op_close();
    bool op_reset();
    bool op_abort();
    bool op_order_setup();
    bool op_arm_setup();
    bool op_analog_setup();
    bool op_process(bool synthetic);
    bool op_get_error(std::int32_t handle, std::int32_t length, bool null_message, bool null_code);
    bool op_drain(std::int32_t handle);
    bool op_error_message();
    bool op_revision();
    bool op_fill_table();
    bool op_set_speed();
    bool op_compare_cuts();

    struct call_buffers;
    bool call_process(std::int32_t handle, session_model *m, std::int32_t num_blocks, const double *data,
                      double seconds, double fraction, const std::int32_t *edge_counts,
                      const double *const *edge_seconds, const double *const *edge_fractions,
                      bool edges_broken);
    void generate(session_model &m, std::int32_t num_blocks, std::vector<double> &data, double *seconds,
                  double *fraction);
};

// Runs the operations until the input ends or a check fails, then closes every session still open.
// It returns the first failure's text, or an empty string. The table must be empty on entry,
// because handle and count checks assume that this input opened every session.
std::string interpreter::run() {
    if (naro::session_count != 0) return "the session table is not empty before the sequence";
    // NARO_FUZZ_VERBOSE=1 lists the operations on stderr (for reading an input).
    const bool verbose = verbose_;
    // Indexed by the operation number, so the order must follow the operation enumeration.
    static const char *op_names[kOpCount] = {"init", "close", "reset", "abort", "order_setup", "arm_setup",
                                             "analog_trigger_setup", "process (synthetic)", "process (raw)",
                                             "get_error", "drain errors", "error_message", "revision_query",
                                             "fill table", "set speed", "compare cuts"};
    while (!in_.empty() && failure_.empty()) {
        ++op_index_;
        bool ok = true;
        // Every byte value maps to some operation, so any input decodes.
        const int op = in_.u8() % kOpCount;
        if (verbose) std::fprintf(stderr, "op %d: %s\n", op_index_, op_names[op]);
        switch (op) {
        case OP_INIT: ok = op_init(); break;
        case OP_CLOSE: ok = op_close(); break;
        case OP_RESET: ok = op_reset(); break;
        case OP_ABORT: ok = op_abort(); break;
        case OP_ORDER_SETUP: ok = op_order_setup(); break;
        case OP_ARM_SETUP: ok = op_arm_setup(); break;
        case OP_ANALOG_SETUP: ok = op_analog_setup(); break;
        case OP_PROCESS_SYNTH: ok = op_process(true); break;
        case OP_PROCESS_RAW: ok = op_process(false); break;
        case OP_GET_ERROR: {
            const std::int32_t h = pick_handle();
            // The get_error arguments are read here rather than inside op_get_error, because
            // op_drain and call_process call op_get_error with fixed arguments that must not
            // consume input.
            const std::int32_t len = in_.pick_i32({64, 1, 10, 57, 58, 100, 2}, {0, -1, kMin32, 4096});
            const std::uint8_t flags = in_.u8();
            ok = op_get_error(h, len, flags & 1, flags & 2);
            break;
        }
        case OP_DRAIN_ERRORS: ok = op_drain(pick_handle()); break;
        case OP_ERROR_MESSAGE: ok = op_error_message(); break;
        case OP_REVISION: ok = op_revision(); break;
        case OP_FILL_TABLE: ok = op_fill_table(); break;
        case OP_SET_SPEED: ok = op_set_speed(); break;
        case OP_COMPARE_CUTS: ok = op_compare_cuts(); break;
        default: break;
        }
        if (ok) table_consistent();
    }
    // Close whatever is still open; the table must end empty.
    ++op_index_;
    while (!live_.empty()) {
        const std::int32_t h = live_.begin()->first;
        count_call();
        const std::int32_t r = NAROResample_close(h);
        if (r != 0) fail("closing open session " + std::to_string(h) + " returned " + std::to_string(r));
        // Erased even when close returned an error, so the loop always ends.
        live_.erase(live_.begin());
    }
    // If the count stays nonzero, every handle in the range is closed, so the next input starts
    // from an empty table.
    if (naro::session_count != 0) {
        fail("session_count is " + std::to_string(naro::session_count) + " after closing every session");
        // Leave the table empty for the next sequence whatever happened.
        for (std::int32_t h = 1000; h < 1020; ++h) NAROResample_close(h);
    }
    return failure_;
}

// Every argument and flag is read before any skip. An input therefore decodes the same way whether
// or not the call is made. The flags byte carries the null out_handle bit and, above it, the speed
// profile.
bool interpreter::op_init() {
    const std::uint8_t slot = in_.u8() % 3;
    session_config c;
    c.num_channels = in_.pick_i32({1, 1, 2, 3, 4}, {0, -1, 10000, 10001, kMin32, kMax32, 64, 300});
    c.num_tach_channels = in_.pick_i32({1, 0, 2}, {-1, 3, kMin32, kMax32});
    c.sample_rate = in_.pick_f64({51200.0, 1000.0, 65536.0, 48000.0, 8192.0});
    c.oversample_rate = in_.pick_i32({2, 1}, {0, 3, -1, kMin32});
    c.block_size = in_.pick_i32({1024, 256, 64, 1000, 4096, 100, 128, 2048},
                                {1, 65536, 65537, 32768, 32769, 0, -1, 63, kMax32, kMin32, 96});
    c.pulses_per_rev = in_.pick_i32({1, 2, 4, 60, 8, 3}, {0, -1, kMax32, 1000000, kMin32, 32768, 65536});
    c.phase_ref_channel = in_.pick_i32({-1, 0, 1}, {2, -2, 7, kMin32, kMax32});
    c.freq_ref_channel = in_.pick_i32({0, 1}, {-1, 2, 3, 4, 10000, kMin32, kMax32});
    const std::int32_t arm_source = in_.pick_i32({0, 1, 2}, {-1, 3, kMin32});
    const std::int32_t arm_count = in_.pick_i32({0, 1, 2, 3}, {-1, kMax32, kMin32});
    const std::int32_t trigger_source = in_.pick_i32({0, 1}, {-1, 2, kMin32});
    const std::int32_t trigger_count = in_.pick_i32({1, 0, 2, 3}, {-1, kMax32, kMin32});
    const double spacing = in_.pick_f64({0.0, 0.001, 0.1});
    const std::uint32_t debug =
        static_cast<std::uint32_t>(in_.pick_i32({0}, {0x1, 0x2, 0x100, 0x1FF, 0x8, 0x10, 0x20, 0x40, 0x80, -1}));
    const std::uint8_t flags = in_.u8();
    const bool null_out = flags & 1;
    const std::uint8_t profile = static_cast<std::uint8_t>(flags >> 1);

    // Once the per-input budget of opens is spent, init operations are decoded and dropped.
    if (opens_left_ <= 0) return true;
    // A resampling buffer of more than kMaxRecordLength entries costs gigabytes
    // (the library may open it; the fuzzer cannot afford to).
    if (c.pulses_per_rev > kMaxRecordLength) return true;
    // Many channels or large blocks cost large allocations and long calls:
    // such opens (which the library would accept) are skipped, refusals kept.
    if (c.num_channels > kMaxChannels && c.num_channels <= 10000) return true;
    if (c.block_size > kMaxBlockSize && c.block_size <= 65536) return true;
    // live_.size() stands for the number of open sessions, which table_consistent keeps equal to
    // the library's count.
    const std::int32_t want = expected_init(c, arm_source, arm_count, trigger_source, trigger_count, spacing,
                                            !null_out, static_cast<int>(live_.size()));
    guarded out(sizeof(std::int32_t), !null_out);
    count_call();
    const std::int32_t r = NAROResample_init(c.num_channels, c.num_tach_channels, c.sample_rate, c.oversample_rate,
                                             c.block_size, c.pulses_per_rev, c.phase_ref_channel, c.freq_ref_channel,
                                             arm_source, arm_count, trigger_source, trigger_count, spacing, debug,
                                             out.as<std::int32_t>());
    note_code(r);
    std::ostringstream call;
    call << "init(" << c.num_channels << ", " << c.num_tach_channels << ", " << c.sample_rate << ", "
         << c.oversample_rate << ", " << c.block_size << ", " << c.pulses_per_rev << ", " << c.phase_ref_channel
         << ", " << c.freq_ref_channel << ", " << arm_source << ", " << arm_count << ", " << trigger_source << ", "
         << trigger_count << ", " << spacing << ", " << debug << ") returned " << r;
    say(call);
    if (!out.guards_ok()) return fail(call.str() + ": wrote outside out_handle");
    // An init that should succeed may also report NARO_E_NO_MEMORY. Every other deviation fails.
    if (!(r == want || (want == 0 && r == NARO_E_NO_MEMORY)))
        return fail(call.str() + ", expected " + std::to_string(want));
    if (null_out) return true;
    // Also reached when init refused, where the handle must have been set to 0.
    const std::int32_t h = *out.as<std::int32_t>();
    if (r == 0) --opens_left_;
    if (r != 0) {
        if (h != 0) return fail(call.str() + " but left handle " + std::to_string(h));
        return true;
    }
    // A successful init must return the lowest free handle, computed before the model is stored.
    if (h != lowest_free_handle())
        return fail(call.str() + " with handle " + std::to_string(h) + ", expected " +
                    std::to_string(lowest_free_handle()));
    auto m = std::make_unique<session_model>();
    m->handle = h;
    m->cfg = c;
    m->base_seconds = 1000.0 + 10.0 * (h - 1000);
    // Speed profiles as start rev/s, slope rev/s², ramp seconds: constant speeds, two run-ups and
    // one run-down. They are chosen by (flags >> 1) modulo 6.
    static const double profiles[][3] = {{20.0, 0.0, 0.0}, {10.0, 10.0, 5.0}, {60.0, -10.0, 5.0},
                                         {2.0, 0.0, 0.0},  {200.0, 0.0, 0.0}, {5.0, 50.0, 2.0}};
    const double *p = profiles[profile % 6];
    m->machine.set_profile(p[0], p[1], p[2]);
    live_[h] = std::move(m);
    // The new handle replaces whatever the slot held before, and the older session stays reachable
    // only through other slots or the special handles.
    slot_handle_[slot] = h;
    return true;
}

// The model entry is erased only after the result matched; erasing a handle that was never open
// does nothing.
bool interpreter::op_close() {
    const std::int32_t h = pick_handle();
    count_call();
    const std::int32_t r = NAROResample_close(h);
    if (!check_simple("close", h, r)) return false;
    live_.erase(h);
    return true;
}

// After a successful reset, the library's internal session must look freshly opened. The checks
// cover state 0, a record length equal to pulses_per_rev, no time origin, zeroed arm values, a
// last trigger time of -1, no pending triggers, empty sample FIFOs with zeroed FIR histories, and
// tach records without edges. The model's error queue is restarted too.
bool interpreter::op_reset() {
    const std::int32_t h = pick_handle();
    count_call();
    const std::int32_t r = NAROResample_reset(h);
    if (!check_simple("reset", h, r)) return false;
    if (session_model *m = model_of(h)) {
        const naro::session_info *s = naro::find_session(h);
        if (naro::interface_number(s->acq.state) != 0) return fail("reset left state " + std::to_string(naro::interface_number(s->acq.state)));
        if (s->settings.record_length != m->cfg.pulses_per_rev)
            return fail("reset left record_length " + std::to_string(s->settings.record_length));
        // A reset session equals a fresh one: nothing of the old run is left,
        // not even in the filters' memory.
        if (s->clock.origin_valid != 0 || s->acq.arm_rpm != 0.0 || s->acq.arm_time != 0.0 || s->acq.last_trigger_time != -1.0 ||
            !s->acq.triggers.empty())
            return fail("reset left state of the old run");
        for (std::int32_t c = 0; c < s->data_fifo.num_channels; ++c) {
            const naro::data_fifo_channel &ch = s->data_fifo.channels[c];
            if (ch.write_count != 0) return fail("reset left samples in channel " + std::to_string(c));
            // Only stages that have a history buffer are checked, each for its kFirTaps - 1
            // entries.
            for (int k = 0; k < s->data_fifo.levels; ++k)
                for (int i = 0; ch.stages[k].history && i < naro::kFirTaps - 1; ++i)
                    if (ch.stages[k].history[i] != 0.0)
                        return fail("reset left filter history in channel " + std::to_string(c));
        }
        for (std::int32_t j = 0; j < s->tach.count; ++j)
            if (s->tach.records[j].edge_count != 0 || s->tach.records[j].odd_places != 0)
                return fail("reset left edges in tach record " + std::to_string(j));
        // Resetting the model's queue means that a following get_error expects a first code of 0,
        // because first_code is now 0.
        m->first_code = 0;
        m->fetched = 0;
        m->drained = false;
    }
    return true;
}

// Abort must leave the state idle. Unlike reset, it leaves the model's error queue as it was.
bool interpreter::op_abort() {
    const std::int32_t h = pick_handle();
    count_call();
    const std::int32_t r = NAROResample_abort(h);
    if (!check_simple("abort", h, r)) return false;
    if (model_of(h) && naro::interface_number(naro::find_session(h)->acq.state) != 0)
        return fail("abort left state " + std::to_string(naro::interface_number(naro::find_session(h)->acq.state)));
    return true;
}

// The expected result and length are computed from the library's current state before the call.
// Settings that would need a record longer than kMaxRecordLength are skipped before the call is
// made.
bool interpreter::op_order_setup() {
    const std::int32_t h = pick_handle();
    const double res = in_.pick_f64({1.0, 0.5, 0.25, 2.0, 4.0, 0.125});
    const double max_order = in_.pick_f64({0.0, 10.0, 25.0, 4.0, 100.0, 2.0});
    const bool null_out = in_.u8() & 1;
    session_model *m = model_of(h);
    std::int32_t want = NARO_E_INVALID_HANDLE, want_length = 0;
    std::int32_t old_length = 0;
    double old_max_order = 0.0;
    if (m) {
        const naro::session_info *s = naro::find_session(h);
        want = expected_order_setup(m->cfg, res, max_order, naro::interface_number(s->acq.state), &want_length);
        if (want_length > kMaxRecordLength) return true;  // too large to afford, as in op_init
        // Kept to prove that a refused setup changes neither the record length nor the maximum
        // order.
        old_length = s->settings.record_length;
        old_max_order = s->settings.max_order;
    }
    guarded out(sizeof(std::int32_t), !null_out);
    count_call();
    const std::int32_t r = NAROResample_order_setup(h, res, max_order, out.as<std::int32_t>());
    note_code(r);
    std::ostringstream call;
    call << "order_setup(" << h << ", " << res << ", " << max_order << ") returned " << r;
    say(call);
    if (!out.guards_ok()) return fail(call.str() + ": wrote outside out_record_length");
    if (!(r == want || (want == 0 && r == NARO_E_NO_MEMORY)))
        return fail(call.str() + ", expected " + std::to_string(want));
    // NARO_E_NO_MEMORY counts as having computed the length, so the length must still be reported.
    if (r == 0 || r == NARO_E_NO_MEMORY) {
        if (!null_out && *out.as<std::int32_t>() != want_length)
            return fail(call.str() + " and record length " + std::to_string(*out.as<std::int32_t>()) +
                        ", expected " + std::to_string(want_length));
    } else if (!out.untouched()) {
        return fail(call.str() + " but wrote out_record_length");
    }
    if (m) {
        const naro::session_info *s = naro::find_session(h);
        const std::int32_t now = s->settings.record_length;
        if (r == 0 && now != want_length) return fail(call.str() + " but record_length is " + std::to_string(now));
        // When the old maximum order was NaN, equality cannot hold, so that case is accepted
        // separately.
        if (r != 0 && (now != old_length || !(s->settings.max_order == old_max_order || std::isnan(old_max_order))))
            return fail(call.str() + " but changed the settings");
    }
    return true;
}

// The expected result depends on the session's arm source, read from the library. Time steps are
// compared with the sample period, and RPM steps must change both ends of the ladder in floating
// point.
bool interpreter::op_arm_setup() {
    const std::int32_t h = pick_handle();
    const double start = in_.pick_f64({0.0, 100.0, 600.0, 1000.0});
    const double delta = in_.pick_f64({1.0, 10.0, 100.0, 0.5, 0.1});
    const double stop = in_.pick_f64({10.0, 3000.0, 6000.0, 200.0});
    const std::int32_t mode = in_.pick_i32({0, 1, 2}, {-1, 3, kMin32});
    std::int32_t want = NARO_E_INVALID_HANDLE;
    if (model_of(h)) {
        const naro::session_info *si = naro::find_session(h);
        // Steps that cannot move: an RPM step that leaves an end of the ladder
        // unchanged, a time step shorter than one sample period.
        const bool stuck = (naro::interface_number(si->cfg.arm_source) == 1 && (start + delta == start || stop - delta == stop)) ||
                           (naro::interface_number(si->cfg.arm_source) == 2 && delta < 1.0 / si->cfg.sample_rate);
        // The argument checks come before the state check, so bad arguments on a running session
        // give NARO_E_INVALID_PARAMETER.
        if (!(start >= 0.0) || !std::isfinite(start) || !(stop >= 0.0) || !std::isfinite(stop) || start >= stop ||
            !(delta > 0.0) || !std::isfinite(delta) || stuck || mode < 0 || mode > 2)
            want = NARO_E_INVALID_PARAMETER;
        else
            want = naro::interface_number(naro::find_session(h)->acq.state) != 0 ? NARO_E_INVALID_STATE : 0;
    }
    count_call();
    const std::int32_t r = NAROResample_arm_setup(h, start, delta, stop, mode);
    note_code(r);
    {
        std::ostringstream call;
        call << "arm_setup(" << h << ", " << start << ", " << delta << ", " << stop << ", " << mode << ") returned " << r;
        say(call);
    }
    if (r != want) {
        std::ostringstream os;
        os << "arm_setup(" << h << ", " << start << ", " << delta << ", " << stop << ", " << mode << ") returned "
           << r << ", expected " << want;
        return fail(os.str());
    }
    return true;
}

// The level must be finite, the hysteresis finite and not negative, and the slope 0 or 1. Only
// then does a non-idle state give NARO_E_INVALID_STATE.
bool interpreter::op_analog_setup() {
    const std::int32_t h = pick_handle();
    const double level = in_.pick_f64({0.0, 0.5, -0.5});
    const double hysteresis = in_.pick_f64({0.01, 0.0, 0.1});
    const std::int32_t slope = in_.pick_i32({0, 1}, {-1, 2, kMin32});
    std::int32_t want = NARO_E_INVALID_HANDLE;
    if (model_of(h)) {
        if (!std::isfinite(level) || !(hysteresis >= 0.0) || !std::isfinite(hysteresis) || slope < 0 || slope > 1)
            want = NARO_E_INVALID_PARAMETER;
        else
            want = naro::interface_number(naro::find_session(h)->acq.state) != 0 ? NARO_E_INVALID_STATE : 0;
    }
    count_call();
    const std::int32_t r = NAROResample_analog_trigger_setup(h, level, hysteresis, slope);
    note_code(r);
    {
        std::ostringstream call;
        call << "analog_trigger_setup(" << h << ", " << level << ", " << hysteresis << ", " << slope << ") returned "
             << r;
        say(call);
    }
    if (r != want) {
        std::ostringstream os;
        os << "analog_trigger_setup(" << h << ", " << level << ", " << hysteresis << ", " << slope << ") returned "
           << r << ", expected " << want;
        return fail(os.str());
    }
    return true;
}

// Changes only the model's machine and makes no library call. Its three values are read even when
// the handle is not open, so the layout does not depend on that.
bool interpreter::op_set_speed() {
    const std::int32_t h = pick_handle();
    const double v0 = in_.pick_f64({20.0, 10.0, 50.0, 5.0, 100.0, 1.0});
    const double slope = in_.pick_f64({0.0, 10.0, -5.0, 50.0, -50.0});
    const double ramp = in_.pick_f64({0.0, 1.0, 5.0, 10.0});
    if (session_model *m = model_of(h)) m->machine.set_profile(v0, slope, ramp);
    return true;
}

// Fills data with num_blocks blocks of the machine's next samples and sets
// the pending edges up to the end of them.
void interpreter::generate(session_model &m, std::int32_t num_blocks, std::vector<double> &data, double *seconds,
                           double *fraction) {
    // Generates samples from next_sample onwards and reports the first sample's time split into
    // whole seconds and fraction. Example: 2500 samples at 1000 Hz give t0 = 2.5, so base + 2
    // seconds plus fraction 0.5. Samples are laid out block after block, channel after channel
    // within a block.
    const session_config &c = m.cfg;
    synthetic_machine &g = m.machine;
    const std::int64_t n0 = g.next_sample;
    const double t0 = static_cast<double>(n0) / c.sample_rate;
    const double whole = std::floor(t0);
    *seconds = m.base_seconds + whole;
    *fraction = t0 - whole;
    const std::size_t bs = static_cast<std::size_t>(c.block_size);
    std::vector<double> angle(bs);
    for (std::int32_t b = 0; b < num_blocks; ++b) {
        for (std::size_t i = 0; i < bs; ++i)
            angle[i] = 6.283185307179586 *
                       g.revs(static_cast<double>(n0 + static_cast<std::int64_t>(b) * c.block_size +
                                                  static_cast<std::int64_t>(i)) / c.sample_rate);
        for (std::int32_t ch = 0; ch < c.num_channels; ++ch) {
            double *out = &data[(static_cast<std::size_t>(b) * c.num_channels + ch) * bs];
            // Without tach channels, the frequency reference channel is sin(ppr × angle), so it
            // crosses upward pulses_per_rev times per revolution. The other channels carry
            // harmonic ch % 7 + 1 with amplitude 1 + 0.1 × ch and phase 0.5 × ch.
            const bool analog = c.num_tach_channels == 0 && ch == c.freq_ref_channel;
            for (std::size_t i = 0; i < bs; ++i)
                out[i] = analog ? std::sin(c.pulses_per_rev * angle[i])
                                : (1.0 + 0.1 * ch) * std::sin((ch % 7 + 1) * angle[i] + 0.5 * ch);
        }
    }
    // Edges are generated up to the end of these samples, t_end, measured like the pending times
    // in seconds from base_seconds.
    g.next_sample = n0 + static_cast<std::int64_t>(num_blocks) * c.block_size;
    const double t_end = static_cast<double>(g.next_sample) / c.sample_rate;
    // A machine turning for ages (a tiny sample rate) gets no more edges.
    if (!(t_end < 1e9)) return;
    for (int tc = 0; tc < c.num_tach_channels && tc < 2; ++tc) {
        // With two tach channels, the phase reference channel gets one pulse per revolution and
        // the other gets pulses_per_rev.
        const double pulses =
            (c.num_tach_channels == 2 && tc == c.phase_ref_channel) ? 1.0 : static_cast<double>(c.pulses_per_rev);
        std::vector<double> &pend = g.pending[tc];
        for (;;) {
            // Edges lie a quarter pulse past each whole pulse count, so no edge falls exactly on
            // sample 0.
            const double t = g.time_of((static_cast<double>(g.next_edge[tc]) + 0.25) / pulses);
            if (!(t < t_end)) break;
            if (pend.size() >= static_cast<std::size_t>(kMaxEdgesPerCall)) {
                // Too many edges: the rest of this stretch is lost.
                const double r_end = g.revs(t_end) * pulses;
                // The jump goes to the edge index the shaft has reached by t_end, and always at
                // least one ahead, so the loop ends even when that index does not exceed the
                // current one. The 9e18 test keeps the conversion within int64.
                const std::int64_t k = r_end < 9e18 ? static_cast<std::int64_t>(r_end) : g.next_edge[tc];
                g.next_edge[tc] = k > g.next_edge[tc] ? k : g.next_edge[tc] + 1;
                continue;
            }
            // Held until a process call takes it, so edges can arrive later than their samples.
            pend.push_back(t);
            ++g.next_edge[tc];
        }
    }
}

// Builds the process arguments either from the session's synthetic machine or straight from input
// bytes, then hands them to call_process. For a handle without a model, a placeholder
// configuration keeps decoding and buffer sizing defined, and the call must then be refused.
bool interpreter::op_process(bool synthetic) {
    const std::int32_t h = pick_handle();
    session_model *m = model_of(h);
    const session_config cfg = m ? m->cfg : session_config{1, 1, 1000.0, 2, 1, 1, -1, 0};
    // The number of tach records the edge arguments describe: one per tach channel when there are
    // two, otherwise one.
    const int records = cfg.num_tach_channels > 1 ? cfg.num_tach_channels : 1;
    std::int32_t num_blocks;
    std::vector<double> data;
    bool data_present = true;
    double seconds = 0.0, fraction = 0.0;
    // Edges, per tach record: split times.
    std::vector<double> edge_s[2], edge_f[2];
    bool counts_present = true, null_seconds_table = false, null_fractions_table = false;
    bool null_array[2] = {false, false};
    std::int32_t counts[2] = {0, 0};

    // Cuts a positive block count to what the sample budget allows and charges the budget.
    // Example: 2 channels of 1024 samples cost 2048 per block, so a budget of 5000 allows 2 of 4
    // requested blocks and leaves 904. Counts of zero or less pass unchanged.
    auto take_budget = [&](std::int32_t nb) -> std::int32_t {
        if (nb <= 0) return nb;
        const std::int64_t per_block = static_cast<std::int64_t>(cfg.num_channels) * cfg.block_size;
        std::int64_t allowed = per_block > 0 ? samples_left_ / per_block : 0;
        if (allowed < nb) nb = static_cast<std::int32_t>(allowed);
        samples_left_ -= static_cast<std::int64_t>(nb) * per_block;
        return nb;
    };

    if (synthetic) {
        num_blocks = in_.pick_i32({1, 2, 1, 4, 0, 3, 8}, {0, -1, kMin32, 1000, 65536});
        const std::uint8_t dflags = in_.u8();
        data_present = !(dflags & 1);
        const std::uint8_t kind = (dflags >> 1) & 7;
        const std::uint16_t dparam = in_.u16();
        const std::uint8_t eflags = in_.u8();
        const std::uint8_t ekind = eflags & 3;
        const std::uint8_t eparam = in_.u8();
        const std::uint8_t damage = (eflags >> 2) & 7;
        const std::uint16_t damage_param = in_.u16();
        // Read only for DATA_BAD_TIME, matching the extra hostile byte that
        // sequence_writer::process writes for that kind.
        const double bad_time = kind == DATA_BAD_TIME ? in_.pick_f64({0.0}) : 0.0;
        if (m) {
            synthetic_machine &g = m->machine;
            if (kind == DATA_GAP) g.next_sample += dparam;
            // A rewind never goes below sample 0. The next call's data then repeats times the
            // library has already been given.
            if (kind == DATA_REWIND) g.next_sample -= dparam < g.next_sample ? dparam : g.next_sample;
            const std::int32_t nb = data_present ? take_budget(num_blocks) : 0;
            if (data_present && nb > 0) {
                data.resize(static_cast<std::size_t>(nb) * cfg.num_channels * cfg.block_size);
                generate(*m, nb, data, &seconds, &fraction);
                const std::size_t at = dparam % data.size();
                if (kind == DATA_NAN) data[at] = kNaN;
                if (kind == DATA_INF) data[at] = (dparam & 1) ? -kInf : kInf;
                if (kind == DATA_HUGE) data[at] = 1e308;
                if (kind == DATA_BAD_TIME) ((dparam & 1) ? fraction : seconds) = bad_time;
                // Moves the start time by up to one sample period either way: dparam / 65536 - 0.5
                // lies in [-0.5, 0.5), and doubling it over the rate gives [-1, 1) periods.
                if (kind == DATA_JITTER) fraction += (dparam / 65536.0 - 0.5) * 2.0 / cfg.sample_rate;
            }
            // Over budget, the declared block count shrinks to what was generated, so the data
            // array holds exactly what the call declares.
            if (data_present && nb != num_blocks && num_blocks > 0) num_blocks = nb;  // over budget
            // Edges.
            counts_present = ekind != EDGES_HOLD && cfg.num_tach_channels > 0;
            if (ekind == EDGES_ZERO && cfg.num_tach_channels == 0) counts_present = true;
            for (int tc = 0; tc < cfg.num_tach_channels && tc < 2 && counts_present; ++tc) {
                std::vector<double> &pend = g.pending[tc];
                std::size_t n = 0;
                // For EDGES_ZERO, n stays 0, so counts of zero are passed and nothing leaves the
                // pending list.
                if (ekind == EDGES_ALL) n = pend.size();
                if (ekind == EDGES_PREFIX) n = eparam < pend.size() ? eparam : pend.size();
                std::vector<double> times(pend.begin(), pend.begin() + static_cast<std::ptrdiff_t>(n));
                // The taken edges leave the pending list even if the damage below corrupts them,
                // so they are never offered again.
                pend.erase(pend.begin(), pend.begin() + static_cast<std::ptrdiff_t>(n));
                // The damage hits one record, chosen by damage_param modulo records. The indices
                // come from bits 4 and up and bits 10 and up, modulo the number of edges.
                if (tc == damage_param % records && !times.empty()) {
                    const std::size_t i = (damage_param >> 4) % times.size();
                    const std::size_t j = (damage_param >> 10) % times.size();
                    switch (damage) {
                    case DAMAGE_SWAP: std::swap(times[i], times[j]); break;
                    case DAMAGE_DUPLICATE: times.insert(times.begin() + static_cast<std::ptrdiff_t>(i), times[i]); break;
                    // The offset is subtracted so that the edge's absolute time becomes the
                    // hostile value itself.
                    case DAMAGE_VALUE: times[i] = kHostileDoubles[j % kHostileDoubles.size()] - m->base_seconds; break;
                    case DAMAGE_REVERSE: std::reverse(times.begin(), times.end()); break;
                    default: break;
                    }
                }
                for (double t : times) {
                    const double abs_t = m->base_seconds + t;
                    // A non-finite absolute time is passed as the whole part with fraction 0, so
                    // NaN and infinities reach the library unchanged.
                    const double whole = std::isfinite(abs_t) ? std::floor(abs_t) : abs_t;
                    edge_s[tc].push_back(whole);
                    edge_f[tc].push_back(std::isfinite(abs_t) ? abs_t - whole : 0.0);
                }
                counts[tc] = static_cast<std::int32_t>(edge_s[tc].size());
            }
            if (damage == DAMAGE_NULL_TABLE) ((damage_param & 1) ? null_fractions_table : null_seconds_table) = true;
            if (damage == DAMAGE_NULL_ARRAY) null_array[damage_param % records] = true;
            // Either -1 or INT32_MIN, depending on bit 8 of damage_param.
            if (damage == DAMAGE_NEGATIVE_COUNT) counts[damage_param % records] = (damage_param & 0x100) ? -1 : kMin32;
        } else {
            // Without a session nothing is generated, but the presence of the counts still follows
            // the edge kind.
            counts_present = ekind != EDGES_HOLD;
        }
    } else {
        num_blocks = in_.pick_i32({1, 0, 2}, {-1, kMin32, kMax32, 3});
        const std::uint8_t dflags = in_.u8();
        data_present = !(dflags & 1);
        seconds = in_.pick_f64({1000.0, 0.0, 1e6, 1001.0});
        fraction = in_.pick_f64({0.0, 0.5, 0.25, 0.999999});
        const std::uint8_t fill = in_.u8();
        const double constant = in_.pick_f64({0.0, 1.0, -1.0, 0.5});
        // A linear congruential generator seeded from the input. Its top 24 bits map onto [-1, 1)
        // as (lcg >> 8) / 2^23 - 1.
        std::uint32_t lcg = in_.u32();
        if (data_present && num_blocks > 0) {
            const std::int64_t total = static_cast<std::int64_t>(num_blocks) * cfg.num_channels * cfg.block_size;
            if (total > samples_left_) {
                // The whole request is dropped rather than cut, so the call goes out with its
                // block count but a null data pointer.
                data_present = false;  // over budget: the call gets no data pointer
            } else {
                samples_left_ -= total;
                data.resize(static_cast<std::size_t>(total));
                for (double &v : data) {
                    lcg = lcg * 1664525u + 1013904223u;
                    switch (fill % 4) {
                    case 0: v = 0.0; break;
                    case 1: v = constant; break;
                    case 2: v = (lcg >> 8) / 8388608.0 - 1.0; break;
                    default:
                        // About one sample in sixteen (bits 12 to 15 all zero) takes a hostile
                        // value instead.
                        v = (lcg & 0xF000) == 0 ? kHostileDoubles[(lcg >> 16) % kHostileDoubles.size()]
                                                : (lcg >> 8) / 8388608.0 - 1.0;
                    }
                }
            }
        }
        const std::uint8_t eflags = in_.u8();
        counts_present = eflags & 1;
        null_seconds_table = eflags & 2;
        null_fractions_table = eflags & 4;
        null_array[0] = eflags & 8;
        null_array[1] = eflags & 16;
        // Each record reads its own count, mode, start, step and seed. Counts above
        // kMaxEdgesPerCall are capped. Negative counts stay in counts[] and generate no times.
        for (int tc = 0; tc < records && counts_present; ++tc) {
            std::int32_t n = in_.pick_i32({0, 1, 2, 3, 8}, {-1, kMin32, 100, kMaxEdgesPerCall});
            counts[tc] = n;
            if (n > kMaxEdgesPerCall) counts[tc] = n = kMaxEdgesPerCall;
            const std::uint8_t emode = in_.u8();
            const double start = in_.pick_f64({1000.0, 1001.0, 999.0, 0.0});
            const double step = in_.pick_f64({0.01, 0.001, 0.05, 0.0, -0.01});
            std::uint32_t seed = in_.u32();
            for (std::int32_t k = 0; k < n; ++k) {
                double s = start, f = step * k;
                // Mode 1 takes the first 16 fractions from the input. Mode 2 draws fractions in
                // [0, 4) from the seed, and about one in 64 of them is hostile.
                if (emode % 3 == 1 && k < 16) f = in_.pick_f64({0.0, 0.5, 0.25, 0.75});
                if (emode % 3 == 2) {
                    seed = seed * 1664525u + 1013904223u;
                    f = (seed >> 8) / 16777216.0 * 4.0;
                    if ((seed & 0x3F) == 0) f = kHostileDoubles[(seed >> 6) % kHostileDoubles.size()];
                }
                edge_s[tc].push_back(s);
                edge_f[tc].push_back(f);
            }
        }
    }

    // The calls' input arrays, each allocated at its exact size.
    std::vector<double> data_copy;
    // Stands in for empty arrays, so that an empty array never reaches the library as a null
    // pointer; null is passed only where a flag asks for it.
    const double dummy[1] = {0.0};
    const double *data_ptr = nullptr;
    if (data_present) data_ptr = data.empty() ? dummy : data.data();
    std::vector<std::int32_t> counts_array(static_cast<std::size_t>(records));
    std::vector<std::vector<double>> sec_arrays(static_cast<std::size_t>(records)),
        frac_arrays(static_cast<std::size_t>(records));
    std::vector<const double *> sec_table(static_cast<std::size_t>(records)),
        frac_table(static_cast<std::size_t>(records));
    bool edges_broken = false;
    for (int tc = 0; tc < records; ++tc) {
        counts_array[tc] = counts[tc];
        sec_arrays[tc] = edge_s[tc];
        frac_arrays[tc] = edge_f[tc];
        sec_arrays[tc].shrink_to_fit();
        frac_arrays[tc].shrink_to_fit();
        // A positive count must come with arrays of at least that many times.
        if (counts[tc] > 0 && static_cast<std::size_t>(counts[tc]) > sec_arrays[tc].size()) {
            // A count larger than the times actually present is cut to their number, so the
            // library is never told of more times than exist. Negative counts pass unchanged.
            counts_array[tc] = static_cast<std::int32_t>(sec_arrays[tc].size());
        }
        sec_table[tc] = null_array[tc] ? nullptr : (sec_arrays[tc].empty() ? dummy : sec_arrays[tc].data());
        frac_table[tc] = null_array[tc] ? nullptr : (frac_arrays[tc].empty() ? dummy : frac_arrays[tc].data());
        // A positive count with a null array, or given counts with a null table, marks the edges
        // as broken, which call_process expects to be refused with NARO_E_NULL_POINTER.
        if (counts_array[tc] > 0 && null_array[tc]) edges_broken = true;
    }
    if (counts_present && (null_seconds_table || null_fractions_table)) edges_broken = true;
    return call_process(h, m, num_blocks, data_ptr, seconds, fraction, counts_present ? counts_array.data() : nullptr,
                        null_seconds_table ? nullptr : sec_table.data(),
                        null_fractions_table ? nullptr : frac_table.data(), edges_broken);
}

// Decodes the output side of the call, then makes the call with every output in its own guarded
// buffer of exactly the declared size. It checks that refusals wrote nothing, that no write
// crossed a guard, that the state is valid, and that the record count agrees with what was
// written. Finally it updates the model's error queue and may drain it.
bool interpreter::call_process(std::int32_t h, session_model *m, std::int32_t num_blocks, const double *data,
                               double seconds, double fraction, const std::int32_t *edge_counts,
                               const double *const *edge_seconds, const double *const *edge_fractions,
                               bool edges_broken) {
    const std::int32_t max_records =
        in_.pick_i32({16, 1, 2, 4, 8, 0, 100, 3}, {-1, kMax32, kMin32, 1000, 100000, 65536});
    const std::uint8_t cap_mode = in_.u8();
    std::int32_t capacity_pick = 0;
    if (cap_mode % 5 == 4) capacity_pick = in_.pick_i32({0, 1, 64, 1000}, {-1, kMax32, kMin32});
    const std::uint16_t mask = in_.u16();
    const bool drain = in_.u8() & 1;

    const naro::session_info *s = m ? naro::find_session(h) : nullptr;
    const std::int64_t channels = m ? m->cfg.num_channels : 1;
    // The session's current record length, which order_setup may have changed since init.
    const std::int64_t length = s ? s->settings.record_length : 1;
    const std::int64_t per_record = channels * length;
    const std::int64_t rec = max_records > 0 ? max_records : 0;
    // rec x per_record, saturated far above any capacity that can be declared.
    const std::int64_t all_records = per_record != 0 && rec > (std::int64_t{1} << 40) / per_record
                                         ? (std::int64_t{1} << 40)
                                         : rec * per_record;
    std::int64_t capacity = 0;
    // Capacity modes: exactly enough for max_records, one double short, zero, kMaxDeclaredDoubles,
    // or a picked value that may be negative or extreme.
    switch (cap_mode % 5) {
    case 0: capacity = all_records; break;
    case 1: capacity = all_records - 1; break;
    case 2: capacity = 0; break;
    case 3: capacity = kMaxDeclaredDoubles; break;
    default: capacity = capacity_pick; break;
    }
    const bool want_data = mask & (1u << 11);
    // When out_data is really allocated, the declared capacity is held to what the fuzzer can
    // afford. Without out_data the declaration may stay large, which must draw the early refusal.
    if (capacity > kMaxDeclaredDoubles && want_data) capacity = kMaxDeclaredDoubles;
    if (capacity > kMax32) capacity = kMax32;
    if (capacity < kMin32) capacity = kMin32;
    const std::int32_t output_capacity = static_cast<std::int32_t>(capacity);

    // Mask bits 0 to 10 select the small outputs in the order of names[]. Bit 11 selects out_data.
    auto bit = [&](int k) { return (mask & (1u << k)) != 0; };
    const bool records_fit = rec <= kMaxDeclaredDoubles;
    const bool points_fit = rec * length <= kMaxDeclaredDoubles;
    const std::size_t rec_bytes = static_cast<std::size_t>(records_fit ? rec : 0) * sizeof(double);
    // Arrays too large to allocate are passed as null rather than being allocated smaller, so no
    // buffer is ever shorter than max_records implies.
    const std::size_t pt_bytes = static_cast<std::size_t>(points_fit ? rec * length : 0) * sizeof(double);
    guarded freq_channel(sizeof(std::int32_t), bit(0)), records_done(sizeof(std::int32_t), bit(1));
    guarded rec_seconds(rec_bytes, bit(2) && records_fit), rec_fraction(rec_bytes, bit(3) && records_fit),
        rec_rpm(rec_bytes, bit(4) && records_fit);
    guarded pt_seconds(pt_bytes, bit(5) && points_fit), pt_fraction(pt_bytes, bit(6) && points_fit);
    guarded out_rpm(sizeof(double), bit(7)), time_seconds(sizeof(double), bit(8)),
        time_fraction(sizeof(double), bit(9)), state(sizeof(std::int32_t), bit(10));
    // Exactly output_capacity doubles, so any write beyond the declared capacity lands in the
    // trailing guard.
    guarded out_data(static_cast<std::size_t>(output_capacity > 0 ? output_capacity : 0) * sizeof(double), want_data);
    // all[] and names[] run in parallel, twelve entries each.
    const guarded *all[] = {&freq_channel, &records_done, &rec_seconds, &rec_fraction, &rec_rpm, &pt_seconds,
                            &pt_fraction,  &out_rpm,      &time_seconds, &time_fraction, &state, &out_data};
    static const char *names[] = {"out_freq_channel",   "out_records_done", "out_record_seconds",
                                  "out_record_fraction", "out_record_rpm",   "out_point_seconds",
                                  "out_point_fraction",  "out_rpm",          "out_time_seconds",
                                  "out_time_fraction",   "out_state",        "out_data"};

    // The refusals that come before anything changes.
    const bool data_given = num_blocks > 0 && data != nullptr;
    // Checked in this order: handle, a positive capacity without out_data, broken edge pointers,
    // then a non-finite start time when data is given. Each of these must leave every output
    // untouched.
    std::int32_t early = 0;
    if (!m)
        early = NARO_E_INVALID_HANDLE;
    else if (output_capacity > 0 && !want_data)
        early = NARO_E_NULL_POINTER;
    else if (edge_counts && edges_broken)
        early = NARO_E_NULL_POINTER;
    else if (data_given && (!std::isfinite(seconds) || !std::isfinite(fraction)))
        early = NARO_E_INVALID_PARAMETER;

    if (data_given && stats_) stats_->samples += static_cast<std::int64_t>(num_blocks) * channels * (m ? m->cfg.block_size : 1);
    count_call();
    // Said before the call too, so that a call that never returns is named.
    if (verbose_) {
        std::fprintf(stderr, "  process(%d, blocks %d%s, time %.17g + %.17g, edges", h, num_blocks,
                     data ? "" : " (no data)", seconds, fraction);
        for (int tc = 0; edge_counts && tc < (m && m->cfg.num_tach_channels > 1 ? 2 : 1); ++tc) {
            std::fprintf(stderr, " [%d:", edge_counts[tc]);
            for (std::int32_t k = 0; edge_seconds && edge_fractions && edge_seconds[tc] && edge_fractions[tc] &&
                                     k < edge_counts[tc] && k < 4;
                 ++k)
                std::fprintf(stderr, " %.17g + %.17g", edge_seconds[tc][k], edge_fractions[tc][k]);
            std::fprintf(stderr, "%s]", edge_counts[tc] > 4 ? " ..." : "");
        }
        std::fprintf(stderr, ", max_records %d, capacity %d) ...\n", max_records, output_capacity);
    }
    // Read from the library before the call, to tell whether this call begins a new run.
    const std::int32_t state_before = s ? naro::interface_number(s->acq.state) : 0;
    const std::int32_t r = NAROResample_process(
        h, num_blocks, data, seconds, fraction, edge_counts, edge_seconds, edge_fractions, max_records,
        output_capacity, freq_channel.as<std::int32_t>(), records_done.as<std::int32_t>(), rec_seconds.as<double>(),
        rec_fraction.as<double>(), rec_rpm.as<double>(), pt_seconds.as<double>(), pt_fraction.as<double>(),
        out_data.as<double>(), out_rpm.as<double>(), time_seconds.as<double>(), time_fraction.as<double>(),
        state.as<std::int32_t>());
    note_code(r);
    std::ostringstream call;
    call << "process(" << h << ", blocks " << num_blocks << (data ? "" : " (no data)") << ", time " << seconds << " + "
         << fraction << ", edges " << (edge_counts ? "given" : "none") << ", max_records " << max_records
         << ", capacity " << output_capacity << ") returned " << r;
    say(call);
    for (int k = 0; k < 12; ++k)
        if (!all[k]->guards_ok()) return fail(call.str() + ": wrote outside " + names[k]);
    if (early != 0) {
        if (r != early) return fail(call.str() + ", expected the early refusal " + std::to_string(early));
        for (int k = 0; k < 12; ++k)
            if (!all[k]->untouched()) return fail(call.str() + " but wrote " + names[k]);
        return true;
    }
    // Past the early refusals, only codes that processing can post are allowed.
    if (r != 0 && !is_posted_code(r)) return fail(call.str() + ": not a code processing can post");
    const std::int32_t st = naro::interface_number(s->acq.state);
    if (st < 0 || st > 4) return fail(call.str() + " and left state " + std::to_string(st));
    if (state.present() && *state.as<std::int32_t>() != st) return fail(call.str() + ": out_state differs from the state");
    // The records written: as out_records_done says when given, else the
    // leading records whose arrays no longer hold the fill pattern. The first
    // record past them must be untouched either way.
    const guarded *record_arrays[] = {&rec_seconds, &rec_fraction, &rec_rpm};
    // Record k counts as written when any present record array's entry k has changed, or, while
    // the record fits within the capacity, when any of its out_data values has changed.
    const auto record_written = [&](std::int32_t k) {
        for (const guarded *g : record_arrays)
            if (g->present() && written_doubles(*g, static_cast<std::size_t>(k), 1) != 0) return true;
        return out_data.present() && static_cast<std::int64_t>(k + 1) * per_record <= output_capacity &&
               written_doubles(out_data, static_cast<std::size_t>(k * per_record), static_cast<std::size_t>(per_record)) != 0;
    };
    std::int32_t done = 0;
    if (records_done.present()) {
        done = *records_done.as<std::int32_t>();
    } else {
        while (done < rec && record_written(done)) ++done;
    }
    // Even when out_records_done was given, the first record past the count must be untouched.
    if (done >= 0 && done < rec && record_written(done))
        return fail(call.str() + ": record " + std::to_string(done) + " was written but not counted");
    if (done < 0 || done > rec)
        return fail(call.str() + " with " + std::to_string(done) + " records");
    // Example: 2 channels of 64 points make 128 doubles per record, so a capacity of 300 holds at
    // most 2 records.
    if (static_cast<std::int64_t>(done) * per_record > (output_capacity > 0 ? output_capacity : 0))
        return fail(call.str() + " with " + std::to_string(done) + " records, more than out_data holds");
    // Every record counted was written: its entries of the record arrays and
    // all its values no longer hold the fill pattern.
    for (std::int32_t k = 0; k < done; ++k) {
        for (const guarded *g : record_arrays)
            if (g->present() && written_doubles(*g, k, 1) != 1)
                return fail(call.str() + ": record " + std::to_string(k) + " was counted but not written");
        if (out_data.present() &&
            written_doubles(out_data, static_cast<std::size_t>(k * per_record), static_cast<std::size_t>(per_record)) !=
                static_cast<std::size_t>(per_record))
            return fail(call.str() + ": record " + std::to_string(k) + " was counted but its values not written");
    }
    // Trigger times of one run never go backwards. A run ends in idle, so a
    // call that starts in idle starts a new one.
    if (state_before == 0) m->has_record = false;
    if (rec_seconds.present() && rec_fraction.present()) {
        for (std::int32_t k = 0; k < done; ++k) {
            const double sec = rec_seconds.as<double>()[k], frac = rec_fraction.as<double>()[k];
            // Whole seconds and fractions are subtracted separately, which keeps the fraction's
            // precision at large absolute times. A step back of up to 1e-6 s is tolerated.
            if (m->has_record && (sec - m->last_seconds) + (frac - m->last_fraction) < -1e-6)
                return fail(call.str() + ": record " + std::to_string(k) + " lies before the previous trigger");
            m->has_record = true;
            m->last_seconds = sec;
            m->last_fraction = frac;
        }
    }
    if (freq_channel.present()) {
        const std::int32_t f = *freq_channel.as<std::int32_t>();
        // The reported speed channel must name one of the session's tach records.
        const int records_max = m->cfg.num_tach_channels > 1 ? m->cfg.num_tach_channels : 1;
        if (f < 0 || f >= records_max) return fail(call.str() + " with speed channel " + std::to_string(f));
    }
    if (stats_) {
        stats_->records += done;
        if (st > stats_->deepest_state) stats_->deepest_state = st;
    }
    // A process call restarts the queue: the first code fetched must equal this result, and
    // nothing has been fetched since.
    m->first_code = r;
    m->fetched = 0;
    m->drained = false;
    if (drain) return op_drain(h);
    return true;
}

// Lengths above 4096 are lowered to 4096 so the buffer really is as long as declared. A length of
// zero or less gets an empty payload and must be refused before anything is written.
bool interpreter::op_get_error(std::int32_t h, std::int32_t length, bool null_message, bool null_code) {
    session_model *m = model_of(h);
    if (length > 4096) length = 4096;  // the buffer must really be as long as declared
    const std::size_t bytes = length > 0 && length <= 4096 ? static_cast<std::size_t>(length) : 0;
    guarded message(bytes, !null_message), code(sizeof(std::int32_t), !null_code);
    // Expected in order: handle, then null pointers, then the length.
    std::int32_t want = 0;
    if (!m)
        want = NARO_E_INVALID_HANDLE;
    else if (null_message || null_code)
        want = NARO_E_NULL_POINTER;
    else if (length <= 0)
        want = NARO_E_INVALID_PARAMETER;
    count_call();
    const std::int32_t r = NAROResample_get_error(h, code.as<std::int32_t>(), length, message.as<char>());
    std::ostringstream call;
    call << "get_error(" << h << ", length " << length << ") returned " << r;
    if (!message.guards_ok() || !code.guards_ok()) return fail(call.str() + ": wrote outside its buffers");
    if (r != want) return fail(call.str() + ", expected " + std::to_string(want));
    if (want != 0) {
        if (!message.untouched() || !code.untouched()) return fail(call.str() + " but wrote its outputs");
        return true;
    }
    const std::int32_t c = *code.as<std::int32_t>();
    note_code(c);
    call << " with code " << c;
    // Until a 0 is fetched, the first code must be the process result and later ones must be
    // postable, with at most 20 nonzero codes in all. After the 0, every further fetch must also
    // give 0.
    if (!m->drained) {
        if (m->fetched == 0 && c != m->first_code)
            return fail(call.str() + ", but the process call returned " + std::to_string(m->first_code));
        if (c == 0) {
            m->drained = true;
        } else {
            if (!is_posted_code(c)) return fail(call.str() + ": not a code processing can post");
            if (++m->fetched > 20) return fail(call.str() + ": more than 20 codes queued");
        }
    } else if (c != 0) {
        return fail(call.str() + " after the queue was empty");
    }
    // The message: that of the code, cut to length - 1 characters, zero filled.
    std::vector<char> expect(bytes + 1, '\x7f');
    if (NAROResample_error_message(c, length, expect.data()) != 0)
        return fail(call.str() + ": error_message refuses that code");
    if (std::memcmp(expect.data(), message.as<char>(), bytes) != 0)
        return fail(call.str() + " with a message unlike error_message's");
    // bytes is at least 1 here, because a successful fetch needs a positive length.
    if (message.as<char>()[bytes - 1] != '\0') return fail(call.str() + " without a terminator");
    return true;
}

// Fetches until the model marks the queue drained. Twenty-two tries cover 20 codes and the closing
// 0, and anything longer fails.
bool interpreter::op_drain(std::int32_t h) {
    // An unknown handle gets a single fetch, which must be refused with NARO_E_INVALID_HANDLE.
    if (!model_of(h)) return op_get_error(h, 64, false, false);
    for (int i = 0; i < 22; ++i) {
        if (!op_get_error(h, 64, false, false)) return false;
        if (model_of(h)->drained) return true;
    }
    return fail("get_error never reported an empty queue");
}

// Known codes are 0 and -1000 to -1024. A length above 4096 allocates nothing and passes a null
// buffer, so NARO_E_NULL_POINTER is expected. A null buffer is checked before the length and the
// code.
bool interpreter::op_error_message() {
    const std::int32_t code = in_.pick_i32({0, -1000, -1013, -1023, -1024, -1002, -1010},
                                           {-999, -1025, 1, kMin32, kMax32, 5});
    const std::int32_t length = in_.pick_i32({64, 10, 1, 57, 58, 100}, {0, -1, kMin32});
    const bool null_message = in_.u8() & 1;
    const std::size_t bytes = length > 0 && length <= 4096 ? static_cast<std::size_t>(length) : 0;
    guarded message(bytes, !null_message && (length <= 4096));
    const bool known = code == 0 || (code <= -1000 && code >= -1024);
    std::int32_t want = 0;
    if (!message.present())
        want = NARO_E_NULL_POINTER;
    else if (length <= 0 || !known)
        want = NARO_E_INVALID_PARAMETER;
    count_call();
    const std::int32_t r = NAROResample_error_message(code, length, message.as<char>());
    std::ostringstream call;
    call << "error_message(" << code << ", " << length << ") returned " << r;
    if (!message.guards_ok()) return fail(call.str() + ": wrote outside the message buffer");
    if (r != want) return fail(call.str() + ", expected " + std::to_string(want));
    if (r != 0) {
        if (!message.untouched()) return fail(call.str() + " but wrote the message");
        return true;
    }
    const char *text = message.as<char>();
    // The text must be terminated, every byte after it up to the declared length must be zero, and
    // any buffer longer than one byte must receive a nonempty message.
    if (text[bytes - 1] != '\0') return fail(call.str() + " without a terminator");
    const std::size_t len = std::strlen(text);
    for (std::size_t i = len; i < bytes; ++i)
        if (text[i] != '\0') return fail(call.str() + " without zero fill");
    if (len == 0 && bytes > 1) return fail(call.str() + " with an empty message");
    return true;
}

// Mask bits 0 to 2 null one output each. With any null, nothing may be written and the result must
// be NARO_E_NULL_POINTER. Otherwise the result is 0 and the triple must read 1, 0, 3.
bool interpreter::op_revision() {
    const std::uint8_t mask = in_.u8();
    guarded a(sizeof(std::int32_t), !(mask & 1)), b(sizeof(std::int32_t), !(mask & 2)),
        c(sizeof(std::int32_t), !(mask & 4));
    count_call();
    const std::int32_t r =
        NAROResample_revision_query(a.as<std::int32_t>(), b.as<std::int32_t>(), c.as<std::int32_t>());
    const bool any_null = mask & 7;
    if (!a.guards_ok() || !b.guards_ok() || !c.guards_ok()) return fail("revision_query wrote outside its outputs");
    if (any_null) {
        if (r != NARO_E_NULL_POINTER) return fail("revision_query with a null pointer returned " + std::to_string(r));
        if (!a.untouched() || !b.untouched() || !c.untouched())
            return fail("revision_query with a null pointer wrote an output");
        return true;
    }
    if (r != 0 || *a.as<std::int32_t>() != 1 || *b.as<std::int32_t>() != 0 || *c.as<std::int32_t>() != 3)
        return fail("revision_query did not report 1.0.3");
    return true;
}

bool interpreter::op_fill_table() {
    // Twenty opens and closes cost tens of milliseconds under the
    // sanitizers: once per process (the first input that asks; the session
    // tests check the full table too), and never twice in one input.
    static bool filled_in_this_process = false;
    if (fill_done_ || filled_in_this_process) return true;
    fill_done_ = true;
    filled_in_this_process = true;
    std::vector<std::int32_t> fillers;
    bool ok = true;
    // Opens plain sessions until the table holds twenty, counting those this input already has
    // open.
    while (live_.size() + fillers.size() < 20 && ok) {
        std::int32_t h = 0;
        count_call();
        const std::int32_t r = NAROResample_init(1, 1, 1000.0, 2, 64, 1, 0, 0, 0, 0, 0, 1, 0.0, 0, &h);
        if (r != 0) {
            ok = fail("init of a filler session returned " + std::to_string(r));
            break;
        }
        fillers.push_back(h);
    }
    if (ok) {
        // Preset to a nonzero value, so the check below can show that the refusal cleared it to 0.
        std::int32_t h = 77;
        count_call();
        const std::int32_t r = NAROResample_init(1, 1, 1000.0, 2, 64, 1, 0, 0, 0, 0, 0, 1, 0.0, 0, &h);
        note_code(r);
        if (r != NARO_E_TOO_MANY_SESSIONS || h != 0)
            ok = fail("init with 20 sessions open returned " + std::to_string(r) + " and handle " + std::to_string(h));
        // Even bad arguments are refused with -1018 first.
        count_call();
        const std::int32_t r2 = NAROResample_init(0, 9, kNaN, 0, 0, 0, -5, -5, 9, -1, 9, -1, -1.0, 0, &h);
        if (ok && r2 != NARO_E_TOO_MANY_SESSIONS)
            ok = fail("init with 20 sessions open and bad arguments returned " + std::to_string(r2));
    }
    // The fillers are closed even after a failure, so the table returns to what live_ says.
    for (std::int32_t h : fillers) {
        count_call();
        if (NAROResample_close(h) != 0 && ok) ok = fail("closing a filler session failed");
    }
    return ok;
}


// ---------------------------------------------------------------- cuts

// One synthetic run for OP_COMPARE_CUTS: what it streams and how.
struct cut_run {
    // Pulses per revolution of the simulated tach, also used as the analog channel's crossings per
    // revolution.
    std::int32_t ppr = 1;
    // True: order records (max_order 6). False: records whose length follows the pulses (max_order
    // 0).
    bool order = true;
    bool analog = false;
    std::int32_t arm_source = 0, trigger_source = 0, channels = 1;
    int fault = 0;          // 0 none, 1 a missing pulse, 2 an extra one
    double fraction = 0.3;  // where in its interval the extra pulse lies
    double f0 = 8.0, slope = 6.0;  // rev/s, rev/s^2
};

// A run's records concatenated over all its calls, plus every code fetched after each call.
struct cut_output {
    bool opened = false;
    std::int32_t length = 0;
    std::vector<double> rec_seconds, rec_fraction, rec_rpm, point_seconds, point_fraction, data;
    std::vector<std::int32_t> codes;
};

constexpr double kCutRate = 2048.0;
constexpr std::int32_t kCutBlock = 64;
constexpr std::int32_t kCutBlocks = 24;  // 0.75 s
constexpr double kCutSeconds = kCutBlocks * kCutBlock / kCutRate;
// Records a compared run makes, about: a record can start at every edge once
// its window (ppr + 3 edges) is held, so the run's edges are bounded to the
// window plus this many; a faster shaft is slowed down to fit. Tens of
// records keep the runs of a compare within milliseconds.
constexpr double kCutRecords = 32.0;

// Revolutions since t = 0 at constant acceleration; unlike synthetic_machine, the acceleration
// here never stops.
double cut_revs(const cut_run &r, double t) { return r.f0 * t + 0.5 * r.slope * t * t; }

// Scales the speed profile down until the run holds at most a window and
// kCutRecords more edges.
void bound_cut_edges(cut_run &r) {
    // Both terms are scaled by the same factor, so the revolutions at the end scale linearly.
    // Example: ppr 8, f0 8, slope 6 give 7.6875 revolutions, so 61.5 edges, against a limit of 8 +
    // 3 + 32 = 43. Both values are scaled by 0.699.
    const double edges = cut_revs(r, kCutSeconds) * r.ppr;
    const double most = r.ppr + 3.0 + kCutRecords;
    if (edges > most) {
        r.f0 *= most / edges;
        r.slope *= most / edges;
    }
}

// The pulse times of the run, with its fault.
std::vector<double> cut_pulses(const cut_run &r) {
    // Pulse k lies at k / ppr revolutions for k from 1, found with the same root form as time_of.
    // Pulses stop at the end of the run.
    std::vector<double> t;
    for (std::int64_t k = 1;; ++k) {
        const double rev = static_cast<double>(k) / r.ppr;
        // revs(t) = rev solved for t.
        const double x = 2.0 * rev / (r.f0 + std::sqrt(r.f0 * r.f0 + 2.0 * r.slope * rev));
        if (!(x < kCutSeconds)) break;
        t.push_back(x);
    }
    // A fault needs more than eight pulses. A missing pulse removes the middle one; an extra pulse
    // goes between the middle one and the next, at the given fraction of their interval.
    if (r.fault != 0 && t.size() > 8) {
        const std::size_t m = t.size() / 2;
        if (r.fault == 1) t.erase(t.begin() + static_cast<long>(m));
        else t.insert(t.begin() + static_cast<long>(m) + 1, t[m] + r.fraction * (t[m + 1] - t[m]));
    }
    return t;
}

// The session the runs of one compare share: opened for the first run, and
// for each later one returned to idle by an abort, which discards samples,
// filter memory, edges, the time origin and pending triggers, so the run
// starts as on a fresh session (an idle session keeps what it was fed, so
// after a run that ended idle a new one is opened). Opening costs mappings of
// fixed buffers that dominate a unit under the sanitizers.
struct cut_session {
    std::int32_t handle = 0;
    std::int32_t length = 0;
    ~cut_session() { close(); }
    void close() {
        if (handle != 0) NAROResample_close(handle);
        handle = 0;
    }
    // Set by each process call of stream_cut through out_state. A zero at the next ready() sends
    // the session to be reopened rather than aborted.
    std::int32_t last_state = 0;  // out_state of the run's last process call
    // A session at the start of a run, or false when the settings are refused.
    bool ready(const cut_run &r) {
        if (handle != 0 && last_state == 0) close();
        if (handle != 0) {
            NAROResample_abort(handle);
            return true;
        }
        // With an analog tachometer, one more channel follows the data channels, and
        // freq_ref_channel = r.channels points at it. Orders use resolution 1, and a record longer
        // than 4096 is refused. Time arming steps every 0.05 s from 0 to 1 s.
        const std::int32_t channels = r.channels + (r.analog ? 1 : 0);
        if (NAROResample_init(channels, r.analog ? 0 : 1, kCutRate, 2, kCutBlock, r.ppr, -1, r.channels, r.arm_source,
                              0, r.trigger_source, 1, 0.0, 0, &handle) != 0) {
            handle = 0;
            return false;
        }
        if (NAROResample_order_setup(handle, 1.0, r.order ? 6.0 : 0.0, &length) != 0 || length > 4096 ||
            (r.arm_source == 2 && NAROResample_arm_setup(handle, 0.0, 0.05, 1.0, 0) != 0)) {
            close();
            return false;
        }
        return true;
    }
};

// What a run streams, made once for all the runs of a compare: the samples
// of every block (blocks one after another, channel-major within a block, as
// the process call takes them) and the pulse times.
struct cut_input {
    std::int32_t channels = 1;
    std::vector<double> data, pulses;
};

// Data channel c carries order c + 2 of the shaft, and the analog channel carries ppr crossings
// per revolution. For the extra-pulse fault, samples within half a period after the spike time are
// set to -0.5, and those up to 1.5 periods after are set to 1.0.
cut_input make_cut_input(const cut_run &r) {
    cut_input in;
    in.channels = r.channels + (r.analog ? 1 : 0);
    in.pulses = cut_pulses(r);
    in.data.resize(static_cast<std::size_t>(kCutBlocks) * in.channels * kCutBlock);
    // The analog tachometer's extra pulse: a spike at about 55 % of the run.
    const double spike = 0.55 * kCutSeconds;
    for (std::int32_t b = 0; b < kCutBlocks; ++b)
        for (std::int32_t i = 0; i < kCutBlock; ++i) {
            const double t = (b * kCutBlock + i) / kCutRate;
            const double rev = cut_revs(r, t);
            for (std::int32_t c = 0; c < in.channels; ++c) {
                double v = std::sin(6.283185307179586 * (c + 2.0) * rev);
                if (c == r.channels) {  // the analog tachometer's channel, with a spike for the extra pulse
                    v = std::sin(6.283185307179586 * r.ppr * rev);
                    if (r.fault == 2 && t >= spike && t < spike + 1.5 / kCutRate)
                        v = (t < spike + 0.5 / kCutRate) ? -0.5 : 1.0;
                }
                in.data[(static_cast<std::size_t>(b) * in.channels + c) * kCutBlock + i] = v;
            }
        }
    return in;
}

// Streams the run in calls of `cut` blocks.
void stream_cut(const cut_run &r, const cut_input &in, std::int32_t cut, cut_session &session, cut_output &out) {
    // Feeds the run in chunks of `cut` blocks, the last chunk possibly shorter. Each chunk comes
    // with the pulses that lie before its end, as seconds 100 plus the pulse time as fraction.
    // When a call returns a full 32 records, follow-up calls without data or edges collect the
    // rest, up to 64 calls per chunk.
    out = cut_output{};
    if (!session.ready(r)) return;
    const std::int32_t h = session.handle;
    const std::int32_t length = session.length;
    const std::int32_t channels = in.channels;
    out.opened = true;
    out.length = length;
    const std::vector<double> &pulses = in.pulses;
    const std::int32_t max_records = 32;
    const std::size_t per = static_cast<std::size_t>(channels) * static_cast<std::size_t>(length);
    std::vector<double> rs(max_records), rf(max_records), rr(max_records), ps(max_records * length),
        pf(max_records * length), od(max_records * per);
    // Room for the records the run can make, so that collecting them copies
    // nothing twice.
    const std::size_t expect = pulses.size() + 8;
    // Sized for about one record per pulse plus slack.
    out.rec_seconds.reserve(expect);
    out.rec_fraction.reserve(expect);
    out.rec_rpm.reserve(expect);
    out.point_seconds.reserve(expect * length);
    out.point_fraction.reserve(expect * length);
    out.data.reserve(expect * per);
    std::size_t next_pulse = 0;
    std::vector<double> es, ef;
    for (std::int32_t b = 0; b < kCutBlocks; b += cut) {
        const std::int32_t nb = std::min(cut, kCutBlocks - b);
        // The call's blocks in an array of their own, exactly as long, so that
        // a read past them is caught.
        const double *from = in.data.data() + static_cast<std::size_t>(b) * channels * kCutBlock;
        const std::vector<double> blocks(from, from + static_cast<std::size_t>(nb) * channels * kCutBlock);
        const double *data = blocks.data();
        // Chunk end in seconds from the run's start. Example: cut 5 starting at block 20 ends at
        // 24 × 64 / 2048 = 0.75 s, the last chunk holding 4 blocks.
        const double t1 = (b + nb) * kCutBlock / kCutRate;
        es.clear();
        ef.clear();
        while (!r.analog && next_pulse < pulses.size() && pulses[next_pulse] < t1) {
            es.push_back(100.0);
            ef.push_back(pulses[next_pulse++]);
        }
        const std::int32_t count = static_cast<std::int32_t>(es.size());
        const double *sec[1] = {es.data()}, *frac[1] = {ef.data()};
        for (int call = 0; call < 64; ++call) {
            std::int32_t done = 0;
            const bool first = call == 0;
            // The chunk's start time is 100 s plus its offset. Edge counts go only with a chunk's
            // first call, and never for an analog run, whose speed comes from its extra channel.
            NAROResample_process(h, first ? nb : 0, first ? data : nullptr, 100.0, b * kCutBlock / kCutRate,
                                 first && !r.analog ? &count : nullptr, sec, frac, max_records,
                                 static_cast<std::int32_t>(od.size()), nullptr, &done, rs.data(), rf.data(), rr.data(),
                                 ps.data(), pf.data(), od.data(), nullptr, nullptr, nullptr, &session.last_state);
            for (;;) {
                std::int32_t code = 0;
                char msg[4];
                // A four-byte message is enough, because only the codes are kept.
                if (NAROResample_get_error(h, &code, sizeof msg, msg) != 0 || code == 0) break;
                out.codes.push_back(code);
            }
            out.rec_seconds.insert(out.rec_seconds.end(), rs.begin(), rs.begin() + done);
            out.rec_fraction.insert(out.rec_fraction.end(), rf.begin(), rf.begin() + done);
            out.rec_rpm.insert(out.rec_rpm.end(), rr.begin(), rr.begin() + done);
            out.point_seconds.insert(out.point_seconds.end(), ps.begin(), ps.begin() + done * length);
            out.point_fraction.insert(out.point_fraction.end(), pf.begin(), pf.begin() + done * length);
            out.data.insert(out.data.end(), od.begin(), od.begin() + static_cast<long>(done * per));
            // Fewer than a full set of records means the session has nothing more ready.
            if (done < max_records) break;
        }
    }
}

// Compares bit patterns, so equal NaN payloads match while 0 and -0 differ: the runs must agree
// exactly.
bool same_doubles(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// "" when the two outputs agree bit for bit, else what differs.
std::string compare_outputs(const cut_output &a, const cut_output &b) {
    if (a.rec_seconds.size() != b.rec_seconds.size()) {
        std::ostringstream os;
        os << a.rec_seconds.size() << " records against " << b.rec_seconds.size();
        return os.str();
    }
    if (!same_doubles(a.rec_seconds, b.rec_seconds) || !same_doubles(a.rec_fraction, b.rec_fraction))
        return "record times differ";
    if (!same_doubles(a.rec_rpm, b.rec_rpm)) return "record RPM differ";
    if (!same_doubles(a.point_seconds, b.point_seconds) || !same_doubles(a.point_fraction, b.point_fraction))
        return "point times differ";
    if (!same_doubles(a.data, b.data)) return "record values differ";
    return "";
}

}  // namespace

// All eleven bytes are read before any skip. The ppr comes from a table of eight. Arming is
// immediate or in time steps, and the analog tachometer only for ppr up to 4. The start speed is 5
// to 27.5 rev/s and the slope 0 to 15 rev/s². Cut sizes are 1 to 17 blocks.
bool interpreter::op_compare_cuts() {
    cut_run r;
    const std::uint8_t ppr_pick = in_.u8(), mode = in_.u8(), arm = in_.u8(), trig = in_.u8(), ch = in_.u8();
    const std::uint8_t fault = in_.u8(), fraction = in_.u8(), cut_a = in_.u8(), cut_b = in_.u8();
    const std::uint8_t speed = in_.u8(), analog = in_.u8();
    const std::int32_t pprs[] = {1, 8, 60, 4, 3, 2, 16, 30};
    r.ppr = pprs[ppr_pick % 8];
    r.order = (mode & 1) == 0;
    r.arm_source = (arm % 2) * 2;  // immediate or time steps: arm points at edges or fixed times
    r.trigger_source = trig % 2;
    r.channels = 1 + ch % 2;
    r.fault = fault % 3;
    // (x % 255 + 1) / 256 lies in [1/256, 255/256], so the extra pulse never coincides with a real
    // one.
    r.fraction = (fraction % 255 + 1) / 256.0;
    r.analog = (analog & 1) && r.ppr <= 4;
    r.f0 = 5.0 + (speed & 15) * 1.5;
    r.slope = ((speed >> 4) & 15) * 1.0;
    bound_cut_edges(r);
    const std::int32_t a = 1 + cut_a % 17, b = 1 + cut_b % 17;
    // The session table holds 20; the runs share one session. One compared
    // run per input keeps a unit within milliseconds (inputs that repeat it
    // reach nothing new).
    if (live_.size() > 19 || compare_done_) return true;
    compare_done_ = true;
    count_call();
    // Two runs make both comparisons: the first on the fastest loops cut one
    // way, the second on the plain loops cut the other way. Only when they
    // differ does a third run (fastest loops, second cut) tell which promise
    // broke.
    const cut_input input = make_cut_input(r);
    cut_session session;
    cut_output one, two;
    stream_cut(r, input, a, session, one);
    if (!one.opened) return true;
    // Forcing the plain loops reports 0 on success. The force is undone with -1 after the second
    // run, so later operations use the fastest loops again.
    const bool plain = naro::simd_force_path(naro::kSimdPlain) == 0;
    stream_cut(r, input, b, session, two);
    if (plain) naro::simd_force_path(-1);
    std::ostringstream what;
    what << "compare_cuts(ppr " << r.ppr << (r.order ? ", order" : ", edge") << ", arm " << r.arm_source
         << ", trigger " << r.trigger_source << ", channels " << r.channels << ", fault " << r.fault << " at "
         << r.fraction << (r.analog ? ", analog" : "") << ", f0 " << r.f0 << ", slope " << r.slope << ", cuts " << a
         << " and " << b << ", " << one.rec_seconds.size() << " records): ";
    say(what);
    for (const cut_output *o : {&one, &two})
        for (std::int32_t code : o->codes)
            if (code == NARO_E_INTERNAL) return fail(what.str() + "-1024 posted");
    // Only the first run is checked for missing edges; the second is compared against it.
    if (r.fault == 0)
        for (std::int32_t code : one.codes)
            if (code == NARO_E_MISSING_EDGES) return fail(what.str() + "-1007 without a fault");
    const std::string diff = compare_outputs(one, two);
    if (!diff.empty()) {
        // Without the plain loops, both runs used the same loops and differ only in their cut, so
        // the cut is at fault. Otherwise the third run, on the fastest loops with the second cut,
        // separates the two causes.
        if (!plain) return fail(what.str() + "the two cuts (the second after an abort) differ: " + diff);
        cut_output three;
        stream_cut(r, input, b, session, three);
        const std::string cuts = compare_outputs(one, three);
        if (!cuts.empty()) return fail(what.str() + "the two cuts (the second after an abort) differ: " + cuts);
        return fail(what.str() + "plain and fastest loops differ: " + diff);
    }
    if (stats_) stats_->records += static_cast<std::int64_t>(one.rec_seconds.size());
    return true;
}

namespace {
}  // namespace

// A fresh interpreter per input: its model starts empty, matching the empty table that run
// requires.
std::string run_call_sequence(const std::uint8_t *data, std::size_t size, run_stats *stats) {
    interpreter it(data, size, stats);
    return it.run();
}

// ---------------------------------------------------------------- encoding
void sequence_writer::init(std::uint8_t slot, const init_args &a) {
    // The writer must emit fields in exactly the order the interpreter reads them. raw_i32 and
    // raw_f64 go through the raw marker, so the pick calls return the given values instead of
    // table entries.
    u8(OP_INIT);
    u8(slot);
    raw_i32(a.num_channels);
    raw_i32(a.num_tach_channels);
    raw_f64(a.sample_rate);
    raw_i32(a.oversample_rate);
    raw_i32(a.block_size);
    raw_i32(a.pulses_per_rev);
    raw_i32(a.phase_ref_channel);
    raw_i32(a.freq_ref_channel);
    raw_i32(a.arm_source);
    raw_i32(a.arm_count);
    raw_i32(a.trigger_source);
    raw_i32(a.trigger_count);
    raw_f64(a.trigger_spacing);
    raw_i32(static_cast<std::int32_t>(a.debug_flags));
    // Only bit 0 is set, so the profile bits are zero and the session gets profile 0, a constant
    // 20 rev/s.
    u8(a.null_out_handle ? 1 : 0);
}

// The slot byte is read back by pick_handle; the three values arrive raw at pick_f64 in
// op_set_speed.
void sequence_writer::set_speed(std::uint8_t slot, double start_rev_s, double slope, double ramp_seconds) {
    u8(OP_SET_SPEED);
    u8(slot);
    raw_f64(start_rev_s);
    raw_f64(slope);
    raw_f64(ramp_seconds);
}

void sequence_writer::order_setup(std::uint8_t handle_sel, double order_resolution, double max_order,
                                  bool want_length) {
    u8(OP_ORDER_SETUP);
    u8(handle_sel);
    raw_f64(order_resolution);
    raw_f64(max_order);
    // Inverted, because op_order_setup treats bit 0 as the null output flag.
    u8(want_length ? 0 : 1);
}

void sequence_writer::arm_setup(std::uint8_t handle_sel, double start, double delta, double stop,
                                std::int32_t mode) {
    u8(OP_ARM_SETUP);
    u8(handle_sel);
    raw_f64(start);
    raw_f64(delta);
    raw_f64(stop);
    raw_i32(mode);
}

void sequence_writer::analog_setup(std::uint8_t handle_sel, double level, double hysteresis, std::int32_t slope) {
    u8(OP_ANALOG_SETUP);
    u8(handle_sel);
    raw_f64(level);
    raw_f64(hysteresis);
    raw_i32(slope);
}

// Follows the synthetic branch of op_process and then call_process's output fields, byte for byte.
void sequence_writer::process(const synth_args &a) {
    u8(OP_PROCESS_SYNTH);
    u8(a.handle_sel);
    raw_i32(a.num_blocks);
    // Bit 0 gives the null data pointer, and bits 1 to 3 give the data kind.
    u8(static_cast<std::uint8_t>((a.data_null ? 1 : 0) | (a.data_kind << 1)));
    u16(a.data_param);
    // Bits 0 and 1 give the edge kind, and bits 2 to 4 the damage.
    u8(static_cast<std::uint8_t>((a.edge_kind & 3) | (a.damage << 2)));
    u8(a.edge_param);
    u16(a.damage_param);
    if (a.data_kind == DATA_BAD_TIME) hostile(0);  // NaN
    raw_i32(a.max_records);
    u8(a.capacity_mode);
    u16(a.outputs);
    u8(a.drain ? 1 : 0);
}

// records must equal the number of tach records that op_process derives for the session. Otherwise
// the interpreter reads a different number of edge blocks and misreads the rest of the input. Each
// record gets the same count, mode, start and step, with the seed raised by its index.
void sequence_writer::process_raw(const raw_args &a, int records) {
    u8(OP_PROCESS_RAW);
    u8(a.handle_sel);
    raw_i32(a.num_blocks);
    u8(a.data_null ? 1 : 0);
    raw_f64(a.seconds);
    raw_f64(a.fraction);
    u8(a.fill);
    raw_f64(a.constant);
    u32(a.seed);
    // Bit 0 gives edges present. Bits 1 to 4 give null seconds table, null fractions table, null
    // array 0 and null array 1, matching the eflags tests in op_process.
    u8(static_cast<std::uint8_t>((a.edges ? 1 : 0) | (a.null_flags << 1)));
    for (int r = 0; r < records && a.edges; ++r) {
        raw_i32(a.edge_count);
        u8(a.edge_mode);
        raw_f64(a.edge_start);
        raw_f64(a.edge_step);
        u32(a.seed + static_cast<std::uint32_t>(r));
    }
    // Read by call_process after the edges, like the synthetic encoding's tail.
    raw_i32(a.max_records);
    u8(a.capacity_mode);
    u16(a.outputs);
    u8(a.drain ? 1 : 0);
}

}  // namespace naro_fuzz
