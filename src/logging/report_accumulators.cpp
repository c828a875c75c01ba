/*
 * Folds a run's events into report state and later turns that state into sorted file rows.
 * record() keeps one row per file name, found through summary_index, and remembers which rows
 * completed and in what order. completed_files() lists the finalized files from those rows;
 * build_file_rows() takes such a list, groups it by name and joins each group with its collected
 * row.
 */
#include "logging/report_accumulators.h"

#include <algorithm>
#include <type_traits>

namespace zarvin {
namespace {

// The omitted counter is one total shared by the six capped lists, so it does not tell which of
// them overflowed. With 1000 rows held, the next one is dropped and adds 1: the earliest rows are
// the ones kept.
template <typename Row>
void add_row(std::vector<Row>& list, const Row& row, uint64_t& omitted) {
  if (list.size() < kDetailLimitPerCategory) {
    list.push_back(row);
  } else {
    ++omitted;
  }
}

}  // namespace

// The pointer leads into file_summaries, so it may dangle after the next add_summary(), when the
// vector can reallocate.
FileSummary* ReportAccumulators::row_of(std::string_view name) {
  const std::optional<size_t> at = summary_index.find(name);
  return at ? &file_summaries[*at] : nullptr;
}

const FileSummary* ReportAccumulators::summary_of(std::string_view name) const {
  const std::optional<size_t> at = summary_index.find(name);
  return at ? &file_summaries[*at] : nullptr;
}

// The row is pushed first, as its index entry is the position it then holds. completed grows along
// with it because record() and leftovers_still_cut() read it at that position without a range
// check. Callers look the name up beforehand; nothing here stops a second row for it.
FileSummary& ReportAccumulators::add_summary(FileSummary row) {
  file_summaries.push_back(std::move(row));
  completed.push_back(false);
  summary_index.add(file_summaries.size() - 1);
  return file_summaries.back();
}

std::vector<ExtractedFile> ReportAccumulators::completed_files() const {
  std::vector<ExtractedFile> files;
  files.reserve(completed_rows.size());
  for (const uint32_t at : completed_rows) {
    const FileSummary& row = file_summaries[at];
    files.push_back(ExtractedFile{row.name, row.final_size, row.truncated});
  }
  return files;
}

std::vector<ExtractedFile> ReportAccumulators::leftovers_still_cut() const {
  std::vector<ExtractedFile> files;
  for (const ExtractedFile& f : incomplete_leftovers) {
    const std::optional<size_t> at = summary_index.find(f.name);
    // A completed row settles the leftover even when the new file is itself truncated. A name that
    // was merely started leaves its leftover in the list.
    if (!at || !completed[*at]) files.push_back(f);
  }
  return files;
}

void ReportAccumulators::record(const ExtractionEvent& e) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::Started>) {
          pid = v.pid;
        } else if constexpr (std::is_same_v<T, event::SourceOpened>) {
          sources.push_back(v);
        } else if constexpr (std::is_same_v<T, event::FileStarted>) {
          if (FileSummary* row = row_of(v.name)) {
            row->declared_size = v.expected_size;
          } else {
            // Until a completion arrives the file counts as wholly missing: declared 700 gives
            // final 0, truncated, missing 700.
            add_summary(FileSummary{v.name, v.expected_size, 0, true, v.expected_size});
          }
        } else if constexpr (std::is_same_v<T, event::FileCompleted>) {
          FileSummary* row = row_of(v.name);
          if (row == nullptr) row = &add_summary(FileSummary{v.name, 0, 0, false, 0});
          row->declared_size = v.expected_size;
          row->final_size = v.size;
          row->truncated = v.truncated;
          row->missing_bytes = missing_bytes(row->declared_size, row->final_size);
          // Repeats of a rebuilt file leave its mark.
          if (v.rebuilt_from.value > 0) row->rebuilt_from = v.rebuilt_from.value;
          // Only the file's last word on it counts.
          row->incomplete_reason = v.truncated ? v.incomplete_reason.text : std::string();
          // The row's position, for a found row and a just added one alike. A repeated completion
          // updates the values above but keeps the file's first place in completed_rows.
          const size_t at = static_cast<size_t>(row - file_summaries.data());
          if (!completed[at]) {
            completed[at] = true;
            completed_rows.push_back(static_cast<uint32_t>(at));
          }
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
        } else if constexpr (std::is_same_v<T, event::IncompleteLeftovers>) {
          incomplete_leftovers = v.files;
        }
        // progress, scanning, finished and failed leave nothing to collect.
      },
      e);
}

std::vector<FileRowSource> file_row_order(const std::vector<ExtractedFile>& files) {
  // Positions only: the names are compared where they are, never copied.
  std::vector<uint32_t> order(files.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stability keeps equal names in list order, which makes the ends of a group its first and last
  // file. For names b, a, b the order becomes 1, 0, 2 and the rows {1, 1} and {0, 2}.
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
  if (const FileSummary* summary = acc.summary_of(last.name)) {
    row = *summary;
  } else {
    row.name = last.name;
    row.declared_size = files[source.first].size;
  }
  // The list wins over a collected row here, and missing_bytes has to follow it. Two files of one
  // name that no event reported, 500 and then 300 bytes long, give declared 500, final 300,
  // missing 200.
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
