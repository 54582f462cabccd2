// The inputs of a live run: raw samples from a pipe, a recording another
// program is still writing, and the demo run-up played in real time. Each
// reads as the samples come and ends (read returns 0) at the end of the
// stream, after --idle-timeout seconds without new samples, or on SIGINT or
// SIGTERM once install_live_stop() has run.
#ifndef NARO_TRACK_LIVE_SOURCES_H
#define NARO_TRACK_LIVE_SOURCES_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "io.h"
#include "options.h"

namespace track {

class LiveSource : public Source {
public:
  void rewind() override { throw ToolError("a live stream is read once"); }
  // Called about every 100 ms while read() waits for samples (to write the
  // records of the samples before in time).
  void while_waiting(std::function<void()> f) { waiting_ = std::move(f); }
  // Why the stream ended ("the end of the stream", "no new samples for 5 s",
  // "SIGINT"); empty while it runs.
  const std::string &end_reason() const { return end_reason_; }

protected:
  void waiting() {
    if (waiting_) waiting_();
  }
  std::string end_reason_;
  std::function<void()> waiting_;
};

// Raw interleaved samples of `o.raw_encoding` from the file descriptor.
std::unique_ptr<LiveSource> open_raw_stream(const Options &o, int fd);
// The recording o.follow names, read as it grows.
std::unique_ptr<LiveSource> open_followed(const Options &o);
// The demo run-up (run_up.h) played at o.speed times real time for
// o.duration seconds (one run-up when 0); its samples are stored as float32,
// as in the demo's recording.
std::unique_ptr<LiveSource> open_demo_stream(const Options &o);

// Decodes n frames of `channels` samples in a raw encoding (f64le, f32le,
// s16le, s24le, s32le; integers scaled to -1..1 full scale, as libsndfile
// reads integer files) into doubles.
void decode_raw(const std::string &encoding, const unsigned char *in, int64_t samples, double *out);
int raw_sample_bytes(const std::string &encoding);

// SIGINT and SIGTERM end the live run like the end of its stream; a second
// one ends the process at once (the files stay readable).
void install_live_stop();
bool live_stop_requested();

} // namespace track

#endif
