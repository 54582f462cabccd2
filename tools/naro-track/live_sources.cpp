/*
 * Supplies a live run's samples from three inputs: raw interleaved frames read from a file
 * descriptor, a sound file that libsndfile reopens as it grows, and the built-in demo synthesised
 * against the clock. Each source's read() blocks until it has at least one whole frame or the
 * stream ends. While it blocks it calls waiting() about every 100 ms and checks the flag that the
 * SIGINT/SIGTERM handler sets. On an end it stores the reason in end_reason_ and returns 0 from
 * then on.
 */
#include "live_sources.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "run_up.h"
#include "text.h"

namespace track {

namespace {

using Clock = std::chrono::steady_clock;

// Written only by the signal handler and read by every wait loop below; volatile sig_atomic_t is
// the type a handler may set and the main thread then see.
volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_stop_signal = 0;
// Does nothing but set the two flags, since a handler may not safely take locks or allocate; each
// source notices the stop at its next check, within about 0.1 s.
extern "C" void on_live_signal(int sig) {
  g_stop = 1;
  g_stop_signal = sig;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sleeps up to `seconds`, waking early when a stop is requested.
void nap(double seconds) {
  // The sleep is capped at 0.1 s so that a stop is seen soon; callers loop until their own
  // deadline or condition is met.
  if (seconds <= 0.0 || g_stop) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 0.1)));
}

// Only SIGINT and SIGTERM are installed, so any other recorded value is reported as SIGINT.
std::string stop_reason() { return g_stop_signal == SIGTERM ? "SIGTERM" : "SIGINT"; }

class RawStream : public LiveSource {
public:
  RawStream(const Options &o, int fd)
      : fd_(fd), encoding_(o.raw_encoding), sample_bytes_(raw_sample_bytes(o.raw_encoding)),
        frame_bytes_(static_cast<size_t>(sample_bytes_) * o.channels), idle_(o.idle_timeout) {
    channels_ = o.channels;
    rate_ = o.rate;
    format_ = "raw " + encoding_ + " stream";
    // The buffer is at least 64 KiB and at least four frames, so a refill always has room after
    // compaction. For example, 8 channels of f64le make a 64-byte frame, and 4 × 64 is well under
    // 65536.
    buf_.resize(std::max<size_t>(size_t{1} << 16, 4 * frame_bytes_));
    last_data_ = Clock::now();
  }
  int64_t read(double *out, int64_t count) override {
    for (;;) {
      // Only whole frames are decoded; a partial frame's bytes stay in the buffer until the rest
      // arrives.
      const int64_t have = static_cast<int64_t>((fill_ - pos_) / frame_bytes_);
      if (have > 0) {
        const int64_t n = std::min(have, count);
        decode_raw(encoding_, buf_.data() + pos_, n * channels_, out);
        pos_ += static_cast<size_t>(n) * frame_bytes_;
        return n;
      }
      if (!end_reason_.empty()) return 0;
      if (!more()) {
        // The stream ended partway through a frame. Those bytes can never be decoded, so they are
        // counted in the reason rather than dropped silently.
        if (fill_ > pos_)
          end_reason_ += " (" + count_of(static_cast<long long>(fill_ - pos_), "byte") +
                         " of a frame left over, not tracked)";
        return 0;
      }
    }
  }

private:
  // Reads what the stream has; false at its end.
  bool more() {
    // read() only calls more() with less than one frame buffered, so moving that tail to the front
    // leaves at least three frames of free space.
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, fill_ - pos_);
      fill_ -= pos_;
      pos_ = 0;
    }
    for (;;) {
      if (g_stop) {
        end_reason_ = stop_reason();
        return false;
      }
      // An idle_ of 0 or below turns the timeout off for a pipe, and the source then waits until
      // the writer closes the stream or a signal arrives.
      if (idle_ > 0.0 && seconds_since(last_data_) >= idle_) {
        end_reason_ = "no new samples for " + exact_number(idle_) + " s";
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms poll bounds how long a stop, the idle deadline or a waiting() call can be
      // delayed. A poll interrupted by a signal (EINTR) falls through to the r <= 0 branch like a
      // timeout.
      const int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) throw ToolError(std::string("reading the stream failed: ") + std::strerror(errno));
      if (r <= 0) {
        waiting();
        continue;
      }
      const ssize_t n = ::read(fd_, buf_.data() + fill_, buf_.size() - fill_);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) throw ToolError(std::string("reading the stream failed: ") + std::strerror(errno));
      if (n == 0) {
        end_reason_ = "the end of the stream";
        return false;
      }
      fill_ += static_cast<size_t>(n);
      last_data_ = Clock::now();
      // The source returns only once a whole frame is buffered; a short read goes back to polling
      // for the rest.
      if (fill_ >= frame_bytes_) return true;
    }
  }

  int fd_;
  std::string encoding_;
  int sample_bytes_;
  size_t frame_bytes_;
  double idle_;
  std::vector<unsigned char> buf_;
  size_t pos_ = 0, fill_ = 0;
  Clock::time_point last_data_;
};

