// The record files of a live run, on disk as the records come: written under
// their final names and flushed in batches, at most a second apart, in an
// order that leaves readable files after any stop, a kill included.
//
// The .csv rows of a batch are written first, then its .npy records, then the
// .npy header is rewritten in place (it is padded to a fixed size) to count
// the records written. At any moment the header counts only records whose
// bytes and .csv rows are already in the files: a reader takes the records
// the header counts and as many .csv rows, and leaves anything after them (a
// batch being written when the run stopped) aside. The .json says "complete":
// false until the run has ended and its findings are in.
#ifndef NARO_TRACK_LIVE_FILES_H
#define NARO_TRACK_LIVE_FILES_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace track {

class LiveRecordFiles {
public:
  // BASE.csv with its header line, and BASE.npy for records of `channels` x
  // `points` when npy; throws ToolError.
  LiveRecordFiles(const std::string &base, bool npy, int channels, int points, const std::string &csv_header);
  ~LiveRecordFiles();
  LiveRecordFiles(const LiveRecordFiles &) = delete;
  LiveRecordFiles &operator=(const LiveRecordFiles &) = delete;
  bool npy() const { return npy_fd_ >= 0; }
  // One record: its .csv row (with its newline) and, for npy, its points.
  void add(const std::string &row, const double *record);
  // Writes the batch when the last one is a second old or more.
  void flush_if_due();
  // Writes the batch now; throws ToolError on a write error.
  void flush();
  int64_t records_flushed() const { return flushed_; }

private:
  std::string csv_name_, npy_name_;
  int csv_fd_ = -1, npy_fd_ = -1;
  int channels_ = 0, points_ = 0;
  std::string rows_;
  std::vector<unsigned char> data_;
  int64_t pending_ = 0, flushed_ = 0;
  std::chrono::steady_clock::time_point last_;
};

// Writes text to `name` through a temporary file renamed over it, so that a
// reader sees the old text or the new, never a part.
void replace_file(const std::string &name, const std::string &text);

} // namespace track

#endif
