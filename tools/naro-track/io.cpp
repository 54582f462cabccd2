#include "io.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

// fast_float (Debian: libfast-float-dev) where the build found it, else the
// standard library's from_chars: both read a decimal number correctly
// rounded.
#ifdef NARO_TRACK_FAST_FLOAT
#include <fast_float/fast_float.h>
#endif

namespace track {

namespace {

#ifdef NARO_TRACK_FAST_FLOAT
fast_float::from_chars_result number_from_chars(const char *b, const char *e, double &v) {
  return fast_float::from_chars(b, e, v);
}
#else
std::from_chars_result number_from_chars(const char *b, const char *e, double &v) {
  return std::from_chars(b, e, v, std::chars_format::general);
}
#endif

std::string sys_error(const std::string &what) { return what + ": " + std::strerror(errno); }

// An unnamed file in $TMPDIR (else /tmp), removed when closed; `dir` is
// the folder tried.
FILE *unnamed_temp_file(std::string &dir) {
  const char *env = std::getenv("TMPDIR");
  dir = env && *env ? env : "/tmp";
  std::string templ = dir + "/.naro-track-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const int fd = mkstemp(buf.data());
  if (fd < 0) return nullptr;
  unlink(buf.data());
  FILE *f = fdopen(fd, "w+b");
  if (!f) ::close(fd);
  return f;
}

// Refuses a path that does not name a readable regular file, with the reason.
void check_readable(const std::string &path, const char *what) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw ToolError(sys_error(std::string("cannot open ") + what + " '" + path + "'"));
  if (S_ISDIR(st.st_mode)) throw ToolError(std::string("cannot read ") + what + " '" + path + "': it is a folder");
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) throw ToolError(sys_error(std::string("cannot open ") + what + " '" + path + "'"));
  std::fclose(f);
}

bool host_is_little_endian() {
  const uint16_t one = 1;
  unsigned char b;
  std::memcpy(&b, &one, 1);
  return b == 1;
}

// Frames of `fc` samples laid out channel after channel (channel chans[k]
// into planes + k * stride), each times `scale`, a tile of frames at a time:
// the tile stays in the first-level cache while each channel's stretch of it
// is written whole. A scale of 1 leaves the numbers as they are; a power of
// two scales them exactly.
template <class T>
void lay_out(const T *frames, int64_t count, int fc, const int *chans, int n, double *planes, int64_t stride,
             double scale) {
  constexpr int64_t kTile = 64;
  for (int64_t i0 = 0; i0 < count; i0 += kTile) {
    const int64_t m = std::min(kTile, count - i0);
    const T *tile = frames + i0 * fc;
    for (int k = 0; k < n; ++k) {
      const T *src = tile + chans[k];
      double *to = planes + k * stride + i0;
      if (scale == 1.0)
        for (int64_t i = 0; i < m; ++i) to[i] = static_cast<double>(src[i * fc]);
      else
        for (int64_t i = 0; i < m; ++i) to[i] = static_cast<double>(src[i * fc]) * scale;
    }
  }
}

