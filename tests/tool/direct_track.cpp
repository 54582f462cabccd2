// Tracks a recording by calling the library directly, for comparison with
// naro-track: the whole recording is loaded at once, the session takes every
// channel of the file, and each process call gets one block with the pulses
// that fall before its end. Writes PREFIX.f64 (records x channels x points,
// the channels of track=) and PREFIX.txt (trigger seconds, fraction, RPM).
//
//   direct_track in=FILE [raw_rate=R raw_channels=N]
//                (tach=C level=L|auto hyst=H|auto slope=S | pulses=FILE)
//                ppr=N track=a,b,.. res=R maxorder=M block=N oversample=K
//                arm=0|1|2 armstart= armstep= armstop= armmode= armcount=
//                trig=0|1 trigcount=N out=PREFIX
//   direct_track write=FILE.(flac|aiff) raw=FILE rate=R channels=N
//                (converts raw float64 to 24-bit FLAC or 16-bit AIFF)
#include <naro_resample.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Holds each key=value argument by key; a key given twice keeps the last value.
std::map<std::string, std::string> args;

// Returns the argument's value, else the default; with neither it prints the missing key and exits
// with status 2.
std::string arg(const std::string &k, const char *def = nullptr) {
  auto it = args.find(k);
  if (it != args.end()) return it->second;
  if (def) return def;
  std::fprintf(stderr, "direct_track: missing %s=\n", k.c_str());
  std::exit(2);
}
// Parses with strtod or atoi, so text that is not a number reads as 0 rather than failing.
double num(const std::string &k, const char *def = nullptr) { return std::strtod(arg(k, def).c_str(), nullptr); }
int inum(const std::string &k, const char *def = nullptr) { return std::atoi(arg(k, def).c_str()); }

[[noreturn]] void fail(const std::string &m) {
  std::fprintf(stderr, "direct_track: %s\n", m.c_str());
  std::exit(1);
}

// Reads the whole file as native doubles, 4096 at a time; fread counts only whole items, so
// trailing bytes short of a full double are dropped, and an empty file gives an empty vector.
std::vector<double> read_raw(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) fail("cannot open " + path);
  std::vector<double> v;
  double buf[4096];
  size_t n;
  while ((n = std::fread(buf, sizeof(double), 4096, f)) > 0) v.insert(v.end(), buf, buf + n);
  std::fclose(f);
  return v;
}

