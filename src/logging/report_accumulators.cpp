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

std::vector<FileSummary> build_file_rows(const ReportAccumulators& acc,
                                         const std::vector<ExtractedFile>& files) {
  std::vector<FileSummary> rows;
  std::unordered_map<std::string, size_t> row_of_name;
  for (const ExtractedFile& f : files) {
    auto [it, fresh] = row_of_name.try_emplace(f.name, rows.size());
    if (fresh) {
      auto summary = acc.file_summaries.find(f.name);
      if (summary != acc.file_summaries.end()) {
        rows.push_back(summary->second);
      } else {
        rows.push_back(FileSummary{f.name, f.size, 0, false, 0});
      }
    }
    FileSummary& row = rows[it->second];
    row.final_size = f.size;
    row.truncated = f.truncated;
    row.missing_bytes = missing_bytes(row.declared_size, row.final_size);
  }
  std::sort(rows.begin(), rows.end(),
            [](const FileSummary& a, const FileSummary& b) { return a.name < b.name; });
  return rows;
}

}  // namespace zarvin