// A regular file read for libsndfile in large blocks: left to itself it
// reads a few kilobytes per system call.
class BlockReader {
public:
  explicit BlockReader(int fd) : fd_(fd), buf_(size_t{1} << 20) {
    struct stat st;
    size_ = fstat(fd, &st) == 0 ? st.st_size : 0;
  }
  ~BlockReader() { ::close(fd_); }
  BlockReader(const BlockReader &) = delete;
  BlockReader &operator=(const BlockReader &) = delete;
  // The errno of a read that failed (libsndfile sees only a short read, as
  // at the end of the file); 0 while none has.
  int error() const { return error_; }
  static SF_VIRTUAL_IO callbacks() {
    SF_VIRTUAL_IO io;
    io.get_filelen = [](void *me) -> sf_count_t { return static_cast<BlockReader *>(me)->size_; };
    io.seek = [](sf_count_t offset, int whence, void *me) { return static_cast<BlockReader *>(me)->seek(offset, whence); };
    io.read = [](void *p, sf_count_t n, void *me) { return static_cast<BlockReader *>(me)->read(p, n); };
    io.write = [](const void *, sf_count_t, void *) -> sf_count_t { return 0; };
    io.tell = [](void *me) -> sf_count_t { return static_cast<BlockReader *>(me)->pos_; };
    return io;
  }

private:
  sf_count_t seek(sf_count_t offset, int whence) {
    const sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? pos_ + offset : size_ + offset;
    if (to < 0) return -1;
    return pos_ = to;
  }
  // From the block held where it covers the place, else by reading the
  // next block there; a large read goes straight to the caller's memory.
  sf_count_t read(void *p, sf_count_t n) {
    char *out = static_cast<char *>(p);
    sf_count_t done = 0;
    while (done < n) {
      if (pos_ >= at_ && pos_ < at_ + fill_) {
        const sf_count_t k = std::min(n - done, at_ + fill_ - pos_);
        std::memcpy(out + done, buf_.data() + (pos_ - at_), static_cast<size_t>(k));
        done += k;
        pos_ += k;
        continue;
      }
      const bool direct = n - done >= static_cast<sf_count_t>(buf_.size());
      char *to = direct ? out + done : buf_.data();
      const ssize_t got = pread(fd_, to, direct ? static_cast<size_t>(n - done) : buf_.size(), pos_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error_ = errno;
      if (got <= 0) break;
      if (direct) {
        done += got;
        pos_ += got;
      } else {
        at_ = pos_;
        fill_ = got;
      }
    }
    return done;
  }

  int fd_;
  std::vector<char> buf_;
  sf_count_t size_ = 0, pos_ = 0, at_ = 0, fill_ = 0;
  int error_ = 0;
};

// A regular file through BlockReader, anything else as libsndfile opens it.
SNDFILE *open_sound(const std::string &path, SF_INFO &info, std::unique_ptr<BlockReader> &reader) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    reader = std::make_unique<BlockReader>(fd);
    SF_VIRTUAL_IO io = BlockReader::callbacks();
    SNDFILE *sf = sf_open_virtual(&io, SFM_READ, &info, reader.get());
    if (!sf) reader.reset();
    return sf;
  }
  if (fd >= 0) ::close(fd);
  return sf_open(path.c_str(), SFM_READ, &info);
}

