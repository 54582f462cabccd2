// Speed of the vector loops against the plain reference loops, in one run.
//
//   scripts/bench            (builds build/bench and runs this program)
//   naro_bench [--quick] [--part N]
//                            (--quick: shorter runs, rougher figures;
//                             --part N: only section N, 1 to 4)
//
// Prints, for the plain loops and for every vector variant this processor
// runs, absolute figures and the speed-up over plain:
//   1. one filter stage (64 taps, blocks of 1024 inputs), decimation 1 and 2:
//      ns per output and multiply-adds per cycle;
//   2. the whole decimation cascade of the order layout, oversample rates 1
//      and 2, driven through NAROResample_process: ns per input sample;
//   3. the ten-tap interpolation: ns per output point;
//   4. end to end: 16 channels at 51200 Hz, process calls of 1024-sample
//      blocks in order mode (max_order 20, order_resolution 1) on a synthetic
//      run-up with tachometer edges (after an untimed quiet lead-in that
//      brings the session to its steady state): real-time factor and input
//      samples per second, and whether the records of the fast and the plain
//      run are the same bit for bit.
// Times are the processing time of the benchmark's thread (the time it waited
// for a core while other programs ran is left out), each the best of several
// repetitions. Cycles come from a clock measured here with a chain of
// dependent integer adds (one add per cycle); where that is not possible the
// multiply-adds are given per ns instead.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <time.h>

#include "naro_resample.h"
#include "resample/resample.h"
#include "sample/fir_stage.h"
#include "sample/simd_dispatch.h"

namespace {

using naro::kFirTaps;
bool g_quick = false;

// Speed-ups of the automatic choice over plain, for the closing summary.
struct goal_line {
    std::string what;
    double ratio;
    double goal;  // 0: none
};
std::vector<goal_line> g_summary;

void note_ratio(int path, const std::string &what, double ratio, double goal) {
    if (path == naro::simd_best_path()) g_summary.push_back({what, ratio, goal});
}

// Time spent running on a processor by this thread, in seconds: on a machine
// shared with other work, the time this thread waited for a core is left out.
double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double seconds_since(double t0) { return cpu_now() - t0; }

// Core clock in GHz from a chain of dependent adds, or 0 when unknown.
double measure_clock_ghz() {
#if defined(__x86_64__)
    double best = 0.0;
    for (int rep = 0; rep < 5; ++rep) {
        const long iterations = 4'000'000;  // x 16 adds
        std::uint64_t x = 0;
        const auto t0 = cpu_now();
        for (long i = 0; i < iterations; ++i) {
            asm volatile(
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                : "+r"(x));
        }
        const double ns = seconds_since(t0) * 1e9;
        best = std::max(best, iterations * 16.0 / ns);
    }
    return best;
#else
    return 0.0;
#endif
}

std::vector<int> paths_to_run() {
    std::vector<int> paths;
    for (int p = naro::kSimdPlain; p < naro::kSimdPathCount; ++p)
        if (naro::simd_path_supported(p)) paths.push_back(p);
    return paths;
}

// Best time per call, in ns, of fns[i] running on paths[i]. Calls are batched
// to about `batch_s` seconds; the repetitions take the paths in turn, so that
// a busy moment of the machine does not fall on one path only, and the best
// batch of each path counts.
std::vector<double> time_paths_ns(const std::vector<int> &paths, const std::vector<std::function<void()>> &fns) {
    const int reps = g_quick ? 3 : 9;
    const double batch_s = g_quick ? 0.01 : 0.04;
    std::vector<long> calls(paths.size(), 1);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        naro::simd_force_path(paths[i]);
        fns[i]();  // warm-up
        for (;;) {
            const double t0 = cpu_now();
            for (long c = 0; c < calls[i]; ++c) fns[i]();
            if (seconds_since(t0) >= batch_s / 4 || calls[i] > (1L << 30)) break;
            calls[i] *= 2;
        }
        calls[i] *= 4;
    }
    std::vector<double> best(paths.size(), 1e300);
    for (int r = 0; r < reps; ++r)
        for (std::size_t i = 0; i < paths.size(); ++i) {
            naro::simd_force_path(paths[i]);
            const double t0 = cpu_now();
            for (long c = 0; c < calls[i]; ++c) fns[i]();
            best[i] = std::min(best[i], seconds_since(t0) * 1e9 / calls[i]);
        }
    naro::simd_force_path(-1);
    return best;
}


