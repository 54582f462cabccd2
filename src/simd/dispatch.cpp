// The processor's features, the vector path in use and the switch that forces
// one, shared by the filter stage and the interpolation. Nothing runs at load
// time: the features are asked for on the first call that needs them, once
// for all threads.
#include "simd/dispatch.h"

#include <atomic>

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

// Sessions may process on several threads at once: the choice is an atomic
// value, and threads that make it at the same time make the same one.
std::atomic<int> g_forced_path{-1};  // -1: automatic choice
std::atomic<int> g_active_path{-1};  // -1: not chosen yet

}  // namespace

bool simd_path_supported(int path) noexcept {
    switch (path) {
    case kSimdPlain: return true;
#if defined(NARO_SIMD_X86)
    case kSimdSse2: return true;
    case kSimdAvx2: return cpu_features().avx2;
    case kSimdAvx512: return cpu_features().avx512f;
#endif
    default: return false;
    }
}

int simd_best_path() noexcept {
    for (int path = kSimdPathCount - 1; path > kSimdPlain; --path)
        if (simd_path_supported(path)) return path;
    return kSimdPlain;
}

int simd_active_path() noexcept {
    int path = g_active_path.load(std::memory_order_relaxed);
    if (path < 0) {
        const int forced = g_forced_path.load(std::memory_order_relaxed);
        path = forced >= 0 ? forced : simd_best_path();
        g_active_path.store(path, std::memory_order_relaxed);
    }
    return path;
}

int simd_force_path(int path) noexcept {
    if (path != -1 && !simd_path_supported(path)) return -1;
    g_forced_path.store(path, std::memory_order_relaxed);
    g_active_path.store(-1, std::memory_order_relaxed);
    fir_dispatch_reset();
    interpolate_dispatch_reset();
    return 0;
}

const char *simd_path_name(int path) noexcept {
    switch (path) {
    case kSimdPlain: return "plain";
    case kSimdSse2: return "sse2";
    case kSimdAvx2: return "avx2";
    case kSimdAvx512: return "avx512";
    default: return "?";
    }
}

}  // namespace naro