// libsndfile reads what the file held when it was opened: at the end of that
// the file is opened again, and read on from the same frame, once it holds
// more.
class Followed : public LiveSource {
public:
  // A negative timeout means 5 s here, because a followed file has no end-of-stream signal. With
  // 0, the constructor throws on the first failed open.
  explicit Followed(const Options &o) : path_(o.follow), idle_(o.idle_timeout >= 0.0 ? o.idle_timeout : 5.0) {
    const auto start = Clock::now();
    std::string why;
    // open_at(0) fails until the file exists, parses and holds at least one frame, so a recording
    // that the writer has only just created is waited for.
    while (!open_at(0, why)) {
      if (g_stop || seconds_since(start) >= idle_)
        throw ToolError("cannot read '" + path_ + "' as a recording" + (why.empty() ? "" : ": " + why) +
                        (g_stop ? "" : " (waited " + exact_number(idle_) + " s, --idle-timeout)"));
      nap(0.1);
    }
    channels_ = info_.channels;
    rate_ = info_.samplerate;
    SF_FORMAT_INFO fi;
    fi.format = info_.format & SF_FORMAT_TYPEMASK;
    // The container's name comes from libsndfile's format table when it knows it; otherwise a
    // generic label is used.
    format_ = sf_command(sf_, SFC_GET_FORMAT_INFO, &fi, sizeof fi) == 0 && fi.name ? fi.name : "audio file";
    format_ += ", followed";
    last_data_ = Clock::now();
  }
  ~Followed() override {
    if (sf_) sf_close(sf_);
  }
  int64_t read(double *out, int64_t count) override {
    for (;;) {
      if (!end_reason_.empty()) return 0;
      const sf_count_t n = sf_readf_double(sf_, out, count);
      if (n < 0) throw ToolError(std::string("reading '") + path_ + "' failed: " + sf_strerror(sf_));
      if (n > 0) {
        done_ += n;
        last_data_ = Clock::now();
        return n;
      }
      // At the end of what the file held: wait for more.
      for (;;) {
        if (g_stop) {
          end_reason_ = stop_reason();
          return 0;
        }
        if (seconds_since(last_data_) >= idle_) {
          end_reason_ = "'" + path_ + "' stopped growing (no new samples for " + exact_number(idle_) + " s)";
          return 0;
        }
        nap(0.1);
        waiting();
        std::string why;
        // The file is reopened at the count of frames already delivered (done_), so reading
        // resumes exactly where the old handle stopped.
        if (open_at(done_, why)) break;
      }
    }
  }

private:
  // Opens the file and moves to frame `at`; false while it holds no more.
  bool open_at(int64_t at, std::string &why) {
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    SNDFILE *sf = sf_open(path_.c_str(), SFM_READ, &info);
    if (!sf) {
      why = sf_strerror(nullptr);
      return false;
    }
    // The reopened file is kept only if it has frames beyond `at` and, after the first open, the
    // same channel count and rate; otherwise the old handle stays in use.
    if (info.frames <= at || (sf_ && (info.channels != channels_ || info.samplerate != static_cast<int>(rate_)))) {
      sf_close(sf);
      return false;
    }
    // With normalisation on, integer files are read as doubles on the same -1..1 scale that
    // decode_raw uses for raw input.
    sf_command(sf, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    if (at > 0 && sf_seek(sf, at, SEEK_SET) != at) {
      sf_close(sf);
      return false;
    }
    // The old handle is closed only after the new one is positioned, so sf_ stays valid whenever
    // open_at fails.
    if (sf_) sf_close(sf_);
    sf_ = sf;
    info_ = info;
    return true;
  }

  std::string path_;
  double idle_;
  SNDFILE *sf_ = nullptr;
  SF_INFO info_{};
  int64_t done_ = 0;
  Clock::time_point last_data_;
};

class DemoStream : public LiveSource {
public:
  // synth_ is constructed from run_, which works because run_ is declared before synth_ and so is
  // initialised first.
  explicit DemoStream(const Options &o) : synth_(run_), speed_(o.speed) {
    channels_ = RunUp::kChannels;
    rate_ = run_.rate;
    format_ = "the demo run-up, played at " + exact_number(o.speed) + " x real time";
    // The total is in frames: for example, a 10 s demo at 48000 Hz gives 480000 frames.
    total_ = static_cast<int64_t>((o.duration > 0.0 ? o.duration : run_.seconds) * run_.rate);
    start_ = Clock::now();
  }
  int64_t read(double *out, int64_t count) override {
    const int64_t n = std::min(count, total_ - synth_.frames_done());
    if (n <= 0) {
      if (end_reason_.empty()) end_reason_ = "the end of the demo";
      return 0;
    }
    // Each sample is due at its own time.
    const double due = static_cast<double>(synth_.frames_done() + n) / (run_.rate * speed_);
    for (double wait; (wait = due - seconds_since(start_)) > 0.0 && !g_stop;) {
      nap(wait);
      waiting();
    }
    if (g_stop) {
      end_reason_ = stop_reason();
      return 0;
    }
    synth_.next(out, n);
    // Stored as float32, as the demo's recording stores them.
    for (int64_t i = 0; i < n * channels_; ++i) out[i] = static_cast<double>(static_cast<float>(out[i]));
    return n;
  }

private:
  RunUp run_;
  RunUpSynth synth_;
  double speed_;
  int64_t total_ = 0;
  Clock::time_point start_;
};

} // namespace