class SndSource : public Source {
public:
  explicit SndSource(const std::string &path) {
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    sf_ = open_sound(path, info, reader_);
    if (!sf_)
      throw ToolError("cannot read '" + path + "' as a recording: " + sf_strerror(nullptr) +
                      " (raw float64 samples are read with --raw --rate HZ --channels N)");
    channels_ = info.channels;
    rate_ = info.samplerate;
    frames_ = info.frames;
    SF_FORMAT_INFO fi;
    fi.format = info.format & SF_FORMAT_TYPEMASK;
    format_ = sf_command(sf_, SFC_GET_FORMAT_INFO, &fi, sizeof fi) == 0 && fi.name ? fi.name : "audio file";
    // Integer samples are scaled to [-1, 1), the usual full-scale convention.
    sf_command(sf_, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    pcm16_ = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    // A cut file: libsndfile reads what is there and notes the length its
    // header gave ("data : 128000 (should be 31967)").
    char log[8192] = {0};
    sf_command(sf_, SFC_GET_LOG_INFO, log, sizeof log);
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
      long long said = 0, is = 0;
      char tag[16];
      if (std::sscanf(line.c_str(), "%15s : %lld (should be %lld)", tag, &said, &is) == 3 &&
          (std::strcmp(tag, "data") == 0 || std::strcmp(tag, "SSND") == 0) && is > 0 && said > is && frames_ > 0)
        promised_frames_ = static_cast<int64_t>(static_cast<double>(frames_) * said / is + 0.5);
    }
  }
  ~SndSource() override { sf_close(sf_); }
  void rewind() override {
    if (sf_seek(sf_, 0, SEEK_SET) != 0)
      throw ToolError(std::string("reading the recording again failed: ") + sf_strerror(sf_));
  }
  int64_t read(double *out, int64_t count) override {
    sf_count_t n = sf_readf_double(sf_, out, count);
    if (n < 0 || (n < count && sf_error(sf_) != SF_ERR_NO_ERROR))
      throw ToolError(std::string("reading the recording failed: ") + sf_strerror(sf_));
    check_reader();
    return n;
  }
  void check_reader() const {
    if (reader_ && reader_->error() != 0)
      throw ToolError(std::string("reading the recording failed: ") + std::strerror(reader_->error()));
  }
  // 16-bit samples are read as they are stored and only the channels asked
  // for scaled: k / 32768, the number read() gives (the scale is a power of
  // two).
  int64_t read_channel(int c, double *out, int64_t count) override {
    if (!pcm16_) return Source::read_channel(c, out, count);
    return read_planar(&c, 1, out, 0, count);
  }
  int64_t read_planar(const int *chans, int n, double *planes, int64_t stride, int64_t count) override {
    if (!pcm16_) return Source::read_planar(chans, n, planes, stride, count);
    constexpr int64_t kChunk = 4096;
    shorts_.resize(static_cast<size_t>(std::min(count, kChunk)) * channels_);
    int64_t done = 0;
    while (done < count) {
      const sf_count_t want = std::min(count - done, kChunk);
      const sf_count_t got = sf_readf_short(sf_, shorts_.data(), want);
      if (got < 0 || (got < want && sf_error(sf_) != SF_ERR_NO_ERROR))
        throw ToolError(std::string("reading the recording failed: ") + sf_strerror(sf_));
      check_reader();
      lay_out(shorts_.data(), got, channels_, chans, n, planes + done, stride, 1.0 / 32768.0);
      done += got;
      if (got < want) break;
    }
    return done;
  }

private:
  bool pcm16_ = false;
  std::vector<short> shorts_;
  std::unique_ptr<BlockReader> reader_; // outlives sf_
  SNDFILE *sf_ = nullptr;
};

class RawSource : public Source {
public:
  RawSource(const std::string &path, double rate, int channels) {
    f_ = std::fopen(path.c_str(), "rb");
    if (!f_) throw ToolError(sys_error("cannot open recording '" + path + "'"));
    channels_ = channels;
    rate_ = rate;
    format_ = "raw float64";
    struct stat st;
    if (fstat(fileno(f_), &st) == 0 && S_ISREG(st.st_mode)) {
      const int64_t frame_bytes = 8 * static_cast<int64_t>(channels);
      if (st.st_size % frame_bytes != 0) {
        std::fclose(f_);
        throw ToolError("'" + path + "' holds " + std::to_string(st.st_size) +
                        " bytes, not a whole number of frames of " + std::to_string(channels) +
                        " float64 samples (" + std::to_string(frame_bytes) + " bytes each)");
      }
      frames_ = st.st_size / frame_bytes;
    }
  }
  ~RawSource() override {
    if (f_) std::fclose(f_);
  }
  void rewind() override {
    if (std::fseek(f_, 0, SEEK_SET) != 0) throw ToolError(sys_error("reading the recording again failed"));
  }
  int64_t read(double *out, int64_t count) override {
    size_t want = static_cast<size_t>(count) * channels_;
    size_t got = std::fread(out, sizeof(double), want, f_);
    if (got < want && std::ferror(f_)) throw ToolError(sys_error("reading the recording failed"));
    if (got % channels_ != 0) throw ToolError("the raw recording ends inside a frame");
    if (!host_is_little_endian()) {
      unsigned char *b = reinterpret_cast<unsigned char *>(out);
      for (size_t i = 0; i < got; ++i)
        for (int k = 0; k < 4; ++k) std::swap(b[8 * i + k], b[8 * i + 7 - k]);
    }
    return static_cast<int64_t>(got / channels_);
  }

private:
  FILE *f_ = nullptr;
};