std::vector<double> random_values(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(n);
    for (auto &v : x) v = u(rng);
    return x;
}

void print_rate(double macs_per_ns, double ghz) {
    if (ghz > 0)
        std::printf("%10.2f", macs_per_ns / ghz);
    else
        std::printf("%10.2f", macs_per_ns);
}

const char *rate_unit(double ghz) { return ghz > 0 ? "MAC/cycle" : "MAC/ns"; }

// 1. One filter stage.
void bench_stage(double ghz) {
    constexpr std::int32_t kBlock = 1024;
    std::printf("\n[1] one filter stage: 64 taps, blocks of %d inputs, history carried\n", kBlock);
    std::printf("    %-10s %-8s %12s %10s %9s\n", "decimation", "path", "ns/output", rate_unit(ghz), "speed-up");
    const std::vector<double> input = random_values(kBlock, 1);
    const std::vector<int> paths = paths_to_run();
    for (std::int32_t d : {1, 2}) {
        std::vector<std::vector<double>> history(paths.size()), out(paths.size());
        std::vector<naro::fir_stage> stage(paths.size());
        std::vector<std::function<void()>> fns;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            history[i].resize(kBlock + kFirTaps - 1);
            out[i].resize(kBlock / d);
            naro::fir_stage_init(&stage[i], kFirTaps, d, naro::decimation_filter_coefs, history[i].data(), kBlock);
            fns.push_back([&, i] { naro::fir_stage_run(&stage[i], input.data(), out[i].data(), kBlock); });
        }
        const std::vector<double> ns = time_paths_ns(paths, fns);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const double per_out = ns[i] / (kBlock / d), plain = ns[0] / (kBlock / d);
            std::printf("    %-10d %-8s %12.3f", d, naro::simd_path_name(paths[i]), per_out);
            print_rate(kFirTaps / per_out, ghz);
            std::printf(" %8.2fx\n", plain / per_out);
            note_ratio(paths[i], "filter stage, decimation " + std::to_string(d), plain / per_out, d == 1 ? 5.0 : 4.0);
        }
    }
    naro::simd_force_path(-1);
}

struct session_guard {
    std::int32_t handle = 0;
    session_guard() = default;
    session_guard(const session_guard &) = delete;
    session_guard &operator=(const session_guard &) = delete;
    ~session_guard() {
        if (handle) NAROResample_close(handle);
    }
};

std::int32_t open_order_session(std::int32_t channels, std::int32_t oversample, std::int32_t *record_length) {
    std::int32_t h = 0;
    std::int32_t rc = NAROResample_init(channels, 1, 51200.0, oversample, 1024, 1, -1, 0, 0, 0, 0, 1, 0.0, 0, &h);
    if (rc != 0) {
        std::printf("    NAROResample_init failed: %d\n", rc);
        return 0;
    }
    std::int32_t len = 0;
    rc = NAROResample_order_setup(h, 1.0, 20.0, &len);
    if (rc != 0) {
        std::printf("    NAROResample_order_setup failed: %d\n", rc);
        NAROResample_close(h);
        return 0;
    }
    if (record_length) *record_length = len;
    return h;
}