int raw_sample_bytes(const std::string &e) {
  if (e == "f64le") return 8;
  if (e == "f32le" || e == "s32le") return 4;
  if (e == "s24le") return 3;
  if (e == "s16le") return 2;
  throw ToolError("unknown raw encoding '" + e + "'", kExitUsage);
}

// Words are assembled byte by byte from little-endian input, so the result does not depend on the
// host's byte order.
void decode_raw(const std::string &e, const unsigned char *in, int64_t samples, double *out) {
  auto u32 = [](const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  };
  if (e == "f64le") {
    for (int64_t i = 0; i < samples; ++i) {
      const uint64_t bits = u32(in + 8 * i) | static_cast<uint64_t>(u32(in + 8 * i + 4)) << 32;
      std::memcpy(out + i, &bits, 8);
    }
  } else if (e == "f32le") {
    for (int64_t i = 0; i < samples; ++i) {
      const uint32_t bits = u32(in + 4 * i);
      float f;
      std::memcpy(&f, &bits, 4);
      out[i] = f;
    }
  } else if (e == "s32le") {
    for (int64_t i = 0; i < samples; ++i) out[i] = static_cast<int32_t>(u32(in + 4 * i)) / 2147483648.0;
  } else if (e == "s24le") {
    for (int64_t i = 0; i < samples; ++i) {
      const unsigned char *p = in + 3 * i;
      // The 24 bits go into the top of a 32-bit word, so the int32 cast sign-extends them and
      // dividing by 2^31 gives 24-bit full scale. For example, bytes 00 00 80 give 0x80000000,
      // which is -1.0.
      const uint32_t u = static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                         static_cast<uint32_t>(p[2]) << 24;
      out[i] = static_cast<int32_t>(u) / 2147483648.0;
    }
  } else if (e == "s16le") {
    // For example, bytes 00 80 give int16 -32768, which is -1.0, and FF 7F gives 32767 / 32768.
    for (int64_t i = 0; i < samples; ++i)
      out[i] = static_cast<int16_t>(static_cast<uint16_t>(in[2 * i] | in[2 * i + 1] << 8)) / 32768.0;
  } else {
    throw ToolError("unknown raw encoding '" + e + "'", kExitUsage);
  }
}

std::unique_ptr<LiveSource> open_raw_stream(const Options &o, int fd) { return std::make_unique<RawStream>(o, fd); }
std::unique_ptr<LiveSource> open_followed(const Options &o) { return std::make_unique<Followed>(o); }
std::unique_ptr<LiveSource> open_demo_stream(const Options &o) { return std::make_unique<DemoStream>(o); }

// The mask is empty and no SA_RESTART is set, so a blocked poll or read returns with EINTR and its
// loop then checks g_stop.
void install_live_stop() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_live_signal;
  sa.sa_flags = SA_RESETHAND; // a second signal ends the process
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool live_stop_requested() { return g_stop != 0; }

} // namespace track
