// What a run's diagnostic report collects from the events as they pass:
// the recordings read, a summary per file, and capped detail lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/row_index.h"
#include "logging/extraction_event.h"

namespace zarvin {

// Each detail list keeps at most this many rows; reported as
// "detail_limit_per_category".
inline constexpr size_t kDetailLimitPerCategory = 1000;

struct FileSummary {
  std::string name;
  uint64_t declared_size = 0;
  uint64_t final_size = 0;
  bool truncated = false;
  uint64_t missing_bytes = 0;
  uint32_t rebuilt_from = 0;        // damaged copies it was put together from
  std::string incomplete_reason{};  // why it is truncated although all of it arrived
  bool operator==(const FileSummary&) const = default;
};

// `declared` minus `final`, or 0 when nothing is missing.
inline uint64_t missing_bytes(uint64_t declared, uint64_t final_size) {
  return final_size < declared ? declared - final_size : 0;
}

struct ReportAccumulators {
  uint16_t pid = 0;
  // The detail rows are the events themselves, as they came.
  std::vector<event::SourceOpened> sources;
  // One row per byte-exact name of fileStarted or fileCompleted, in the order
  // first seen; the report sorts its rows itself.
  std::vector<FileSummary> file_summaries;
  RowIndex<FileSummary, &FileSummary::name> summary_index{file_summaries};
  // The rows a fileCompleted came for, in the order of their first one.
  std::vector<uint32_t> completed_rows;
  std::vector<bool> completed;
  std::vector<event::Resynced> resyncs;
  std::vector<event::FalsePositiveMagic> false_positives;
  std::vector<event::HeaderRejected> rejected_headers;
  std::vector<std::string> skipped_repeats;
  std::vector<event::Promoted> promotions;
  std::vector<event::DamagedName> damaged_names;
  uint64_t omitted_detail_rows = 0;
  // The cut files earlier runs left in the folder, as the run found them.
  std::vector<ExtractedFile> incomplete_leftovers;

  // Takes what the report needs from one event.
  void record(const ExtractionEvent& e);
  // The row of a name, or null.
  const FileSummary* summary_of(std::string_view name) const;
  // The finalized files as the fileCompleted events left them: one per name,
  // in the order each first completed.
  std::vector<ExtractedFile> completed_files() const;
  // The leftovers this run did not put a file of its own in place of: still
  // cut when it ends.
  std::vector<ExtractedFile> leftovers_still_cut() const;

 private:
  FileSummary* row_of(std::string_view name);
  FileSummary& add_summary(FileSummary row);
};

// Where a report row's values come from in a list of finalized files: one
// row per name, sorted by name; `last` gives the final size and mark, `first`
// the declared size when no event told it.
struct FileRowSource {
  uint32_t first = 0;
  uint32_t last = 0;
};
std::vector<FileRowSource> file_row_order(const std::vector<ExtractedFile>& files);

// The report's row for one name of that list.
FileSummary file_summary(const ReportAccumulators& acc, const std::vector<ExtractedFile>& files,
                         FileRowSource source);

// The report's file rows for a list of finalized files: one row per name
// (the later file's values, the first row's declared size), sorted by name.
std::vector<FileSummary> build_file_rows(const ReportAccumulators& acc,
                                         const std::vector<ExtractedFile>& files);

}  // namespace zarvin
