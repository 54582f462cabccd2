// The output files of a tracking run, written under temporary names and
// renamed into place together once the run has completed; those of a live
// run written under their final names as the records come (live_files.h).
#ifndef NARO_TRACK_OUTPUTS_H
#define NARO_TRACK_OUTPUTS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io.h"
#include "live_files.h"
#include "options.h"

namespace track {

// Output base name: --output without a known extension, or the recording's
// name without folder and extension plus "-orders" or "-edges" (in the
// --output folder when --output names an existing folder or ends in '/').
std::string output_base(const Options &o);

class Outputs {
public:
  // Creates the files ("-o DIR/" creates DIR); throws ToolError.
  Outputs(const Options &o, const std::vector<int> &out_channels, int32_t record_length);
  const std::string &base() const { return base_; }
  bool npy() const { return npy_ != nullptr || (live_ && live_->npy()); }
  // One record: its number, trigger time, RPM, highest valid order and
  // `values` points (channels x points).
  void write_record(long long index, double t, double rpm, double max_valid, const double *rec, int64_t values);
  // The .json, written by `fill` piece by piece (a live run's after its
  // records are flushed, under its final name at once).
  void write_metadata(const std::function<void(OutputFile &)> &fill);
  // Every file under its final name.
  void commit();
  // A live run: writes the records so far when the last batch is a second
  // old, and the .json in place at once.
  void flush_if_due();
  void write_metadata_now(const std::string &text);

private:
  std::string base_;
  std::unique_ptr<OutputFile> csv_;
  std::unique_ptr<NpyWriter> npy_;
  std::unique_ptr<OutputFile> meta_;
  std::unique_ptr<LiveRecordFiles> live_;
};

} // namespace track

#endif