// 2. The cascade of the order layout, through the process call (data only:
// the machine stays idle and only the FIFO works).
void bench_cascade(double ghz) {
    constexpr std::int32_t kChannels = 4, kBlock = 1024, kBlocks = 32;
    std::printf("\n[2] decimation cascade, order layout (7 levels), %d channels, blocks of %d, through "
                "NAROResample_process\n",
                kChannels, kBlock);
    std::printf("    %-10s %-8s %12s %10s %9s\n", "oversample", "path", "ns/sample", rate_unit(ghz), "speed-up");
    const std::vector<double> data = random_values(static_cast<std::size_t>(kBlocks) * kChannels * kBlock, 2);
    const std::vector<int> paths = paths_to_run();
    for (std::int32_t oversample : {1, 2}) {
        // Multiply-adds per input sample: level 0 (64 with oversample 1, a
        // copy with 2), then 64 per output of each halving level.
        const double macs = (oversample == 1 ? 64.0 : 0.0) + 32 + 16 + 8 + 4 + 2 + 1;
        std::vector<session_guard> sessions(paths.size());
        std::vector<long> block_no(paths.size(), 0);
        std::vector<std::function<void()>> fns;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            sessions[i].handle = open_order_session(kChannels, oversample, nullptr);
            if (!sessions[i].handle) return;
            fns.push_back([&, i] {
                const long b = block_no[i]++;
                const double t = static_cast<double>(b) * kBlock / 51200.0;
                const double whole = std::floor(t);
                const double *blk = data.data() + static_cast<std::size_t>(b % kBlocks) * kChannels * kBlock;
                NAROResample_process(sessions[i].handle, 1, blk, whole, t - whole, nullptr, nullptr, nullptr, 0, 0,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr);
            });
        }
        const std::vector<double> ns = time_paths_ns(paths, fns);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const double per_sample = ns[i] / (kChannels * kBlock), plain = ns[0] / (kChannels * kBlock);
            std::printf("    %-10d %-8s %12.3f", oversample, naro::simd_path_name(paths[i]), per_sample);
            print_rate(macs / per_sample, ghz);
            std::printf(" %8.2fx\n", plain / per_sample);
            note_ratio(paths[i], "cascade, oversample rate " + std::to_string(oversample), plain / per_sample, 4.0);
        }
    }
}

// 3. Interpolation: a record's worth of points walking through one level.
void bench_interpolation() {
    constexpr std::int64_t kRing = 32768;
    constexpr std::int32_t kPoints = 1024;
    std::printf("\n[3] ten-tap interpolation: %d points per call, 1.37 samples apart, ring of %lld\n", kPoints,
                static_cast<long long>(kRing));
    std::printf("    %-8s %12s %9s\n", "path", "ns/point", "speed-up");
    const std::vector<double> ring = random_values(kRing, 3);
    std::vector<double> kernel(naro::kKernelSize + 1);
    naro::build_kernel_table(kernel.data(), naro::kKernelSize);
    std::vector<std::int64_t> index(kPoints);
    std::vector<double> frac(kPoints), out(kPoints);
    for (std::int32_t i = 0; i < kPoints; ++i) {
        const double pos = 70000.25 + 1.37 * i;  // beyond the ring length: the index is reduced
        const double whole = std::trunc(pos);
        index[i] = static_cast<std::int64_t>(whole) - 4;
        frac[i] = (1.0 - pos) + whole;
    }
    const std::vector<int> paths = paths_to_run();
    std::vector<std::function<void()>> fns(paths.size(), [&] {
        naro::interpolate_channel(ring.data(), kRing, out.data(), kPoints, index.data(), frac.data(), kernel.data());
    });
    const std::vector<double> ns = time_paths_ns(paths, fns);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const double per_point = ns[i] / kPoints, plain = ns[0] / kPoints;
        std::printf("    %-8s %12.3f %8.2fx\n", naro::simd_path_name(paths[i]), per_point, plain / per_point);
        note_ratio(paths[i], "interpolation", plain / per_point, 0.0);
    }
}

// 4. End to end on a synthetic run-up.
struct run_up {
    static constexpr std::int32_t kChannels = 16, kBlock = 1024;
    static constexpr double kRate = 51200.0;
    double seconds;
    std::int32_t blocks;
    std::vector<double> data;         // blocks x channels x block
    std::vector<double> edge_time;    // seconds after the start
    std::vector<std::size_t> edge_at; // first edge of each block's call (blocks + 1 entries)

