#include "logging/report_accumulators.h"

#include <algorithm>
#include <type_traits>
#include <unordered_map>

namespace zarvin {
namespace {

template <typename Row>
void add_row(std::vector<Row>& list, const Row& row, uint64_t& omitted) {
  if (list.size() < kDetailLimitPerCategory) {
    list.push_back(row);
  } else {
    ++omitted;
  }
}

}  // namespace

void ReportAccumulators::record(const ExtractionEvent& e) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::Started>) {
          pid = v.pid;
        } else if constexpr (std::is_same_v<T, event::SourceOpened>) {
          sources.push_back(v);
        } else if constexpr (std::is_same_v<T, event::FileStarted>) {
          auto it = file_summaries.find(v.name);
          if (it != file_summaries.end()) {
            it->second.declared_size = v.expected_size;
          } else {
            file_summaries.emplace(
                v.name, FileSummary{v.name, v.expected_size, 0, true, v.expected_size});
          }
        } else if constexpr (std::is_same_v<T, event::FileCompleted>) {
          FileSummary& s = file_summaries[v.name];
          s.name = v.name;
          s.declared_size = v.expected_size;
          s.final_size = v.size;
          s.truncated = v.truncated;
          s.missing_bytes = missing_bytes(s.declared_size, s.final_size);
        } else if constexpr (std::is_same_v<T, event::HeaderRejected>) {
          add_row(rejected_headers, v, omitted_detail_rows);
        } else if constexpr (std::is_same_v<T, event::SkippedRepeat>) {
          add_row(skipped_repeats, v.name, omitted_detail_rows);
        } else if constexpr (std::is_same_v<T, event::Promoted>) {
          add_row(promotions, v, omitted_detail_rows);
        } else if constexpr (std::is_same_v<T, event::Resynced>) {
          add_row(resyncs, v, omitted_detail_rows);
        } else if constexpr (std::is_same_v<T, event::FalsePositiveMagic>) {
          add_row(false_positives, v, omitted_detail_rows);
        } else if constexpr (std::is_same_v<T, event::DamagedName>) {
          add_row(damaged_names, v, omitted_detail_rows);
        }
        // progress, scanning, finished and failed leave nothing to collect.
      },
      e);
}

std::vector<FileRowSource> file_row_order(const std::vector<ExtractedFile>& files) {
  // Positions only: the names are compared where they are, never copied.
  std::vector<uint32_t> order(files.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return files[a].name < files[b].name; });
  std::vector<FileRowSource> rows;
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && files[order[j]].name == files[order[i]].name) ++j;
    rows.push_back(FileRowSource{order[i], order[j - 1]});
    i = j;
  }
  return rows;
}

FileSummary file_summary(const ReportAccumulators& acc, const std::vector<ExtractedFile>& files,
                         FileRowSource source) {
  const ExtractedFile& last = files[source.last];
  FileSummary row;
  auto summary = acc.file_summaries.find(last.name);
  if (summary != acc.file_summaries.end()) {
    row = summary->second;
  } else {
    row.name = last.name;
    row.declared_size = files[source.first].size;
  }
  row.final_size = last.size;
  row.truncated = last.truncated;
  row.missing_bytes = missing_bytes(row.declared_size, row.final_size);
  return row;
}

std::vector<FileSummary> build_file_rows(const ReportAccumulators& acc,
                                         const std::vector<ExtractedFile>& files) {
  std::vector<FileSummary> rows;
  for (const FileRowSource source : file_row_order(files)) {
    rows.push_back(file_summary(acc, files, source));
  }
  return rows;
}

}  // namespace zarvin
