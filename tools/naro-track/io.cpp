#include "io.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace track {

namespace {

std::string sys_error(const std::string &what) { return what + ": " + std::strerror(errno); }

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

class SndSource : public Source {
public:
  explicit SndSource(const std::string &path) {
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    sf_ = sf_open(path.c_str(), SFM_READ, &info);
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
  int64_t read(double *out, int64_t count) override {
    sf_count_t n = sf_readf_double(sf_, out, count);
    if (n < 0 || (n < count && sf_error(sf_) != SF_ERR_NO_ERROR))
      throw ToolError(std::string("reading the recording failed: ") + sf_strerror(sf_));
    return n;
  }

private:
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

// A text recording, read whole: a column per channel (commas, semicolons,
// tabs or spaces between them), one line per sample, an optional header line
// of names. With a time column, the rate comes from its steps (which must be
// even) unless the options give it.
class CsvSource : public Source {
public:
  CsvSource(const std::string &path, double rate, int time_column) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) throw ToolError(sys_error("cannot open recording '" + path + "'"));
    std::unique_ptr<FILE, int (*)(FILE *)> closer(f, std::fclose);
    format_ = "text";
    std::string line;
    int64_t line_no = 0;
    int columns = -1;
    std::vector<double> row;
    for (;;) {
      line.clear();
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
      if (c == EOF && line.empty()) break;
      ++line_no;
      if ((line_no & 0xffff) == 0 && interrupted()) throw ToolError("interrupted", kExitInterrupted);
      for (char &ch : line)
        if (ch == ',' || ch == ';' || ch == '\t' || ch == '\r') ch = ' ';
      std::istringstream fields(line);
      std::string field;
      row.clear();
      bool numeric = true;
      while (fields >> field) {
        char *end = nullptr;
        const double v = std::strtod(field.c_str(), &end);
        if (*end != '\0') numeric = false;
        row.push_back(v);
      }
      if (row.empty()) continue;
      if (!numeric) {
        if (columns < 0 && data_.empty() && !header_seen_) {
          header_seen_ = true;
          continue;
        }
        throw ToolError("'" + path + "', line " + std::to_string(line_no) +
                        ": not a row of numbers (only the first line may be a header)");
      }
      if (columns < 0) columns = static_cast<int>(row.size());
      if (static_cast<int>(row.size()) != columns)
        throw ToolError("'" + path + "', line " + std::to_string(line_no) + ": " + std::to_string(row.size()) +
                        " columns, the lines before have " + std::to_string(columns));
      if (time_column >= 0) {
        if (time_column >= columns)
          throw ToolError("--time-column " + std::to_string(time_column) + " is out of range: '" + path + "' has " +
                          std::to_string(columns) + " columns");
        times_.push_back(row[time_column]);
        row.erase(row.begin() + time_column);
      }
      data_.insert(data_.end(), row.begin(), row.end());
    }
    if (columns < 0) throw ToolError("'" + path + "' holds no rows of numbers");
    channels_ = columns - (time_column >= 0 ? 1 : 0);
    if (channels_ < 1) throw ToolError("'" + path + "' holds only its time column");
    frames_ = static_cast<int64_t>(data_.size()) / channels_;
    rate_ = rate;
    if (rate == 0.0) {
      if (times_.size() < 2) throw ToolError("'" + path + "': the time column needs two rows or more");
      const double span = times_.back() - times_.front();
      const double step = span / static_cast<double>(times_.size() - 1);
      if (!(step > 0.0) || !std::isfinite(step))
        throw ToolError("'" + path + "': the time column does not increase");
      // Every step within 1 % of the first one.
      const double first = times_[1] - times_[0];
      for (size_t i = 1; i < times_.size(); ++i) {
        const double d = times_[i] - times_[i - 1];
        if (!(std::fabs(d - first) <= 0.01 * first))
          throw ToolError("'" + path + "': the time column steps by " + exact_number(d) + " s at row " +
                          std::to_string(i) + ", not by the " + exact_number(first) +
                          " s of its first step; give --rate to take the rows as evenly sampled");
      }
      rate_ = 1.0 / step;
    }
  }
  int64_t read(double *out, int64_t count) override {
    const int64_t n = std::min(count, frames_ - pos_);
    if (n <= 0) return 0;
    std::memcpy(out, data_.data() + pos_ * channels_, static_cast<size_t>(n * channels_) * sizeof(double));
    pos_ += n;
    return n;
  }

private:
  std::vector<double> data_, times_;
  int64_t pos_ = 0;
  bool header_seen_ = false;
};

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_signal(int) { g_interrupted = 1; }

} // namespace

std::unique_ptr<Source> open_source(const Options &o) {
  check_readable(o.input, "recording");
  if (o.raw) return std::make_unique<RawSource>(o.input, o.rate, o.channels);
  if (o.csv) return std::make_unique<CsvSource>(o.input, o.rate, o.time_column);
  return std::make_unique<SndSource>(o.input);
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
void NpyWriter::write_header() {
  std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(records_) + ", " +
                     std::to_string(channels_) + ", " + std::to_string(points_) + "), }";
  const size_t total = 128, prefix = 10;
  dict.append(total - prefix - dict.size() - 1, ' ');
  dict.push_back('\n');
  unsigned char head[prefix] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 0, 0};
  head[8] = static_cast<unsigned char>(dict.size() & 0xff);
  head[9] = static_cast<unsigned char>(dict.size() >> 8);
  file_.write(head, prefix);
  file_.write(dict.data(), dict.size());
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
