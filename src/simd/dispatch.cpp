// The processor's features, the switches that force a vector path and the
// timing that picks one, shared by the filter stage and the interpolation.
// Nothing runs at load time: the features are asked for on the first call
// that needs them, once for all threads.
#include "simd/dispatch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <time.h>

#if defined(NARO_SIMD_X86)
#include <cpuid.h>
#endif

namespace naro {

namespace {

#if defined(NARO_SIMD_X86)
// The processor's features, asked directly with CPUID (the compiler's
// feature built-ins would add a constructor that runs when the library is
// loaded). A feature counts only when the operating system also saves the
// registers it uses (XCR0).
struct x86_features {
    bool avx2 = false;
    bool avx512f = false;
};

x86_features detect_features() noexcept {
    x86_features f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const bool osxsave = (c & (1u << 27)) != 0, avx = (c & (1u << 28)) != 0;
    if (!osxsave || !avx || __get_cpuid_max(0, nullptr) < 7) return f;
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    const bool ymm_saved = (xcr0_lo & 0x6u) == 0x6u;     // SSE and AVX state
    const bool zmm_saved = (xcr0_lo & 0xE6u) == 0xE6u;   // and opmask, ZMM0-15, ZMM16-31
    __cpuid_count(7, 0, a, b, c, d);
    f.avx2 = ymm_saved && (b & (1u << 5)) != 0;
    f.avx512f = zmm_saved && (b & (1u << 16)) != 0;
    return f;
}

// Asked once, by whichever thread comes first; the others wait for it.
const x86_features &cpu_features() noexcept {
    static const x86_features features = detect_features();
    return features;
}
#endif

// The path forced by simd_force_path (tests and benchmarks), -1 for none.
std::atomic<int> g_forced_path{-1};

double now_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return 1e9 * static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec);
}

}  // namespace

bool simd_path_supported(int path) noexcept {
    switch (path) {
    case kSimdPlain: return true;
#if defined(NARO_SIMD_X86)
    case kSimdSse2: return true;
    case kSimdAvx2: return cpu_features().avx2;
    case kSimdAvx512:
    case kSimdAvx512Reuse: return cpu_features().avx512f;
#endif
    default: return false;
    }
}

int simd_widest_path() noexcept {
    for (int path = kSimdAvx512; path > kSimdPlain; --path)
        if (simd_path_supported(path)) return path;
    return kSimdPlain;
}

int simd_force_path(int path) noexcept {
    if (path != -1 && !simd_path_supported(path)) return -1;
    g_forced_path.store(path, std::memory_order_relaxed);
    fir_dispatch_reset();
    interpolate_dispatch_reset();
    return 0;
}

int simd_forced_path() noexcept { return g_forced_path.load(std::memory_order_relaxed); }

int simd_environment_path() noexcept {
    const char *name = std::getenv("NARO_SIMD_PATH");
    if (!name) return -1;
    const int path = simd_path_from_name(name);
    return path >= 0 && simd_path_supported(path) ? path : -1;
}

int simd_fastest_path(const int *paths, int count, void (*run)(int path, void *context), void *context) noexcept {
    constexpr int kMaxPaths = kSimdPathCount, kRounds = 5;
    double best[kMaxPaths];
    if (count > kMaxPaths) count = kMaxPaths;
    for (int i = 0; i < count; ++i) {
        run(paths[i], context);  // warm-up: code, data and weights in cache
        best[i] = 1e300;
    }
    // Rounds interleave the paths, and each keeps its shortest time: a round
    // another program interrupts moves one figure, and only upwards.
    for (int r = 0; r < kRounds; ++r)
        for (int i = 0; i < count; ++i) {
            const double t0 = now_ns();
            run(paths[i], context);
            const double t = now_ns() - t0;
            if (t < best[i]) best[i] = t;
        }
    int pick = 0;
    for (int i = 1; i < count; ++i)
        if (best[i] < best[pick]) pick = i;
    return count > 0 ? paths[pick] : kSimdPlain;
}

const char *simd_path_name(int path) noexcept {
    switch (path) {
    case kSimdPlain: return "plain";
    case kSimdSse2: return "sse2";
    case kSimdAvx2: return "avx2";
    case kSimdAvx512: return "avx512";
    case kSimdAvx512Reuse: return "avx512-reuse";
    default: return "?";
    }
}

int simd_path_from_name(const char *name) noexcept {
    if (!name) return -1;
    for (int path = kSimdPlain; path < kSimdPathCount; ++path)
        if (std::strcmp(name, simd_path_name(path)) == 0) return path;
    return -1;
}

}  // namespace naro
