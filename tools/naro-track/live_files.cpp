/*
 * Writes a live run's .csv and .npy record files with plain POSIX calls. The constructor creates
 * both files, writes the .csv header and writes an .npy header counting zero records. add buffers
 * each record's row and bytes in memory. flush appends the buffered rows, then the bytes, then
 * rewrites the .npy header at offset 0 with the new total. flush_if_due limits flushes to one per
 * second while records are pending.
 */
#include "live_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "io.h"

namespace track {

namespace {

int create(const std::string &name) {
  // O_TRUNC empties any existing file of that name; the 0666 mode is reduced by the process umask.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw ToolError("cannot create '" + name + "': " + std::strerror(errno));
  return fd;
}

void write_all(int fd, const void *p, size_t n, const std::string &name) {
  const char *c = static_cast<const char *>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    // A write interrupted by a signal is retried; a short write advances the pointer and loops for
    // the rest.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw ToolError("writing '" + name + "' failed: " + std::strerror(errno));
    c += w;
    n -= static_cast<size_t>(w);
  }
}

void write_header(int fd, int64_t records, int channels, int points, const std::string &name) {
  const std::string head = npy_header(records, channels, points);
  size_t done = 0;
  while (done < head.size()) {
    // pwrite writes at an explicit offset without moving the file position, so later appends still
    // land at the end. This holds as long as npy_header returns the same length for every record
    // count.
    const ssize_t w = ::pwrite(fd, head.data() + done, head.size() - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw ToolError("writing '" + name + "' failed: " + std::strerror(errno));
    done += static_cast<size_t>(w);
  }
}

} // namespace

LiveRecordFiles::LiveRecordFiles(const std::string &base, bool npy, int channels, int points,
                                 const std::string &csv_header)
    : csv_name_(base + ".csv"), npy_name_(base + ".npy"), channels_(channels), points_(points),
      last_(std::chrono::steady_clock::now()) {
  csv_fd_ = create(csv_name_);
  write_all(csv_fd_, csv_header.data(), csv_header.size(), csv_name_);
  if (npy) {
    npy_fd_ = create(npy_name_);
    write_header(npy_fd_, 0, channels_, points_, npy_name_);
    // The position is still 0 after pwrite, so it is moved to the end for the record bytes to
    // follow the header.
    if (::lseek(npy_fd_, 0, SEEK_END) < 0) throw ToolError("writing '" + npy_name_ + "' failed: " + std::strerror(errno));
  }
}

LiveRecordFiles::~LiveRecordFiles() {
  if (csv_fd_ >= 0) ::close(csv_fd_);
  if (npy_fd_ >= 0) ::close(npy_fd_);
}

void LiveRecordFiles::add(const std::string &row, const double *record) {
  rows_ += row;
  if (npy_fd_ >= 0) {
    const size_t n = static_cast<size_t>(channels_) * points_;
    const size_t at = data_.size();
    // Each value takes 8 bytes; e.g. 2 channels of 512 points add 8192 bytes per record.
    data_.resize(at + n * 8);
    // Little-endian float64, whatever the host.
    for (size_t i = 0; i < n; ++i) {
      uint64_t bits;
      std::memcpy(&bits, record + i, 8);
      // Byte b takes bits 8b to 8b+7, lowest first, which gives little-endian order on any host.
      for (int b = 0; b < 8; ++b) data_[at + 8 * i + b] = static_cast<unsigned char>(bits >> (8 * b));
    }
  }
  ++pending_;
}

void LiveRecordFiles::flush_if_due() {
  // Nothing is written while no record is pending, however long it has been since the last flush.
  if (pending_ > 0 && std::chrono::steady_clock::now() - last_ >= std::chrono::seconds(1)) flush();
}

void LiveRecordFiles::flush() {
  // The clock restarts even when the flush finds nothing to write.
  last_ = std::chrono::steady_clock::now();
  if (pending_ == 0) return;
  write_all(csv_fd_, rows_.data(), rows_.size(), csv_name_);
  rows_.clear();
  if (npy_fd_ >= 0) {
    write_all(npy_fd_, data_.data(), data_.size(), npy_name_);
    data_.clear();
    // The header is rewritten only after the data bytes, so it never counts records whose bytes
    // are not yet written.
    write_header(npy_fd_, flushed_ + pending_, channels_, points_, npy_name_);
  }
  flushed_ += pending_;
  pending_ = 0;
}

void replace_file(const std::string &name, const std::string &text) {
  OutputFile f(name);
  f.write(text.data(), text.size());
  f.commit();
}

} // namespace track
