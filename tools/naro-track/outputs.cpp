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
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    return name + (o.edge ? "-edges" : "-orders");
  };
  std::string b = o.output;
  if (b.empty()) return stem();
  // A folder, existing or named with a trailing '/': the files go into it
  // under the recording's name.
  struct stat st;
  if (b.back() == '/') return b + stem();
  if (stat(b.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return b + "/" + stem();
  for (const char *ext : {".npy", ".csv", ".json"}) {
    size_t n = std::char_traits<char>::length(ext);
    if (b.size() > n && b.compare(b.size() - n, n, ext) == 0) return b.substr(0, b.size() - n);
  }
  return b;
}

Outputs::Outputs(const Options &o, const std::vector<int> &out_channels, int32_t record_length)
    : base_(output_base(o)) {
  if (!o.output.empty() && o.output.back() == '/') {
    struct stat st;
    if (stat(o.output.c_str(), &st) != 0 && mkdir(o.output.c_str(), 0777) != 0)
      throw ToolError("cannot create folder '" + o.output + "': " + std::strerror(errno));
  }
  csv_ = std::make_unique<OutputFile>(base_ + ".csv");
  if (o.format == Format::npy) {
    npy_ = std::make_unique<NpyWriter>(base_ + ".npy", static_cast<int>(out_channels.size()), record_length);
    csv_->printf("record,trigger_time,rpm,max_valid_order\n");
  } else {
    csv_->printf("record,trigger_time,rpm,max_valid_order");
    for (int c : out_channels)
      for (int j = 0; j < record_length; ++j) csv_->printf(",c%d_p%d", c, j);
    csv_->printf("\n");
  }
  meta_ = std::make_unique<OutputFile>(base_ + ".json");
}

void Outputs::write_record(long long index, double t, double rpm, double max_valid, const double *rec,
                           int64_t values) {
  if (npy_) {
    npy_->append(rec);
    csv_->printf("%lld,%s,%s,%s\n", index, exact_number(t).c_str(), exact_number(rpm).c_str(),
                 exact_number(max_valid).c_str());
  } else {
    csv_->printf("%lld,%s,%s,%s", index, exact_number(t).c_str(), exact_number(rpm).c_str(),
                 exact_number(max_valid).c_str());
    for (int64_t k = 0; k < values; ++k) csv_->printf(",%s", exact_number(rec[k]).c_str());
    csv_->printf("\n");
  }
}

void Outputs::write_metadata(const std::string &text) { meta_->write(text.data(), text.size()); }

void Outputs::commit() {
  if (npy_) npy_->commit();
  csv_->commit();
  meta_->commit();
}

} // namespace track