// Whether a cell of a text recording looks like a number written with a
// decimal comma: "-0,0296", "3,5e-3".
bool decimal_comma_cell(const char *b, const char *e) {
  while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
  if (b < e && (*b == '-' || *b == '+')) ++b;
  const char *d = b;
  while (b < e && std::isdigit(static_cast<unsigned char>(*b))) ++b;
  if (b == d || b == e || *b != ',') return false;
  d = ++b;
  while (b < e && std::isdigit(static_cast<unsigned char>(*b))) ++b;
  if (b == d) return false;
  if (b < e && (*b == 'e' || *b == 'E')) {
    ++b;
    if (b < e && (*b == '-' || *b == '+')) ++b;
    d = b;
    while (b < e && std::isdigit(static_cast<unsigned char>(*b))) ++b;
    if (b == d) return false;
  }
  return b == e;
}

// A line whose cells, between semicolons or tabs, hold a number with a
// decimal comma: read as it stands, each comma would split a number in two.
bool decimal_comma_line(const char *b, const char *e) {
  if (!std::memchr(b, ',', static_cast<size_t>(e - b))) return false;
  if (!std::memchr(b, ';', static_cast<size_t>(e - b)) && !std::memchr(b, '\t', static_cast<size_t>(e - b)))
    return false;
  for (const char *cell = b;;) {
    const char *end = cell;
    while (end < e && *end != ';' && *end != '\t') ++end;
    if (decimal_comma_cell(cell, end)) return true;
    if (end == e) return false;
    cell = end + 1;
  }
}

// A field of a text recording as a number; false when it is not one. The
// common spelling (an optional sign, then a digit or a point) goes through
// fast_float's from_chars, correctly rounded like strtod; anything else
// (hexadecimal, inf, nan, a sign after a '+' ...) through strtod itself,
// which decides what counts as a number, as it always has.
bool parse_field(const char *b, const char *e, double &v) {
  const char *s = b;
  if (*s == '+' || *s == '-') ++s;
  if (s < e && ((*s >= '0' && *s <= '9') || *s == '.')) {
    if (*b == '+') ++b; // from_chars takes a '-' only
    const auto r = number_from_chars(b, e, v);
    if (r.ec == std::errc() && r.ptr == e) return true;
  }
  const std::string field(b, e);
  char *end = nullptr;
  v = std::strtod(field.c_str(), &end);
  return *end == '\0';
}

// The characters between the fields of a text recording: white space,
// semicolons and commas (unless they are decimal points).
struct Separators {
  bool table[256];
  explicit Separators(bool decimal_comma) {
    for (int c = 0; c < 256; ++c)
      table[c] = c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == ';' || (c == ',' && !decimal_comma);
  }
  bool operator()(char c) const { return table[static_cast<unsigned char>(c)]; }
};

