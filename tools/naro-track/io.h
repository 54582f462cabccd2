// Input recordings, pulse-time files and output files of naro-track.
#ifndef NARO_TRACK_IO_H
#define NARO_TRACK_IO_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "options.h"

namespace track {

// A recording read frame by frame: frame k holds sample k of every channel.
class Source {
public:
  virtual ~Source() = default;
  int channels() const { return channels_; }
  double rate() const { return rate_; }
  int64_t frames() const { return frames_; } // -1 when unknown
  // Frames the file's header promises, when it promises more than the file
  // holds (a cut file); -1 otherwise.
  int64_t promised_frames() const { return promised_frames_; }
  const std::string &format_name() const { return format_; }
  // Reads up to `count` frames into `out` (count x channels doubles, frame
  // after frame); returns the frames read, 0 at the end. Throws ToolError.
  virtual int64_t read(double *out, int64_t count) = 0;
  // Starts again at the first frame, for the next pass.
  virtual void rewind() = 0;
  // Reads up to `count` samples of channel c alone, one a frame (the same
  // numbers read() gives); returns the frames read, 0 at the end. Sources
  // that can read one channel more cheaply than whole frames do.
  virtual int64_t read_channel(int c, double *out, int64_t count);
  // Reads up to `count` frames laid out channel after channel: channel
  // chans[k] into planes + k * stride, the numbers read() gives; returns the
  // frames read, 0 at the end. 16-bit sound files are scaled as they are laid
  // out, without frames of doubles between.
  virtual int64_t read_planar(const int *chans, int n, double *planes, int64_t stride, int64_t count);

protected:
  int channels_ = 0;
  double rate_ = 0.0;
  int64_t frames_ = -1;
  int64_t promised_frames_ = -1;
  std::string format_;

private:
  std::vector<double> channel_frames_; // read_channel's frames
};

// Opens the recording named by the options (libsndfile, raw float64 or text).
// A text recording is parsed once, here, into a temporary file of float64
// frames, which every pass then reads, and its pulse channel (--tach-channel)
// into one more, for the pass that reads only that channel.
std::unique_ptr<Source> open_source(const Options &o);

// Doubles kept in an unnamed temporary file (in $TMPDIR, else /tmp) rather
// than in memory: written once, then read from the start, as often as needed.
class Spill {
public:
  // `what` it holds, for messages; `buffer_values` doubles written at a time
  // (512 kB by default).
  explicit Spill(const std::string &what, size_t buffer_values = size_t{1} << 16);
  ~Spill();
  Spill(const Spill &) = delete;
  Spill &operator=(const Spill &) = delete;
  void write(const double *p, size_t n);
  void rewind(); // ends the writing (the first time) and starts reading from the first value
  size_t read(double *p, size_t n);
  int64_t size() const { return size_; }

private:
  void flush();
  std::string what_;
  FILE *f_ = nullptr;
  std::vector<double> buf_;
  size_t pos_ = 0, fill_ = 0;
  bool writing_ = true;
  int64_t size_ = 0;
};

// Reads up to `count` frames unless the recording ends first.
int64_t read_frames(Source &src, double *out, int64_t count);

// Pulse times from a text file, read as they are needed: one time per line in
// seconds from the first sample, strictly increasing; blank lines and text
// after '#' are ignored.
class PulseFile {
public:
  explicit PulseFile(const std::string &path);
  ~PulseFile();
  PulseFile(const PulseFile &) = delete;
  PulseFile &operator=(const PulseFile &) = delete;
  // The next pulse time, if any (throws ToolError on a bad line).
  bool peek(double &t);
  void pop() { have_ = false; }
  int64_t count() const { return count_; }

private:
  std::string path_;
  FILE *f_ = nullptr;
  int64_t line_ = 0;
  int64_t count_ = 0;
  bool have_ = false;
  bool eof_ = false;
  double next_ = 0.0;
  double last_ = 0.0;
};

// A file written under a temporary name in the folder of its final name and
// renamed to it by commit(); removed again when destroyed uncommitted.
class OutputFile {
public:
  explicit OutputFile(const std::string &final_name);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  FILE *stream() { return f_; }
  const std::string &name() const { return final_; }
  void write(const void *p, size_t n);
  void printf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void close();  // flushes and closes; throws on a write error
  void commit(); // close() then rename to the final name
  void discard();

private:
  std::string final_, tmp_;
  FILE *f_ = nullptr;
  bool done_ = false;
};

// NumPy .npy writer for float64 arrays of shape (records, channels, points),
// the number of records filled in when it is finished.
class NpyWriter {
public:
  NpyWriter(const std::string &name, int channels, int points);
  void append(const double *record); // channels x points doubles
  void commit();
  int64_t records() const { return records_; }

private:
  void write_header();
  OutputFile file_;
  int channels_, points_;
  int64_t records_ = 0;
};

// The 128-byte .npy header (version 1.0) of float64 records x channels x
// points.
std::string npy_header(int64_t records, int channels, int points);

// Shortest decimal text that reads back to exactly the same double.
std::string exact_number(double v);

// Sets a flag on SIGINT and SIGTERM so that the tool can stop cleanly.
void install_interrupt_handler();
bool interrupted();

} // namespace track

#endif