int convert() {
  std::vector<double> v = read_raw(arg("raw"));
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  info.samplerate = inum("rate");
  info.channels = inum("channels");
  std::string out = arg("write");
  // FLAC only when the name is longer than ".flac" and ends with it; every other name gets 16-bit
  // AIFF.
  bool flac = out.size() > 5 && out.compare(out.size() - 5, 5, ".flac") == 0;
  info.format = flac ? (SF_FORMAT_FLAC | SF_FORMAT_PCM_24) : (SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
  SNDFILE *sf = sf_open(out.c_str(), SFM_WRITE, &info);
  if (!sf) fail(std::string("cannot write: ") + sf_strerror(nullptr));
  // Integer division drops leftover samples: 10 values with channels=3 write 3 frames and leave
  // the last value out.
  sf_count_t frames = static_cast<sf_count_t>(v.size() / info.channels);
  if (sf_writef_double(sf, v.data(), frames) != frames) fail("short write");
  sf_close(sf);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *eq = std::strchr(argv[i], '=');
    if (!eq) fail(std::string("bad argument ") + argv[i]);
    // The key is the text before the first '=', and the value is all the rest, so a value may
    // itself contain '='.
    args[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
  }
  // A write= argument switches to conversion alone; tracking arguments are then ignored.
  if (args.count("write")) return convert();

  // The whole recording, frame after frame.
  std::vector<double> frames;
  int fc;
  double rate;
  if (args.count("raw_rate")) {
    rate = num("raw_rate");
    fc = inum("raw_channels");
    frames = read_raw(arg("in"));
  } else {
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    SNDFILE *sf = sf_open(arg("in").c_str(), SFM_READ, &info);
    if (!sf) fail("cannot open " + arg("in"));
    fc = info.channels;
    rate = info.samplerate;
    // libsndfile fills the vector interleaved, with frame after frame and each frame holding all
    // fc channels.
    frames.resize(static_cast<size_t>(info.frames) * fc);
    if (sf_readf_double(sf, frames.data(), info.frames) != info.frames) fail("short read");
    sf_close(sf);
  }
  const int64_t nframes = static_cast<int64_t>(frames.size() / fc);

  std::vector<int> track;
  {
    std::stringstream ss(arg("track"));
    std::string item;
    while (std::getline(ss, item, ',')) track.push_back(std::atoi(item.c_str()));
  }
  const bool analog = args.count("tach") > 0;
  const int tach = analog ? inum("tach") : 0;
  double level = 0, hyst = 0;
  if (analog) {
    // The auto settings come from the tach channel's range over the whole recording: lo=-1, hi=5
    // give level 2 and hyst 0.6.
    double lo = INFINITY, hi = -INFINITY;
    for (int64_t i = 0; i < nframes; ++i) {
      lo = std::fmin(lo, frames[i * fc + tach]);
      hi = std::fmax(hi, frames[i * fc + tach]);
    }
    level = arg("level") == "auto" ? lo + (hi - lo) / 2 : num("level");
    hyst = arg("hyst") == "auto" ? (hi - lo) / 10 : num("hyst");
  }
  std::vector<double> pulses;
  if (!analog) {
    FILE *f = std::fopen(arg("pulses").c_str(), "r");
    if (!f) fail("cannot open pulses");
    char line[256];
    // Each line not starting with '#' is one pulse time in seconds.
    while (std::fgets(line, sizeof line, f))
      if (line[0] != '#') pulses.push_back(std::strtod(line, nullptr));
    std::fclose(f);
  }

  const int block = inum("block");
  int32_t h = 0;
  // The session is set up differently for an analog tach channel and for a pulse list; debug and
  // armcount default to 0.
  int32_t rc = NAROResample_init(fc, analog ? 0 : 1, rate, inum("oversample"), block, inum("ppr"), analog ? -1 : 0,
                                 tach, inum("arm"), inum("armcount", "0"), inum("trig"), inum("trigcount"), 0.0,
                                 static_cast<uint32_t>(inum("debug", "0")), &h);
  if (rc) fail("init " + std::to_string(rc));
  int32_t len = 0;
  if ((rc = NAROResample_order_setup(h, num("res"), num("maxorder"), &len))) fail("order setup " + std::to_string(rc));
  if (inum("arm") != 0 &&
      (rc = NAROResample_arm_setup(h, num("armstart"), num("armstep"), num("armstop"), inum("armmode", "0"))))
    fail("arm setup " + std::to_string(rc));
  if (analog && (rc = NAROResample_analog_trigger_setup(h, level, hyst, inum("slope", "0"))))
    fail("analog setup " + std::to_string(rc));

  const int max_records = 1000;
  // Room for max_records records per call, each holding fc channels of len points.
  std::vector<double> out(static_cast<size_t>(max_records) * fc * len);
  std::vector<double> rs(max_records), rf(max_records), rr(max_records);
  std::vector<double> block_data(static_cast<size_t>(block) * fc);
  FILE *fd = std::fopen((arg("out") + ".f64").c_str(), "wb");
  FILE *ft = std::fopen((arg("out") + ".txt").c_str(), "w");
  size_t next_pulse = 0;
  // Only whole blocks are processed: with 2500 frames and block=1024, two blocks run and the last
  // 452 frames are never used.
  for (int64_t b = 0; (b + 1) * block <= nframes; ++b) {
    for (int c = 0; c < fc; ++c)
      for (int i = 0; i < block; ++i) block_data[c * block + i] = frames[(b * block + i) * fc + c];
    const double t0 = static_cast<double>(b * block) / rate;
    const double t1 = static_cast<double>((b + 1) * block) / rate;
    std::vector<double> es, ef;
    // next_pulse carries over between blocks, so each pulse is passed once, in the first block
    // whose end lies after it.
    while (next_pulse < pulses.size() && pulses[next_pulse] < t1) {
      // Each time is split into whole seconds and fraction: 12.75 gives 12 and 0.75.
      es.push_back(std::floor(pulses[next_pulse]));
      ef.push_back(pulses[next_pulse] - std::floor(pulses[next_pulse]));
      ++next_pulse;
    }
    int32_t count = static_cast<int32_t>(es.size());
    const double *esp[1] = {es.data()}, *efp[1] = {ef.data()};
    int32_t done = max_records;
    // A call that fills all max_records slots may have more to give, so later calls pass no new
    // data and no pulse count and only collect records, until a call returns fewer.
    for (int call = 0; done == max_records; ++call) {
      int32_t state = 0;
      double rpm_now = 0.0;
      // The block's start time goes in split the same way as the pulse times.
      int32_t ret = NAROResample_process(h, call == 0 ? 1 : 0, call == 0 ? block_data.data() : nullptr, std::floor(t0),
                           t0 - std::floor(t0), analog || call ? nullptr : &count, esp, efp, max_records,
                           static_cast<int32_t>(out.size()), nullptr, &done, rs.data(), rf.data(), rr.data(), nullptr,
                           nullptr, out.data(), &rpm_now, nullptr, nullptr, &state);
      if (inum("verbose", "0"))
        std::fprintf(stderr, "block %lld t %.4f: returned %d, state %d, rpm %.1f, records %d\n",
                     static_cast<long long>(b), t0, ret, state, rpm_now, done);
      for (int r = 0; r < done; ++r) {
        // Record r's channel c starts at (r*fc+c)*len; only the track= channels are written, in
        // the order given.
        for (int c : track) std::fwrite(&out[(static_cast<size_t>(r) * fc + c) * len], sizeof(double), len, fd);
        std::fprintf(ft, "%.17g %.17g %.17g\n", rs[r], rf[r], rr[r]);
      }
    }
  }
  std::fclose(fd);
  std::fclose(ft);
  NAROResample_close(h);
  // Prints the points per record so a reader can reshape PREFIX.f64 as records x channels x
  // points.
  std::printf("%d\n", len);
  return 0;
}
