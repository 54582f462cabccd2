// The library's own end-to-end time on a recording, the yardstick of
// naro-track's speed: the settings naro-track uses for --tach-channel C
// --max-order M --order-resolution R --block-size B (every other channel
// tracked, the pulse channel last in the session, the crossing at the middle
// of its range with a tenth of it as hysteresis, up to 64 records a call).
// The recording is read and laid out block by block, channel after channel,
// before the clock starts; timed are the session's calls only.
//   track_driver RECORDING C M R B
// prints "library: wall S s cpu S s, N records of P points".
#include <naro_resample.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: track_driver RECORDING PULSE_CHANNEL MAX_ORDER ORDER_RESOLUTION BLOCK\n");
    return 2;
  }
  const int tach = std::atoi(argv[2]), block = std::atoi(argv[5]);
  const double max_order = std::atof(argv[3]), resolution = std::atof(argv[4]);
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  SNDFILE *sf = sf_open(argv[1], SFM_READ, &info);
  if (!sf || tach < 0 || tach >= info.channels || block < 1) {
    std::fprintf(stderr, "track_driver: cannot read '%s' with pulse channel %d\n", argv[1], tach);
    return 1;
  }
  sf_command(sf, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  const int fc = info.channels;
  std::vector<double> frames(static_cast<size_t>(info.frames) * fc);
  const sf_count_t got = sf_readf_double(sf, frames.data(), info.frames);
  sf_close(sf);
  const long blocks = static_cast<long>(got / block);
  double lo = INFINITY, hi = -INFINITY;
  for (sf_count_t i = 0; i < got; ++i) {
    lo = std::fmin(lo, frames[i * fc + tach]);
    hi = std::fmax(hi, frames[i * fc + tach]);
  }
  std::vector<int> order;
  for (int c = 0; c < fc; ++c)
    if (c != tach) order.push_back(c);
  order.push_back(tach);
  std::vector<double> laid(static_cast<size_t>(blocks) * fc * block);
  for (long b = 0; b < blocks; ++b)
    for (int k = 0; k < fc; ++k)
      for (int i = 0; i < block; ++i)
        laid[(static_cast<size_t>(b) * fc + k) * block + i] = frames[(static_cast<size_t>(b) * block + i) * fc + order[k]];
  frames = std::vector<double>();
  const double rate = info.samplerate;

  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  int32_t h = 0, length = 0;
  if (NAROResample_init(fc, 0, rate, 1, block, 1, -1, fc - 1, 0, 0, 1, 0, 0.0, 0u, &h) != 0 ||
      NAROResample_order_setup(h, resolution, max_order, &length) != 0 ||
      NAROResample_analog_trigger_setup(h, lo + (hi - lo) / 2, (hi - lo) / 10, NARO_SLOPE_RISING) != 0) {
    std::fprintf(stderr, "track_driver: the library refuses these settings\n");
    return 1;
  }
  constexpr int kMaxRecords = 64;
  std::vector<double> out(static_cast<size_t>(kMaxRecords) * fc * length), sec(kMaxRecords), frac(kMaxRecords),
      rpm(kMaxRecords);
  long records = 0;
  for (long b = 0; b < blocks; ++b) {
    const double t = static_cast<double>(b) * block / rate, whole = std::floor(t);
    int32_t done = kMaxRecords;
    for (int call = 0; done == kMaxRecords; ++call) {
      NAROResample_process(h, call == 0 ? 1 : 0, call == 0 ? laid.data() + static_cast<size_t>(b) * fc * block : nullptr,
                           whole, t - whole, nullptr, nullptr, nullptr, kMaxRecords, static_cast<int32_t>(out.size()),
                           nullptr, &done, sec.data(), frac.data(), rpm.data(), nullptr, nullptr, out.data(), nullptr,
                           nullptr, nullptr, nullptr);
      records += done;
    }
  }
  NAROResample_close(h);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::printf("library: wall %.3f s cpu %.3f s, %ld records of %d points\n", wall, cpu_seconds() - cpu0, records,
              length);
  return 0;
}
