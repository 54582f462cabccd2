// Allocation failure at every allocation site: the n-th allocation of an
// init (up to a 10000-channel session) and of an order setup is made to fail,
// for every n the call reaches, once alone and once together with every later
// allocation; a process call that queues triggers must need none. Each call must
// return its documented code, leak nothing (LeakSanitizer in the sanitizer
// build, valgrind through scripts/valgrind), and leave the session table and
// the open sessions usable: the same records as a session that never saw the
// failure.
#include <gtest/gtest.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "common/memory.h"
#include "naro_resample.h"
#include "support/naro_test.h"
#include "support/run_stream.h"

namespace {

using narotest::CallResult;
using narotest::InitArgs;
using narotest::Record;
using narotest::Stream;

// Makes allocation number n (counted from now) fail, and every later one
// too when all_after is set, until it goes out of scope. Every allocation of
// the library goes through the hook of common/memory.h.
class failing_allocation {
public:
    failing_allocation(std::int64_t n, bool all_after) { naro::alloc_hook() = {0, n, all_after}; }
    ~failing_allocation() { naro::alloc_hook() = {0, 0, false}; }
};

// Bytes glibc holds in separate mappings (every block of 128 KiB or more
// once the test has fixed the threshold below: the data rings, the tach rings,
// large resampling buffers). The count is exact, unlike the count of heap
// blocks in use (freed small blocks wait in per-thread caches that it still
// counts), so a failed call can be seen to release every large block even in
// the optimised build, where no leak checker runs. 0 under the sanitizers.
#if defined(__GLIBC__) && !defined(NARO_SANITIZED_BUILD) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
constexpr bool kHeapCounted = true;
std::size_t mapped_bytes() { return mallinfo2().hblkhd; }
#else
constexpr bool kHeapCounted = false;
std::size_t mapped_bytes() { return 0; }
#endif

// How many allocations fn makes.
std::int64_t count_allocations(const std::function<void()> &fn) {
    naro::alloc_hook() = {0, std::numeric_limits<std::int64_t>::max(), false};
    fn();
    const std::int64_t n = naro::alloc_hook().count;
    naro::alloc_hook() = {0, 0, false};
    return n;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}
bool same_record(const Record &a, const Record &b) {
    if (!same_bits(a.time, b.time) || !same_bits(a.rpm, b.rpm) || !same_bits(a.point_times, b.point_times))
        return false;
    if (a.values.size() != b.values.size()) return false;
    for (std::size_t c = 0; c < a.values.size(); ++c)
        if (!same_bits(a.values[c], b.values[c])) return false;
    return true;
}
// The calls' records and codes agree bit for bit.
::testing::AssertionResult same_calls(const std::vector<CallResult> &a, const std::vector<CallResult> &b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " calls vs " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].rc != b[i].rc || a[i].state != b[i].state || a[i].errors != b[i].errors)
            return ::testing::AssertionFailure() << "call " << i << ": rc " << a[i].rc << "/" << b[i].rc << ", state "
                                                 << a[i].state << "/" << b[i].state;
        if (a[i].records.size() != b[i].records.size())
            return ::testing::AssertionFailure() << "call " << i << ": " << a[i].records.size() << " records vs "
                                                 << b[i].records.size();
        for (std::size_t r = 0; r < a[i].records.size(); ++r)
            if (!same_record(a[i].records[r], b[i].records[r]))
                return ::testing::AssertionFailure() << "call " << i << ", record " << r << " differs";
    }
    return ::testing::AssertionSuccess();
}

std::size_t count_records(const std::vector<CallResult> &calls) {
    std::size_t n = 0;
    for (const auto &c : calls) n += c.records.size();
    return n;
}

// A run-up on one or two tach channels with two data channels.
Stream make_stream(const InitArgs &a) {
    Stream s;
    s.run.f0 = 10.0;
    s.run.alpha = 6.0;
    s.rate = a.sample_rate;
    s.block = a.block_size;
    s.channels = a.num_channels;
    s.orders.assign(static_cast<std::size_t>(a.num_channels), {{1.0, 1.0}, {3.0, 0.3, 0.5}});
    s.tach_ppr.clear();
    for (int c = 0; c < a.num_tach_channels; ++c)
        s.tach_ppr.push_back(a.num_tach_channels == 2 && c == a.phase_ref_channel ? 1 : a.pulses_per_rev);
    return s;
}

