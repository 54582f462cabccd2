// Speed and memory of libnaroorder on a synthetic run-up (bench/order_bench.py
// runs it, one process per case, beside a SciPy solve of the same equations).
//   naro_order_bench batch|stream SAMPLES ORDERS JOINT
// Orders 1, 2, 3.5 (the first ORDERS of them) of a 600-to-6000 RPM run-up at
// 4096 Hz, p = 2, bandwidth 5 Hz. Prints one JSON line: the seconds spent in
// the library's calls (wall clock, and the CPU time of the whole process,
// every thread a BLAS may start included: on a loaded machine the wall clock
// also counts the time others had the cores), the peak resident memory of
// the process, and the
// envelope's amplitude error against the truth from one settling after the
// start to one before the end.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "naro_order.h"

namespace {

constexpr double kFs = 4096.0, kTwoPi = 6.283185307179586;
const double kOrders[3] = {1.0, 2.0, 3.5};
const double kAmp[3] = {1.0, 0.5, 0.3};
const double kPhase[3] = {0.4, -1.0, 2.0};

struct RunUp {
    int64_t n;
    double seconds() const { return static_cast<double>(n) / kFs; }
    double rpm(int64_t i) const { return 600.0 + 5400.0 * static_cast<double>(i) / static_cast<double>(n); }
    double revs(int64_t i) const {
        const double t = static_cast<double>(i) / kFs;
        return (600.0 * t + 0.5 * 5400.0 * t * t / seconds()) / 60.0;
    }
    double x(int64_t i, int K) const {
        double v = 0.0;
        const double r = revs(i);
        for (int k = 0; k < K; ++k) {
            double turns = kOrders[k] * r;
            turns -= std::floor(turns);
            v += kAmp[k] * std::cos(kTwoPi * turns + kPhase[k]);
        }
        return v;
    }
};

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds of the process, all threads: user and system together, and
// the system's part alone (mostly the kernel providing fresh pages).
double cpu_now(double *sys = nullptr) {
    struct rusage r;
    getrusage(RUSAGE_SELF, &r);
    const double st = static_cast<double>(r.ru_stime.tv_sec) + 1e-6 * static_cast<double>(r.ru_stime.tv_usec);
    if (sys) *sys = st;
    return static_cast<double>(r.ru_utime.tv_sec) + 1e-6 * static_cast<double>(r.ru_utime.tv_usec) + st;
}

// Adds the wall clock, CPU and system seconds of f() to the totals.
template <class F>
void timed(F &&f, double &wall, double &cpu, double &sys) {
    double s0 = 0.0, s1 = 0.0;
    const double t0 = now(), c0 = cpu_now(&s0);
    f();
    wall += now() - t0;
    cpu += cpu_now(&s1) - c0;
    sys += s1 - s0;
}

// A fixed number of samples (about 200000 per order, spread over the record)
// is judged, so that the bench's own memory stays flat in the length too.
int64_t stride(int64_t n) { return std::max<int64_t>(7, n / 200000); }

struct Errors {
    std::vector<double> rel;
    void add(const double *env, int K) {
        for (int k = 0; k < K; ++k) rel.push_back(std::fabs(std::hypot(env[2 * k], env[2 * k + 1]) - kAmp[k]) / kAmp[k]);
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: naro_order_bench batch|stream SAMPLES ORDERS JOINT\n");
        return 2;
    }
    const bool stream = std::strcmp(argv[1], "stream") == 0;
    const RunUp ru{std::atoll(argv[2])};
    const int K = std::atoi(argv[3]);
    NAROOrder_settings s;
    NAROOrder_default_settings(&s);
    s.sample_rate = kFs;
    s.pulses_per_rev[0] = 0;
    s.num_orders[0] = K;
    for (int k = 0; k < K; ++k) s.orders[k] = kOrders[k];
    s.bandwidth = 5.0;
    s.filter_order = 2;
    s.joint = std::atoi(argv[4]);
    int64_t settling = 0, segment = 0, overlap = 0;
    NAROOrder_filter_info(&s, nullptr, &settling, &overlap, &segment, nullptr);
    Errors err;
    double spent = 0.0, cpu = 0.0, sys = 0.0;
    int32_t rc = 0;
    const int64_t n = ru.n;
    if (!stream) {
        std::vector<double> x(static_cast<size_t>(n)), rpm(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            x[static_cast<size_t>(i)] = ru.x(i, K);
            rpm[static_cast<size_t>(i)] = ru.rpm(i);
        }
        std::vector<double> env(static_cast<size_t>(2 * n * K));
        NAROOrder_shafts sh{};
        sh.rpm[0] = rpm.data();
        timed([&] { rc = NAROOrder_extract(&s, x.data(), 1, n, &sh, env.data(), nullptr); }, spent, cpu, sys);
        for (int64_t i = settling; i < n - settling; i += stride(n)) err.add(env.data() + 2 * i * K, K);
    } else {
        NAROOrder_stream *st = nullptr;
        rc = NAROOrder_stream_open(&s, 1, &st);
        std::vector<double> x(static_cast<size_t>(segment)), rpm(static_cast<size_t>(segment));
        std::vector<double> env(static_cast<size_t>(2 * segment * K));
        int64_t got = 0;
        auto drain = [&]() {
            for (;;) {
                int64_t count = 0, first = 0;
                int32_t r = 0;
                timed([&] { r = NAROOrder_stream_pull(st, segment, &count, &first, env.data(), nullptr); }, spent, cpu,
                      sys);
                if (r < 0) rc = r;
                if (count == 0) return;
                for (int64_t j = 0; j < count; ++j) {
                    const int64_t i = first + j;
                    if (i % stride(n) == 0 && i >= settling && i < n - settling) err.add(env.data() + 2 * j * K, K);
                }
                got += count;
            }
        };
        for (int64_t at = 0; at < n && rc >= 0; at += segment) {
            const int64_t count = std::min(segment, n - at);
            for (int64_t j = 0; j < count; ++j) {
                x[static_cast<size_t>(j)] = ru.x(at + j, K);
                rpm[static_cast<size_t>(j)] = ru.rpm(at + j);
            }
            NAROOrder_shafts sh{};
            sh.rpm[0] = rpm.data();
            int32_t r = 0;
            timed([&] { r = NAROOrder_stream_push(st, x.data(), count, &sh); }, spent, cpu, sys);
            if (r < 0) rc = r;
            drain();
        }
        int32_t r = 0;
        timed([&] { r = NAROOrder_stream_finish(st); }, spent, cpu, sys);
        if (r < 0) rc = r;
        drain();
        NAROOrder_stream_close(st);
        if (got != n && rc >= 0) rc = -1;
    }
    std::sort(err.rel.begin(), err.rel.end());
    struct rusage ru_self;
    getrusage(RUSAGE_SELF, &ru_self);
    const double med = err.rel.empty() ? NAN : err.rel[err.rel.size() / 2];
    const double worst = err.rel.empty() ? NAN : err.rel.back();
    std::printf("{\"engine\": \"naroorder %s\", \"samples\": %lld, \"orders\": %d, \"joint\": %d, \"status\": %d, "
                "\"seconds\": %.6f, \"cpu_seconds\": %.6f, \"sys_seconds\": %.6f, \"peak_rss_mb\": %.1f, \"amp_err_median\": %.3e, \"amp_err_max\": %.3e, "
                "\"segment\": %lld, \"overlap\": %lld}\n",
                stream ? "stream" : "batch", static_cast<long long>(n), K, s.joint, rc, spent, cpu, sys,
                static_cast<double>(ru_self.ru_maxrss) / 1024.0, med, worst, static_cast<long long>(segment),
                static_cast<long long>(overlap));
    return rc < 0 ? 1 : 0;
}