    explicit run_up(double duration) {
        blocks = static_cast<std::int32_t>(duration * kRate / kBlock);
        seconds = blocks * kBlock / kRate;
        // Shaft speed rising linearly from 10 to 100 revolutions per second
        // (600 to 6000 RPM); one tachometer pulse per revolution.
        const double f0 = 10.0, f1 = 100.0, a = (f1 - f0) / seconds;
        auto angle = [&](double t) { return f0 * t + 0.5 * a * t * t; };  // revolutions
        for (long k = 1;; ++k) {
            const double t = (-f0 + std::sqrt(f0 * f0 + 2.0 * a * k)) / a;
            if (t >= seconds) break;
            edge_time.push_back(t);
        }
        edge_at.assign(blocks + 1, 0);
        std::size_t e = 0;
        for (std::int32_t b = 0; b <= blocks; ++b) {
            const double t_end = (static_cast<double>(b) * kBlock) / kRate;
            while (e < edge_time.size() && edge_time[e] < t_end) ++e;
            edge_at[b] = e;
        }
        data.resize(static_cast<std::size_t>(blocks) * kChannels * kBlock);
        std::mt19937_64 rng(4);
        std::normal_distribution<double> noise(0.0, 0.01);
        const double two_pi = 6.283185307179586;
        for (std::int32_t b = 0; b < blocks; ++b)
            for (std::int32_t i = 0; i < kBlock; ++i) {
                const double t = (static_cast<double>(b) * kBlock + i) / kRate;
                const double th = two_pi * angle(t);
                for (std::int32_t c = 0; c < kChannels; ++c) {
                    // Orders 1 and 2 on every channel, plus one order of its own.
                    const double v = std::sin(th) + 0.5 * std::sin(2.0 * th + c) +
                                     0.25 * std::sin((3 + c) * th) + noise(rng);
                    data[(static_cast<std::size_t>(b) * kChannels + c) * kBlock + i] = v;
                }
            }
    }
};

struct run_result {
    double seconds = 0;
    long records = 0;
    std::vector<double> values;  // every record's data, then times and speeds
    bool ok = true;
};

run_result run_end_to_end(const run_up &r, int path) {
    run_result res;
    std::int32_t record_length = 0;
    session_guard s;
    naro::simd_force_path(path);
    s.handle = open_order_session(run_up::kChannels, 1, &record_length);
    if (!s.handle) {
        res.ok = false;
        return res;
    }
    constexpr std::int32_t kMaxRecords = 16;
    const std::int32_t capacity = kMaxRecords * run_up::kChannels * record_length;
    std::vector<double> out(capacity), rec_s(kMaxRecords), rec_f(kMaxRecords), rec_rpm(kMaxRecords);
    std::vector<double> edge_s(r.edge_time.size()), edge_f(r.edge_time.size());
    const double start = 100.0;  // the run starts at 100 s
    for (std::size_t k = 0; k < r.edge_time.size(); ++k) {
        const double whole = std::floor(r.edge_time[k]);
        edge_s[k] = start + whole;
        edge_f[k] = r.edge_time[k] - whole;
    }
    res.values.reserve(static_cast<std::size_t>(r.seconds * 110) * run_up::kChannels * record_length);
    // A quiet lead-in of 64 blocks of zeros before the run-up, not timed: it
    // writes every page of the rings once, so that the timed part measures
    // the steady state and not the first touch of fresh memory.
    {
        const std::vector<double> zeros(static_cast<std::size_t>(run_up::kChannels) * run_up::kBlock, 0.0);
        constexpr std::int32_t kLeadIn = 64;
        for (std::int32_t b = -kLeadIn; b < 0; ++b) {
            const double t = (static_cast<double>(b) * run_up::kBlock) / run_up::kRate;
            const double whole = std::floor(t);
            NAROResample_process(s.handle, 1, zeros.data(), start + whole, t - whole, nullptr, nullptr, nullptr,
                                 kMaxRecords, capacity, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, out.data(), nullptr, nullptr, nullptr, nullptr);
        }
    }
    const auto t0 = cpu_now();
    for (std::int32_t b = 0; b < r.blocks; ++b) {
        const double t = (static_cast<double>(b) * run_up::kBlock) / run_up::kRate;
        const double whole = std::floor(t);
        const std::size_t e0 = r.edge_at[b], e1 = r.edge_at[b + 1];
        const std::int32_t count = static_cast<std::int32_t>(e1 - e0);
        const double *es = edge_s.data() + e0;
        const double *ef = edge_f.data() + e0;
        std::int32_t done = 0;
        NAROResample_process(s.handle, 1,
                             r.data.data() + static_cast<std::size_t>(b) * run_up::kChannels * run_up::kBlock,
                             start + whole, t - whole, &count, &es, &ef, kMaxRecords, capacity, nullptr, &done,
                             rec_s.data(), rec_f.data(), rec_rpm.data(), nullptr, nullptr, out.data(), nullptr,
                             nullptr, nullptr, nullptr);
        res.records += done;
        res.values.insert(res.values.end(), out.begin(),
                          out.begin() + static_cast<std::size_t>(done) * run_up::kChannels * record_length);
        res.values.insert(res.values.end(), rec_s.begin(), rec_s.begin() + done);
        res.values.insert(res.values.end(), rec_f.begin(), rec_f.begin() + done);
        res.values.insert(res.values.end(), rec_rpm.begin(), rec_rpm.begin() + done);
    }
    res.seconds = seconds_since(t0);
    naro::simd_force_path(-1);
    return res;
}