// A text recording: a column per channel (commas, semicolons, tabs or spaces
// between them; with decimal commas, semicolons, tabs or spaces), one line
// per sample, an optional header line of names. With a time column, the rate
// comes from its steps (which must be even) unless the options give it.
// Parsed once, when opened, into a temporary file of float64 frames.
class CsvSource : public Source {
public:
  // `keep`: the channel also kept on its own (kept_channel), -1 for none.
  CsvSource(const std::string &path, double rate, int time_column, bool decimal_comma, int keep)
      : path_(path), time_column_(time_column), keep_(keep), decimal_comma_(decimal_comma), separator_(decimal_comma),
        frames_file_("the samples of '" + path + "'") {
    if (keep_ >= 0) kept_ = std::make_unique<Spill>("the samples of channel " + std::to_string(keep_) + " of '" + path + "'");
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) throw ToolError(sys_error("cannot open recording '" + path + "'"));
    std::unique_ptr<FILE, int (*)(FILE *)> closer(f, std::fclose);
    format_ = decimal_comma ? "text with decimal commas" : "text";
    std::vector<char> chunk(size_t{1} << 20);
    std::string carry; // a line begun in the chunk before
    for (;;) {
      const size_t got = std::fread(chunk.data(), 1, chunk.size(), f);
      if (got < chunk.size() && std::ferror(f)) throw ToolError(sys_error("reading '" + path + "' failed"));
      if (got == 0) break;
      const char *p = chunk.data(), *end = p + got;
      while (p < end) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!nl) {
          carry.append(p, end);
          break;
        }
        if (carry.empty()) {
          take_line(p, nl);
        } else {
          carry.append(p, nl);
          take_line(carry.data(), carry.data() + carry.size());
          carry.clear();
        }
        p = nl + 1;
      }
    }
    if (!carry.empty()) take_line(carry.data(), carry.data() + carry.size());
    if (columns_ < 0) throw ToolError("'" + path + "' holds no rows of numbers");
    channels_ = columns_ - (time_column >= 0 ? 1 : 0);
    if (channels_ < 1) throw ToolError("'" + path + "' holds only its time column");
    frames_ = rows_;
    rate_ = rate;
    if (rate == 0.0) {
      if (rows_ < 2) throw ToolError("'" + path + "': the time column needs two rows or more");
      const double span = t_last_ - t_first_;
      const double step = span / static_cast<double>(rows_ - 1);
      if (!(step > 0.0) || !std::isfinite(step))
        throw ToolError("'" + path + "': the time column does not increase");
      // Every step within 1 % of the first one.
      if (uneven_row_ > 0)
        throw ToolError("'" + path + "': the time column steps by " + exact_number(uneven_step_) + " s at row " +
                        std::to_string(uneven_row_) + ", not by the " + exact_number(first_step_) +
                        " s of its first step; give --rate to take the rows as evenly sampled");
      rate_ = 1.0 / step;
    }
    frames_file_.rewind();
    if (kept_ && keep_ >= channels_) kept_.reset();
    if (kept_) kept_->rewind();
  }
  int64_t read(double *out, int64_t count) override {
    const size_t got = frames_file_.read(out, static_cast<size_t>(count) * channels_);
    return static_cast<int64_t>(got / channels_);
  }
  int64_t read_channel(int c, double *out, int64_t count) override {
    if (c != keep_ || !kept_) return Source::read_channel(c, out, count);
    return static_cast<int64_t>(kept_->read(out, static_cast<size_t>(count)));
  }
  void rewind() override {
    frames_file_.rewind();
    if (kept_) kept_->rewind();
  }

