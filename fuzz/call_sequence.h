// A byte string read as a sequence of calls into the library, on up to three
// sessions, with the library's promises checked after every call. The fuzzer
// feeds it mutated inputs; the replay test feeds it the seed corpus and every
// input that once broke a promise; the seed generator writes inputs with
// sequence_writer, which encodes exactly what the interpreter decodes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace naro_fuzz {

// What one run of a sequence reached, for the seed generator and the tests.
struct run_stats {
    std::int64_t calls = 0;          // library calls made
    std::int64_t records = 0;        // records written by process calls
    std::int64_t samples = 0;        // samples handed to process calls
    std::int32_t deepest_state = 0;  // highest state reported by a process call
    std::uint32_t codes_seen = 0;    // bit k set when code -1000 - k was returned or fetched
};

// Runs the sequence. Returns "" when every promise held, otherwise a text that
// names the call and the broken promise. Every session opened by the sequence
// is closed before it returns (also after a failure), and the library's
// session table must be empty when it starts.
std::string run_call_sequence(const std::uint8_t *data, std::size_t size, run_stats *stats = nullptr);

// Work bounds per input, so that every execution takes milliseconds: the
// decoded sizes (channels, blocks, capacities, record lengths, sessions
// opened) are bounded, never the library's own checks. Opening a session
// fills its fixed buffers (a data ring of 0.5 MB per channel, about 0.8 MB per
// tach record) with zeros, and under the sanitizers each open costs a good
// part of a millisecond even where the fuzz target keeps the buffers between
// sessions (fuzz_memory.cpp): an input opens few, with few channels. Sessions of many
// channels (up to 10000, about 0.5 MB each) are opened by the reliability
// tests, not here.
constexpr std::int64_t kSampleBudget = 16384;       // samples over all process calls
constexpr std::int32_t kMaxDeclaredDoubles = 1 << 13;  // largest output array declared
constexpr std::int32_t kMaxEdgesPerCall = 1024;
constexpr std::int32_t kMaxRecordLength = 1 << 12;  // larger record lengths are skipped
constexpr std::int32_t kMaxChannels = 4;            // more channels are skipped
constexpr std::int32_t kMaxBlockSize = 4096;        // larger blocks are skipped
constexpr int kMaxOpens = 4;                        // sessions one input may open (besides a compared run's)

// Operation codes (first byte of each operation, taken modulo kOpCount).
enum op_code : std::uint8_t {
    OP_INIT = 0,
    OP_CLOSE,
    OP_RESET,
    OP_ABORT,
    OP_ORDER_SETUP,
    OP_ARM_SETUP,
    OP_ANALOG_SETUP,
    OP_PROCESS_SYNTH,
    OP_PROCESS_RAW,
    OP_GET_ERROR,
    OP_DRAIN_ERRORS,
    OP_ERROR_MESSAGE,
    OP_REVISION,
    OP_FILL_TABLE,
    OP_SET_SPEED,
    OP_COMPARE_CUTS,  // one synthetic run streamed two ways and on two loop paths
    kOpCount
};

// A value picked from a table: a byte below kHostileBase selects a typical
// value (byte modulo the table size), a byte from kHostileBase up selects a
// hostile one, and kRawMarker is followed by the value's own bytes.
constexpr std::uint8_t kHostileBase = 0xE0;
constexpr std::uint8_t kRawMarker = 0xFF;

// Handle selection byte: below 0xF0 names session slot (byte % 3) and uses
// its latest handle (stale once closed); from 0xF0 up a fixed odd handle.
constexpr std::uint8_t kSpecialHandleBase = 0xF0;

// Flags of OP_PROCESS_SYNTH (data byte, low bit and kind in bits 1-3).
enum synth_data_kind : std::uint8_t {
    DATA_PLAIN = 0,
    DATA_GAP = 1,        // skip u16 samples first (a gap in time)
    DATA_REWIND = 2,     // step back u16 samples (overlap in time)
    DATA_NAN = 3,        // one sample (u16 position) is NaN
    DATA_INF = 4,        // one sample is +-infinity
    DATA_BAD_TIME = 5,   // the time is a picked hostile double
    DATA_JITTER = 6,     // the time is off by (u16 / 65536 - 0.5) x 2 samples
    DATA_HUGE = 7,       // one sample is 1e308
};
enum synth_edge_kind : std::uint8_t {
    EDGES_ALL = 0,       // deliver every pending edge
    EDGES_HOLD = 1,      // edge_counts null, edges stay pending
    EDGES_ZERO = 2,      // edge_counts given, all zero
    EDGES_PREFIX = 3,    // deliver the first u8 pending edges of each channel
};
enum edge_damage : std::uint8_t {
    DAMAGE_NONE = 0,
    DAMAGE_SWAP = 1,          // swap two edges
    DAMAGE_DUPLICATE = 2,     // an edge twice
    DAMAGE_VALUE = 3,         // one edge time replaced by a hostile double
    DAMAGE_REVERSE = 4,       // all edges in reverse order
    DAMAGE_NULL_TABLE = 5,    // edge_seconds or edge_fractions null
    DAMAGE_NULL_ARRAY = 6,    // one channel's array null
    DAMAGE_NEGATIVE_COUNT = 7,
};