void bench_end_to_end() {
    const double duration = g_quick ? 4.0 : 10.0;
    const run_up r(duration);
    std::printf("\n[4] end to end: %d channels at 51200 Hz, blocks of %d, order mode (max_order 20, "
                "order_resolution 1),\n    run-up 600 -> 6000 RPM over %.2f s of signal, %zu tach edges "
                "(after an untimed lead-in of 64 quiet blocks)\n",
                run_up::kChannels, run_up::kBlock, r.seconds, r.edge_time.size());
    std::printf("    %-8s %10s %10s %16s %9s %9s\n", "path", "time (s)", "real-time", "input samples/s",
                "records", "speed-up");
    const int reps = g_quick ? 1 : 3;
    std::vector<run_result> best(naro::kSimdPathCount);
    std::vector<int> paths = paths_to_run();
    for (int rep = 0; rep < reps; ++rep)
        for (int path : paths) {
            run_result res = run_end_to_end(r, path);
            if (!res.ok) return;
            if (rep == 0 || res.seconds < best[path].seconds) best[path] = std::move(res);
        }
    const double plain_s = best[naro::kSimdPlain].seconds;
    const double samples = static_cast<double>(run_up::kChannels) * r.blocks * run_up::kBlock;
    bool identical = true;
    for (int path : paths) {
        const run_result &res = best[path];
        std::printf("    %-8s %10.4f %9.1fx %16.4g %9ld %8.2fx\n", naro::simd_path_name(path), res.seconds,
                    r.seconds / res.seconds, samples / res.seconds, res.records, plain_s / res.seconds);
        note_ratio(path, "end to end", plain_s / res.seconds, 3.0);
        const run_result &ref = best[naro::kSimdPlain];
        if (res.values.size() != ref.values.size() ||
            std::memcmp(res.values.data(), ref.values.data(), sizeof(double) * ref.values.size()) != 0)
            identical = false;
    }
    std::printf("    records of every path identical to the plain path, bit for bit: %s\n",
                identical ? "yes" : "NO");
    g_summary.push_back({std::string("records identical on every path: ") + (identical ? "yes" : "NO"), 0, 0});
    if (best[naro::kSimdPlain].records == 0) std::printf("    WARNING: the run produced no records\n");
}

}  // namespace

int main(int argc, char **argv) {
    int part = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            g_quick = true;
        } else if (std::strcmp(argv[i], "--part") == 0 && i + 1 < argc) {
            part = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--part 1|2|3|4]\n", argv[0]);
            return 2;
        }
    }
    const double ghz = measure_clock_ghz();
    std::printf("naro_bench: vector loops against the plain reference loops (\"plain\")\n");
    std::printf("automatic choice on this processor: %s\n", naro::simd_path_name(naro::simd_best_path()));
    if (ghz > 0)
        std::printf("core clock: %.2f GHz (measured: chain of dependent integer adds, one per cycle)\n", ghz);
    else
        std::printf("core clock: unknown here; multiply-adds are given per ns\n");
    std::printf("MAC = one multiply and one add of a filter sum; times: thread CPU time, best of several runs\n");
    if (part == 0 || part == 1) bench_stage(ghz);
    if (part == 0 || part == 2) bench_cascade(ghz);
    if (part == 0 || part == 3) bench_interpolation();
    if (part == 0 || part == 4) bench_end_to_end();
    std::printf("\nsummary: %s against plain\n", naro::simd_path_name(naro::simd_best_path()));
    for (const goal_line &g : g_summary) {
        if (g.ratio == 0)
            std::printf("    %s\n", g.what.c_str());
        else if (g.goal > 0)
            std::printf("    %-28s %6.2fx   goal %.0fx: %s\n", g.what.c_str(), g.ratio, g.goal,
                        g.ratio >= g.goal ? "reached" : "NOT reached");
        else
            std::printf("    %-28s %6.2fx\n", g.what.c_str(), g.ratio);
    }
    return 0;
}