// The record length of a session opened with `a` before any order setup:
// edge mode at order resolution 1, as an order setup with those values gives.
std::int32_t default_length(const InitArgs &a) { return narotest::order_setup_length(a, 1.0, 0.0); }

// Runs `calls` process calls of the stream on the session, whose records are
// `length` points long, 2 blocks each.
std::vector<CallResult> run(std::int32_t handle, std::int32_t length, Stream &s, int calls,
                            std::int32_t max_records = 6) {
    std::vector<CallResult> out;
    for (int i = 0; i < calls; ++i) {
        const narotest::Chunk chunk = s.next(2);
        out.push_back(narotest::call(handle, &chunk, max_records, s.channels, length));
    }
    return out;
}

// The handles open right now, as a caller finds them: a handle of no open
// session is refused (-1017) before anything else is looked at, and a null
// message leaves the session's posted codes alone.
std::vector<std::int32_t> open_handles() {
    std::vector<std::int32_t> out;
    for (std::int32_t h = 1000; h < 1020; ++h)
        if (NAROResample_get_error(h, nullptr, 0, nullptr) != NARO_E_INVALID_HANDLE) out.push_back(h);
    return out;
}

// The table is still usable: a new session takes the lowest free slot, and
// sessions can be opened until 20 are open, the 21st is refused.
void expect_table_usable() {
    const std::vector<std::int32_t> before = open_handles();
    std::int32_t lowest = 1000;
    while (std::find(before.begin(), before.end(), lowest) != before.end()) ++lowest;
    std::vector<std::int32_t> opened;
    for (std::size_t i = before.size(); i < 20; ++i) {
        std::int32_t h = 0;
        ASSERT_EQ(NAROResample_init(1, 1, 1000.0, 2, 64, 1, 0, 0, 0, 0, 0, 1, 0.0, 0, &h), 0);
        if (opened.empty()) {
            EXPECT_EQ(h, lowest);
        }
        opened.push_back(h);
    }
    std::int32_t h = 5;
    EXPECT_EQ(NAROResample_init(1, 1, 1000.0, 2, 64, 1, 0, 0, 0, 0, 0, 1, 0.0, 0, &h), NARO_E_TOO_MANY_SESSIONS);
    EXPECT_EQ(h, 0);
    for (std::int32_t o : opened) EXPECT_EQ(NAROResample_close(o), 0);
    EXPECT_EQ(open_handles(), before);
}

// ------------------------------------------------------------------ init
struct init_case {
    const char *name;
    InitArgs args;
    // Sites tested: every n when the call makes fewer than 4 x every
    // allocations; otherwise the first and last `every` and `every` more
    // spread evenly between, each failing alone (the small sessions cover
    // the failure of all later allocations too).
    int every;
};

InitArgs init_args(std::int32_t channels, std::int32_t tachs, std::int32_t phase, std::int32_t oversample,
                   std::int32_t block, std::int32_t ppr) {
    InitArgs a;
    a.num_channels = channels;
    a.num_tach_channels = tachs;
    a.phase_ref_channel = phase;
    a.oversample_rate = oversample;
    a.block_size = block;
    a.pulses_per_rev = ppr;
    a.sample_rate = 4096.0;
    a.trigger_count = 1;
    return a;
}

void PrintTo(const init_case &c, std::ostream *os) { *os << c.name; }

// Under the sanitizers an open of 10000 channels takes several seconds (a
// mapping per ring): there the first and last two sites are failed, with
// LeakSanitizer watching; the optimised build fails about 30 sites and checks that
// each releases every large block.
#if defined(NARO_SANITIZED_BUILD)
constexpr int kBigSessionSites = 2;
constexpr bool kSpreadSites = false;
#else
constexpr int kBigSessionSites = 10;
constexpr bool kSpreadSites = true;
#endif

class InitAllocationFailure : public ::testing::TestWithParam<init_case> {};