// Encoder of sequences, mirroring the interpreter's decoding.
class sequence_writer {
public:
    std::vector<std::uint8_t> bytes;

    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u16(std::uint16_t v) { u8(static_cast<std::uint8_t>(v)); u8(static_cast<std::uint8_t>(v >> 8)); }
    void u32(std::uint32_t v) { u16(static_cast<std::uint16_t>(v)); u16(static_cast<std::uint16_t>(v >> 16)); }
    void u64(std::uint64_t v) { u32(static_cast<std::uint32_t>(v)); u32(static_cast<std::uint32_t>(v >> 32)); }
    // Picks: a table entry, a hostile entry, or a raw value.
    void typical(std::uint8_t index) { u8(index); }
    void hostile(std::uint8_t index) { u8(static_cast<std::uint8_t>(kHostileBase + index)); }
    void raw_i32(std::int32_t v) { u8(kRawMarker); u32(static_cast<std::uint32_t>(v)); }
    void raw_f64(double v);

    struct init_args {
        std::int32_t num_channels = 1, num_tach_channels = 1;
        double sample_rate = 51200.0;
        std::int32_t oversample_rate = 2, block_size = 1024, pulses_per_rev = 1;
        std::int32_t phase_ref_channel = -1, freq_ref_channel = 0;
        std::int32_t arm_source = 0, arm_count = 0, trigger_source = 0, trigger_count = 1;
        double trigger_spacing = 0.0;
        std::uint32_t debug_flags = 0;
        bool null_out_handle = false;
    };
    void init(std::uint8_t slot, const init_args &a);
    // Speed profile of a slot's synthetic machine: start speed (rev/s), slope
    // (rev/s^2) applied for ramp_seconds, then held.
    void set_speed(std::uint8_t slot, double start_rev_s, double slope, double ramp_seconds);
    void close(std::uint8_t handle_sel) { u8(OP_CLOSE); u8(handle_sel); }
    void reset(std::uint8_t handle_sel) { u8(OP_RESET); u8(handle_sel); }
    void abort(std::uint8_t handle_sel) { u8(OP_ABORT); u8(handle_sel); }
    void order_setup(std::uint8_t handle_sel, double order_resolution, double max_order, bool want_length = true);
    void arm_setup(std::uint8_t handle_sel, double start, double delta, double stop, std::int32_t mode);
    void analog_setup(std::uint8_t handle_sel, double level, double hysteresis, std::int32_t slope);
    struct synth_args {
        std::uint8_t handle_sel = 0;
        std::int32_t num_blocks = 1;
        bool data_null = false;
        std::uint8_t data_kind = DATA_PLAIN;
        std::uint16_t data_param = 0;
        std::uint8_t edge_kind = EDGES_ALL;
        std::uint8_t edge_param = 0;
        std::uint8_t damage = DAMAGE_NONE;
        std::uint16_t damage_param = 0;
        std::int32_t max_records = 16;
        std::uint8_t capacity_mode = 0;  // 0 exact for max_records, 1 one double short, 2 zero, 3 large
        std::uint16_t outputs = 0xFFFF;  // bit per output pointer, out_data last (bit 11)
        bool drain = true;               // fetch all errors right after
    };
    void process(const synth_args &a);
    // A process call with explicit samples and edges (records: the number of
    // tach records of the session, max(num_tach_channels, 1)).
    struct raw_args {
        std::uint8_t handle_sel = 0;
        std::int32_t num_blocks = 1;
        bool data_null = false;
        double seconds = 1000.0, fraction = 0.0;
        std::uint8_t fill = 2;  // 0 zeros, 1 constant, 2 noise, 3 noise with hostile values
        double constant = 0.0;
        std::uint32_t seed = 1;
        bool edges = true;
        std::uint8_t null_flags = 0;  // 1 seconds table, 2 fractions table, 4/8 array of record 0/1
        std::int32_t edge_count = 8;
        std::uint8_t edge_mode = 0;   // 0 ascending from start by step, 2 noise with hostile values
        double edge_start = 1000.0, edge_step = 0.01;
        std::int32_t max_records = 16;
        std::uint8_t capacity_mode = 0;
        std::uint16_t outputs = 0xFFFF;
        bool drain = true;
    };
    void process_raw(const raw_args &a, int records);
    void get_error(std::uint8_t handle_sel, std::int32_t length) { u8(OP_GET_ERROR); u8(handle_sel); raw_i32(length); u8(0); }
    void drain(std::uint8_t handle_sel) { u8(OP_DRAIN_ERRORS); u8(handle_sel); }
    void error_message(std::int32_t code, std::int32_t length) { u8(OP_ERROR_MESSAGE); raw_i32(code); raw_i32(length); u8(0); }
    void revision(std::uint8_t null_mask) { u8(OP_REVISION); u8(null_mask); }
    void fill_table() { u8(OP_FILL_TABLE); }
    // One run of a synthetic machine, cut into calls of cut_a and of cut_b
    // blocks: records, RPM and point times must agree bit for bit, and so
    // must the plain and the fastest loops. fault: 0 none, 1 a missing pulse,
    // 2 an extra one at fraction / 256 of its interval.
    struct compare_args {
        std::uint8_t ppr_pick = 0, mode = 0, arm_source = 0, trigger_source = 0, channels = 1;
        std::uint8_t fault = 0, fraction = 77, cut_a = 1, cut_b = 5, speed = 0, analog = 0;
    };
    void compare_cuts(const compare_args &a) {
        u8(OP_COMPARE_CUTS);
        for (std::uint8_t v : {a.ppr_pick, a.mode, a.arm_source, a.trigger_source, a.channels, a.fault, a.fraction,
                               a.cut_a, a.cut_b, a.speed, a.analog})
            u8(v);
    }
};

}  // namespace naro_fuzz
