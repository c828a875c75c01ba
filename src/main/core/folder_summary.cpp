/*
 * Sums up an output folder as one JSON object: the files it holds now, how many of them are cut,
 * and what the last report says of its run. The counts come from the disc and `lastRun` from the
 * report, so the two can differ. A folder with neither index nor report, or with an index that
 * cannot be read, gives null.
 */
#include "main/core/folder_summary.h"

#include <sys/stat.h>

#include <string>

#include "base/file_io.h"
#include "extractor/folder_index.h"
#include "logging/diagnostic_report.h"
#include "main/core/folder_files.h"

namespace zarvin {

namespace fs = std::filesystem;

namespace {

using OrderedJson = nlohmann::ordered_json;

// lstat counts a dangling link as present, so an index behind one is not taken for a missing
// index.
bool exists_nofollow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A missing key, a negative number, a fraction or text gives 0.
uint64_t count_or_zero(const nlohmann::json& totals, const char* key) {
  const auto it = totals.find(key);
  return it != totals.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// What the report of the last run says it added; null without a readable one.
OrderedJson last_run(const fs::path& output_dir) {
  StatusOr<std::string> text = read_whole_file(output_dir / kReportFileName);
  if (!text) return nullptr;
  const nlohmann::json report = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // A parse failure gives a discarded value, which is no object and leaves here too.
  if (!report.is_object() || !report.contains("totals") || !report["totals"].is_object())
    return nullptr;
  const nlohmann::json& totals = report["totals"];
  OrderedJson run = OrderedJson::object();
  run["endState"] = totals.value("end_state", std::string());
  run["files"] = count_or_zero(totals, "file_count");
  run["incomplete"] = count_or_zero(totals, "truncated_count");
  run["alreadyInFolder"] = count_or_zero(totals, "alreadyInFolder");
  const auto started = report.find("started_unix_ms");
  run["startedUnixMs"] =
      started != report.end() && started->is_number_integer() ? started->get<int64_t>() : 0;
  return run;
}

}  // namespace

OrderedJson folder_summary_json(const fs::path& output_dir) {
  const bool has_index = exists_nofollow(output_dir / kFolderMemoryName / kFolderIndexName);
  const bool has_report = exists_nofollow(output_dir / kReportFileName);
  if (!has_index && !has_report) return nullptr;
  // A damaged index is not read around: the folder's memory is not known.
  if (has_index && !read_folder_index(output_dir)) return nullptr;

  uint64_t files = 0;
  uint64_t incomplete = 0;
  for (const ExtractedFile& f : folder_files(output_dir)) {
    files += 1;
    incomplete += f.truncated ? 1 : 0;
  }
  OrderedJson summary = OrderedJson::object();
  summary["files"] = files;
  summary["incomplete"] = incomplete;
  // Null here when only the index exists; the counts still stand.
  summary["lastRun"] = last_run(output_dir);
  return summary;
}

}  // namespace zarvin