private:
  // The end of the number at b when it is written plainly (a sign, then a
  // digit or a point) and ends at a separator or the end of the line;
  // null otherwise, and the field is read as parse_field reads it.
  const char *plain_number(const char *b, const char *e, double &v) const {
    const char *s = b;
    if (*s == '+' || *s == '-') ++s;
    if (s == e || !((*s >= '0' && *s <= '9') || *s == '.')) return nullptr;
    if (*b == '+') ++b;
    const auto r = number_from_chars(b, e, v);
    if (r.ec != std::errc() || (r.ptr != e && !separator_(*r.ptr))) return nullptr;
    return r.ptr;
  }

  void take_line(const char *b, const char *e) {
    ++line_no_;
    if ((line_no_ & 0xffff) == 0 && interrupted()) throw ToolError("interrupted", kExitInterrupted);
    row_.clear();
    bool numeric = true, semicolon_or_tab = false;
    field_.clear();
    for (const char *p = b;;) {
      for (; p < e && separator_(*p); ++p) semicolon_or_tab = semicolon_or_tab || *p == ';' || *p == '\t';
      if (p == e) break;
      double v = 0.0;
      // A plain number ending where its field ends: read in one go.
      const char *q = plain_number(p, e, v);
      if (q) {
        row_.push_back(v);
        p = q;
        continue;
      }
      q = p;
      while (q < e && !separator_(*q)) ++q;
      if (decimal_comma_ && std::memchr(p, ',', static_cast<size_t>(q - p))) {
        field_.assign(p, q);
        std::replace(field_.begin(), field_.end(), ',', '.');
        numeric = parse_field(field_.data(), field_.data() + field_.size(), v) && numeric;
      } else {
        numeric = parse_field(p, q, v) && numeric;
      }
      row_.push_back(v);
      p = q;
    }
    // Every semicolon and tab is a separator, met above: a line without
    // them cannot hold decimal commas.
    if (!decimal_comma_ && semicolon_or_tab && decimal_comma_line(b, e))
      throw ToolError("'" + path_ + "', line " + std::to_string(line_no_) + ": '" +
                      std::string(b, std::min<size_t>(static_cast<size_t>(e - b), 60)) +
                      "' looks like numbers with decimal commas; give --decimal-comma to read them so, or write "
                      "them with decimal points");
    if (row_.empty()) return;
    if (!numeric) {
      if (columns_ < 0 && !header_seen_) {
        header_seen_ = true;
        return;
      }
      throw ToolError("'" + path_ + "', line " + std::to_string(line_no_) +
                      ": not a row of numbers (only the first line may be a header)");
    }
    if (columns_ < 0) columns_ = static_cast<int>(row_.size());
    if (static_cast<int>(row_.size()) != columns_)
      throw ToolError("'" + path_ + "', line " + std::to_string(line_no_) + ": " + std::to_string(row_.size()) +
                      (row_.size() == 1 ? " column" : " columns") + ", the lines before have " +
                      std::to_string(columns_));
    if (time_column_ >= 0) {
      if (time_column_ >= columns_)
        throw ToolError("--time-column " + std::to_string(time_column_) + " is out of range: '" + path_ + "' has " +
                        std::to_string(columns_) + (columns_ == 1 ? " column" : " columns"));
      take_time(row_[time_column_]);
      row_.erase(row_.begin() + time_column_);
    }
    frames_file_.write(row_.data(), row_.size());
    if (kept_ && keep_ < columns_ - (time_column_ >= 0 ? 1 : 0)) kept_->write(&row_[keep_], 1);
    ++rows_;
  }

  // The time column's first and last time, its first step and the first
  // step off it by more than 1 %.
  void take_time(double t) {
    if (rows_ == 0) t_first_ = t;
    if (rows_ == 1) first_step_ = t - t_first_;
    if (rows_ >= 1 && uneven_row_ == 0) {
      const double d = t - t_last_;
      if (!(std::fabs(d - first_step_) <= 0.01 * first_step_)) {
        uneven_row_ = rows_;
        uneven_step_ = d;
      }
    }
    t_last_ = t;
  }

  std::string path_;
  int time_column_, keep_;
  bool decimal_comma_;
  Separators separator_;
  Spill frames_file_;
  std::unique_ptr<Spill> kept_;
  std::vector<double> row_;
  std::string field_;
  int64_t line_no_ = 0, rows_ = 0;
  int columns_ = -1;
  bool header_seen_ = false;
  double t_first_ = 0.0, t_last_ = 0.0, first_step_ = 0.0, uneven_step_ = 0.0;
  int64_t uneven_row_ = 0;
};

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_signal(int) { g_interrupted = 1; }

} // namespace

std::unique_ptr<Source> open_source(const Options &o) {
  check_readable(o.input, "recording");
  if (o.raw) return std::make_unique<RawSource>(o.input, o.rate, o.channels);
  if (o.csv) return std::make_unique<CsvSource>(o.input, o.rate, o.time_column, o.decimal_comma, o.tach_channel);
  return std::make_unique<SndSource>(o.input);
}

int64_t Source::read_channel(int c, double *out, int64_t count) { return read_planar(&c, 1, out, 0, count); }

int64_t Source::read_planar(const int *chans, int n, double *planes, int64_t stride, int64_t count) {
  const int64_t chunk = 4096;
  channel_frames_.resize(static_cast<size_t>(std::min(count, chunk)) * channels_);
  int64_t done = 0;
  while (done < count) {
    const int64_t got = read(channel_frames_.data(), std::min(count - done, chunk));
    if (got <= 0) break;
    lay_out(channel_frames_.data(), got, channels_, chans, n, planes + done, stride, 1.0);
    done += got;
  }
  return done;
}