TEST_P(InitAllocationFailure, EverySiteReturns1010AndLeavesTheTableUsable) {
    const init_case &c = GetParam();
#if defined(__GLIBC__)
    // Keep glibc from serving the 512 KiB rings from the heap (which it does
    // once such blocks have been freed, zeroing each): opening 10000 channels
    // then takes 5 s instead of 0.4 s.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    // A session in the middle of a run stays open throughout.
    const InitArgs by = init_args(2, 1, -1, 1, 256, 2);
    narotest::Session bystander(by), reference(by);
    ASSERT_EQ(bystander.init_result(), 0);
    ASSERT_EQ(reference.init_result(), 0);
    const std::int32_t by_length = default_length(by);
    Stream s1 = make_stream(by), s2 = make_stream(by);
    auto first_half = run(bystander.handle(), by_length, s1, 10);
    auto ref_first = run(reference.handle(), by_length, s2, 10);
    ASSERT_TRUE(same_calls(first_half, ref_first));

    const std::int64_t total = count_allocations([&] {
        narotest::Session probe(c.args);
        ASSERT_EQ(probe.init_result(), 0);
    });
    ASSERT_GT(total, 0);
    std::vector<std::int64_t> sites;
    const bool every_site = total < 4 * c.every;
    for (std::int64_t n = 1; n <= total; ++n)
        if (every_site || n <= c.every || n > total - c.every || (kSpreadSites && n % (total / c.every) == 0))
            sites.push_back(n);
    const std::vector<std::int32_t> table = open_handles();
    for (bool all_after : {false, true}) {
        if (all_after && !every_site) break;
        for (std::int64_t n : sites) {
            std::int32_t h = 4242, r;
            const std::size_t mapped_before = mapped_bytes();
            {
                failing_allocation f(n, all_after);
                r = narotest::open_session(c.args, &h);
            }
            ASSERT_EQ(r, NARO_E_NO_MEMORY) << "allocation " << n << " of " << total;
            if (kHeapCounted) {
                ASSERT_EQ(mapped_bytes(), mapped_before) << "allocation " << n << ": large blocks left behind";
            }
            ASSERT_EQ(h, 0) << "allocation " << n;
            ASSERT_EQ(open_handles(), table) << "allocation " << n;
        }
    }
    std::printf("[ %s ] init makes %lld allocations; failed %zu of them%s\n", c.name, static_cast<long long>(total),
                sites.size(), every_site ? ", alone and with all later ones" : ", each alone");
    expect_table_usable();
    // The session that was open all along goes on as if nothing had happened.
    EXPECT_TRUE(same_calls(run(bystander.handle(), by_length, s1, 10), run(reference.handle(), by_length, s2, 10)));
    EXPECT_GT(count_records(first_half), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, InitAllocationFailure,
    ::testing::Values(init_case{"one channel, one tach", init_args(1, 1, 0, 2, 64, 1), 1000},
                      init_case{"three channels, two tachs", init_args(3, 2, 1, 1, 1000, 60), 1000},
                      init_case{"analog tach", init_args(2, 0, -1, 1, 4096, 4), 1000},
                      // 10000 channels: about 20000 allocations.
                      init_case{"10000 channels", init_args(10000, 1, -1, 1, 64, 1), kBigSessionSites}),
    [](const ::testing::TestParamInfo<init_case> &info) {
        std::string n = info.param.name;
        for (char &ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// ------------------------------------------------------------------ order setup
struct order_case {
    const char *name;
    double before_resolution, before_max_order;  // settings in force (max_order < 0: none, edge mode default)
    double resolution, max_order;                // the setup that fails
};

void PrintTo(const order_case &c, std::ostream *os) { *os << c.name; }

class OrderSetupAllocationFailure : public ::testing::TestWithParam<order_case> {};

TEST_P(OrderSetupAllocationFailure, AllOrNothing) {
    const order_case &c = GetParam();
    const InitArgs a = init_args(3, 2, 1, 1, 256, 4);
    // The record length of the settings in force before the setup.
    std::int32_t old_length = default_length(a);
    auto prepare = [&](narotest::Session &s) {
        ASSERT_EQ(s.init_result(), 0);
        if (c.before_max_order >= 0.0) {
            ASSERT_EQ(NAROResample_order_setup(s.handle(), c.before_resolution, c.before_max_order, &old_length), 0);
        }
    };
    // What the session produces with the settings it had, and with the new ones.
    std::vector<CallResult> with_old, with_new;
    std::int32_t new_length = 0;
    {
        narotest::Session ref(a);
        prepare(ref);
        Stream st = make_stream(a);
        with_old = run(ref.handle(), old_length, st, 14);
        ASSERT_EQ(NAROResample_abort(ref.handle()), 0);
        ASSERT_EQ(NAROResample_order_setup(ref.handle(), c.resolution, c.max_order, &new_length), 0);
        Stream st2 = make_stream(a);
        with_new = run(ref.handle(), new_length, st2, 14);
    }
    ASSERT_GT(count_records(with_old), 0u);
    ASSERT_GT(count_records(with_new), 0u);

    std::int64_t total = 0;
    {
        narotest::Session probe(a);
        prepare(probe);
        total = count_allocations(
            [&] { ASSERT_EQ(NAROResample_order_setup(probe.handle(), c.resolution, c.max_order, nullptr), 0); });
    }
    ASSERT_GT(total, 0);
    for (bool all_after : {false, true}) {
        for (std::int64_t n = 1; n <= total; ++n) {
            narotest::Session s(a);
            prepare(s);
            std::int32_t length = -1, r;
            {
                failing_allocation f(n, all_after);
                r = NAROResample_order_setup(s.handle(), c.resolution, c.max_order, &length);
            }
            ASSERT_EQ(r, NARO_E_NO_MEMORY) << "allocation " << n << " of " << total;
            EXPECT_EQ(length, new_length) << "the record length is reported before the rebuild";
            // The old settings work as before, records of the old length bit
            // for bit (what the session keeps is checked inside it, in
            // OrderSetup.AllOrNothingWhenMemoryRunsOut) ...
            Stream st = make_stream(a);
            ASSERT_TRUE(same_calls(run(s.handle(), old_length, st, 14), with_old)) << "allocation " << n;
            // ... and the setup succeeds once memory is back.
            ASSERT_EQ(NAROResample_abort(s.handle()), 0);
            ASSERT_EQ(NAROResample_order_setup(s.handle(), c.resolution, c.max_order, nullptr), 0);
            Stream st2 = make_stream(a);
            ASSERT_TRUE(same_calls(run(s.handle(), new_length, st2, 14), with_new)) << "allocation " << n;
        }
    }
    std::printf("[ %s ] order setup makes %lld allocations; each failed alone and with all later ones\n", c.name,
                static_cast<long long>(total));
    expect_table_usable();
}

INSTANTIATE_TEST_SUITE_P(Reliability, OrderSetupAllocationFailure,
                         ::testing::Values(order_case{"edge to order mode", 0.0, -1.0, 1.0, 10.0},
                                           order_case{"order to longer order records", 0.5, 4.0, 0.25, 25.0},
                                           order_case{"order to edge mode", 1.0, 10.0, 0.5, 0.0}),
                         [](const ::testing::TestParamInfo<order_case> &info) {
                             return std::string(info.index == 0 ? "EdgeToOrder"
                                                : info.index == 1 ? "OrderToLongerOrder"
                                                                  : "OrderToEdge");
                         });

// ------------------------------------------------------------------ process
// A process call that queues and writes many triggers (phase-edge triggers
// without a limit) allocates nothing: pending triggers are values in a fixed
// ring. With every allocation failing from the start of the call, it gives
// exactly the records, codes and state of the undisturbed call.
TEST(ProcessAllocationFailure, QueuingTriggersNeedsNoMemory) {
    InitArgs a = init_args(2, 1, 0, 2, 256, 4);
    a.trigger_source = 1;
    a.trigger_count = 0;
    a.trigger_spacing = 0.0;
    const int prefix = 6;
    const std::int32_t length = default_length(a);
    std::vector<CallResult> reference;
    std::int64_t total = -1;
    {
        narotest::Session ref(a);
        ASSERT_EQ(ref.init_result(), 0);
        Stream st = make_stream(a);
        reference = run(ref.handle(), length, st, prefix, 400);
        const narotest::Chunk chunk = st.next(2);
        total = count_allocations(
            [&] { reference.push_back(narotest::call(ref.handle(), &chunk, 400, a.num_channels, length)); });
        reference.push_back(run(ref.handle(), length, st, 1, 400)[0]);
    }
    EXPECT_EQ(total, 0);
    ASSERT_GE(reference[prefix].records.size(), 3u) << "the call should write several records";
    narotest::Session s(a);
    Stream st = make_stream(a);
    ASSERT_TRUE(same_calls(run(s.handle(), length, st, prefix, 400),
                           std::vector<CallResult>(reference.begin(), reference.begin() + prefix)));
    const narotest::Chunk chunk = st.next(2);
    std::vector<CallResult> starved;
    {
        failing_allocation f(1, true);
        starved.push_back(narotest::call(s.handle(), &chunk, 400, a.num_channels, length));
    }
    ASSERT_TRUE(same_calls(starved, std::vector<CallResult>(reference.begin() + prefix, reference.begin() + prefix + 1)));
    expect_table_usable();
}

}  // namespace
