/*
 * Works out the base name of a run's outputs and writes them. A finished run writes a .csv, a .npy
 * when that format is chosen, and a .json, committed together by commit(). A live run hands its
 * records to LiveRecordFiles instead. Every method branches on live_, which is set only by the
 * constructor. The calls run as: construct, write_record per record, write_metadata, then commit.
 */
#include "outputs.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace track {

std::string output_base(const Options &o) {
  auto stem = [&]() {
    std::string name = o.input;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    size_t dot = name.rfind('.');
    // dot > 0 keeps a name that starts with its only dot whole: ".rec" gives ".rec-orders". For
    // "/data/run1.wav" the stem is "run1-orders".
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    return name + (o.edge ? "-edges" : "-orders");
  };
  std::string b = o.output;
  if (o.input == "-" && (b.empty() || b.back() == '/')) // standard input: "live-orders"
    return b + (o.edge ? "live-edges" : "live-orders");
  if (b.empty()) return stem();
  // A folder, existing or named with a trailing '/': the files go into it
  // under the recording's name.
  struct stat st;
  if (b.back() == '/') return b + stem();
  // A folder named without a trailing '/' gets one inserted before the stem.
  if (stat(b.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return b + "/" + stem();
  for (const char *ext : {".npy", ".csv", ".json"}) {
    size_t n = std::char_traits<char>::length(ext);
    // "out/x.csv" gives "out/x". A bare ".csv" is not longer than the extension, so it is kept as
    // it stands.
    if (b.size() > n && b.compare(b.size() - n, n, ext) == 0) return b.substr(0, b.size() - n);
  }
  return b;
}

Outputs::Outputs(const Options &o, const std::vector<int> &out_channels, int32_t record_length)
    : base_(output_base(o)) {
  if (!o.output.empty() && o.output.back() == '/') {
    struct stat st;
    // This runs only for a trailing '/'. Anything already at that path skips mkdir, and only the
    // last level is created.
    if (stat(o.output.c_str(), &st) != 0 && mkdir(o.output.c_str(), 0777) != 0)
      throw ToolError("cannot create folder '" + o.output + "': " + std::strerror(errno));
  }
  std::string header = "record,trigger_time,rpm,max_valid_order";
  // Point columns appear only in CSV rows. Channels {0,2} with 2 points give
  // c0_p0,c0_p1,c2_p0,c2_p1.
  if (o.format != Format::npy)
    for (int c : out_channels)
      for (int j = 0; j < record_length; ++j) header += ",c" + std::to_string(c) + "_p" + std::to_string(j);
  header += "\n";
  if (o.live_given()) {
    live_ = std::make_unique<LiveRecordFiles>(base_, o.format == Format::npy, static_cast<int>(out_channels.size()),
                                              record_length, header);
    return;
  }
  csv_ = std::make_unique<OutputFile>(base_ + ".csv");
  if (o.format == Format::npy) npy_ = std::make_unique<NpyWriter>(base_ + ".npy", static_cast<int>(out_channels.size()), record_length);
  csv_->write(header.data(), header.size());
  meta_ = std::make_unique<OutputFile>(base_ + ".json");
}

void Outputs::write_record(long long index, double t, double rpm, double max_valid, const double *rec,
                           int64_t values) {
  std::string row = std::to_string(index) + "," + exact_number(t) + "," + exact_number(rpm) + "," +
                    exact_number(max_valid);
  const bool npy = npy_ != nullptr || (live_ && live_->npy());
  // With .npy output the .csv row keeps only the four leading fields, and the points go to the
  // .npy.
  if (!npy)
    for (int64_t k = 0; k < values; ++k) row += "," + exact_number(rec[k]);
  row += "\n";
  if (live_) {
    live_->add(row, rec);
    return;
  }
  // Each record adds one .npy entry and one .csv row in the same order, so row k matches entry k.
  if (npy_) npy_->append(rec);
  csv_->write(row.data(), row.size());
}

void Outputs::write_metadata(const std::function<void(OutputFile &)> &fill) {
  if (live_) {
    live_->flush();
    // A live run's .json is written and committed at once. Otherwise `fill` writes into meta_,
    // which takes its final name only in commit().
    OutputFile f(base_ + ".json");
    fill(f);
    f.commit();
    return;
  }
  fill(*meta_);
}

void Outputs::commit() {
  if (live_) {
    live_->flush();
    return;
  }
  if (npy_) npy_->commit();
  csv_->commit();
  meta_->commit();
}

void Outputs::flush_if_due() {
  if (live_) live_->flush_if_due();
}

void Outputs::write_metadata_now(const std::string &text) { replace_file(base_ + ".json", text); }

} // namespace track