int64_t read_frames(Source &src, double *out, int64_t count) {
  int64_t got = 0;
  while (got < count) {
    const int64_t n = src.read(out + got * src.channels(), count - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

// ---------------------------------------------------------------- spill

Spill::Spill(const std::string &what, size_t buffer_values) : what_(what) {
  std::string dir;
  f_ = unnamed_temp_file(dir);
  if (!f_)
    throw ToolError(sys_error("cannot create a temporary file in '" + dir + "' for " + what +
                              " (TMPDIR names the folder)"));
  buf_.resize(std::max<size_t>(1, buffer_values));
}

Spill::~Spill() {
  if (f_) std::fclose(f_);
}

void Spill::flush() {
  if (fill_ && std::fwrite(buf_.data(), sizeof(double), fill_, f_) != fill_)
    throw ToolError(sys_error("writing " + what_ + " to a temporary file failed (TMPDIR names its folder)"));
  fill_ = 0;
}

void Spill::write(const double *p, size_t n) {
  size_ += static_cast<int64_t>(n);
  while (n > 0) {
    const size_t k = std::min(n, buf_.size() - fill_);
    std::memcpy(buf_.data() + fill_, p, k * sizeof(double));
    fill_ += k;
    p += k;
    n -= k;
    if (fill_ == buf_.size()) flush();
  }
}

void Spill::rewind() {
  if (writing_) {
    flush();
    if (std::fflush(f_) != 0)
      throw ToolError(sys_error("writing " + what_ + " to a temporary file failed (TMPDIR names its folder)"));
    writing_ = false;
    buf_.clear();
    buf_.shrink_to_fit();
  }
  if (std::fseek(f_, 0, SEEK_SET) != 0) throw ToolError(sys_error("reading " + what_ + " again failed"));
}

size_t Spill::read(double *p, size_t n) {
  const size_t got = std::fread(p, sizeof(double), n, f_);
  if (got < n && std::ferror(f_)) throw ToolError(sys_error("reading " + what_ + " again failed"));
  return got;
}

// ---------------------------------------------------------------- pulses

PulseFile::PulseFile(const std::string &path) : path_(path) {
  check_readable(path, "pulse file");
  f_ = std::fopen(path.c_str(), "r");
  if (!f_) throw ToolError(sys_error("cannot open pulse file '" + path + "'"));
}

PulseFile::~PulseFile() {
  if (f_) std::fclose(f_);
}

bool PulseFile::peek(double &t) {
  while (!have_ && !eof_) {
    std::string line;
    int c;
    while ((c = std::fgetc(f_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF) {
      if (std::ferror(f_)) throw ToolError(sys_error("reading pulse file '" + path_ + "' failed"));
      eof_ = true;
      if (line.empty()) break;
    }
    ++line_;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    size_t a = line.find_first_not_of(" \t\r,;");
    if (a == std::string::npos) continue;
    size_t b = line.find_last_not_of(" \t\r,;");
    std::string field = line.substr(a, b - a + 1);
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(field.c_str(), &end);
    std::string where = "pulse file '" + path_ + "', line " + std::to_string(line_) + ": ";
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v))
      throw ToolError(where + "'" + field + "' is not a time in seconds (one number per line)");
    if (count_ > 0 && !(v > last_))
      throw ToolError(where + "pulse times must increase, but " + exact_number(v) + " follows " + exact_number(last_));
    next_ = last_ = v;
    have_ = true;
    ++count_;
  }
  if (have_) t = next_;
  return have_;
}

// ---------------------------------------------------------------- outputs

OutputFile::OutputFile(const std::string &final_name) : final_(final_name) {
  size_t slash = final_.rfind('/');
  std::string dir = slash == std::string::npos ? "" : final_.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
  std::string templ = dir + "." + base + ".part-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) throw ToolError(sys_error("cannot create '" + final_ + "'"));
  tmp_ = buf.data();
  // mkstemp creates the file for the owner only; give it the usual mode.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  f_ = fdopen(fd, "wb");
  if (!f_) {
    ::close(fd);
    unlink(tmp_.c_str());
    throw ToolError(sys_error("cannot create '" + final_ + "'"));
  }
  // Records are written a few kilobytes at a time: gathered into large
  // writes.
  std::setvbuf(f_, nullptr, _IOFBF, size_t{1} << 18);
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::write(const void *p, size_t n) {
  if (n && std::fwrite(p, 1, n, f_) != n) throw ToolError(sys_error("writing '" + final_ + "' failed"));
}

void OutputFile::printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = std::vfprintf(f_, fmt, ap);
  va_end(ap);
  if (r < 0) throw ToolError(sys_error("writing '" + final_ + "' failed"));
}

void OutputFile::close() {
  if (!f_) return;
  bool bad = std::fflush(f_) != 0 || std::ferror(f_);
  bad = (std::fclose(f_) != 0) || bad;
  f_ = nullptr;
  if (bad) throw ToolError(sys_error("writing '" + final_ + "' failed"));
}

void OutputFile::commit() {
  close();
  if (std::rename(tmp_.c_str(), final_.c_str()) != 0) throw ToolError(sys_error("cannot write '" + final_ + "'"));
  done_ = true;
}

void OutputFile::discard() {
  if (done_) return;
  if (f_) std::fclose(f_);
  f_ = nullptr;
  unlink(tmp_.c_str());
  done_ = true;
}

NpyWriter::NpyWriter(const std::string &name, int channels, int points)
    : file_(name), channels_(channels), points_(points) {
  write_header(); // a placeholder of the final size, rewritten by commit()
}

// Version 1.0 header padded to 128 bytes: room for any shape of three
// 64-bit numbers, so the final header overwrites the placeholder in place.
std::string npy_header(int64_t records, int channels, int points) {
  std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(records) + ", " +
                     std::to_string(channels) + ", " + std::to_string(points) + "), }";
  const size_t total = 128, prefix = 10;
  dict.append(total - prefix - dict.size() - 1, ' ');
  dict.push_back('\n');
  const unsigned char head[prefix] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, static_cast<unsigned char>(dict.size() & 0xff),
                                      static_cast<unsigned char>(dict.size() >> 8)};
  return std::string(reinterpret_cast<const char *>(head), prefix) + dict;
}

void NpyWriter::write_header() {
  const std::string head = npy_header(records_, channels_, points_);
  file_.write(head.data(), head.size());
}

void NpyWriter::append(const double *record) {
  const size_t n = static_cast<size_t>(channels_) * points_;
  if (host_is_little_endian()) {
    file_.write(record, n * sizeof(double));
  } else {
    std::vector<unsigned char> b(n * 8);
    std::memcpy(b.data(), record, b.size());
    for (size_t i = 0; i < n; ++i)
      for (int k = 0; k < 4; ++k) std::swap(b[8 * i + k], b[8 * i + 7 - k]);
    file_.write(b.data(), b.size());
  }
  ++records_;
}

void NpyWriter::commit() {
  if (std::fseek(file_.stream(), 0, SEEK_SET) != 0) throw ToolError(sys_error("writing '" + file_.name() + "' failed"));
  write_header();
  file_.commit();
}

std::string exact_number(double v) {
  char buf[48];
  if (!std::isfinite(v)) {
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
  }
  // Enough digits for the whole part, so that %g writes no exponent for
  // ordinary magnitudes (10 and not 1e+01).
  int p = 1;
  double a = std::fabs(v);
  if (a >= 1.0 && a < 1e17) p = std::min(17, static_cast<int>(std::floor(std::log10(a))) + 1);
  // No text of fewer significant digits than the shortest one that reads
  // back to v does: the search starts there.
  char shortest[40];
  const auto r = std::to_chars(shortest, shortest + sizeof shortest, v, std::chars_format::scientific);
  if (r.ec == std::errc()) {
    int digits = 0;
    for (const char *c = shortest; c < r.ptr && *c != 'e'; ++c) digits += *c >= '0' && *c <= '9';
    p = std::max(p, std::min(17, digits));
  }
  for (; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

void install_interrupt_handler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return g_interrupted != 0; }

} // namespace track
