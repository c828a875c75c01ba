// Turns a record's raw name bytes into a safe, unique relative output path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/file_ops.h"
#include "base/folder_layout.h"

namespace zarvin {

// Decodes raw name bytes into text (UTF-16LE by mark, NUL segments, UTF-8 or
// the better-scoring of UTF-8 and the WHATWG mark sniff / windows-1256).
std::string decode_record_name(std::span<const uint8_t> raw);

// Cuts a file name so that it, with `suffix` inserted before its extension,
// fits in 255 bytes without splitting a UTF-8 character.
std::string limit_name(std::string_view name, std::string_view suffix);

// The relative path as text with every "\" replaced by "/".
std::string display_name(const std::filesystem::path& relative);

// Full Unicode lower-casing of UTF-8 text (invalid bytes pass through).
std::string unicode_lower(std::string_view text);
// Full Unicode upper-casing of UTF-8 text (invalid bytes pass through).
std::string unicode_upper(std::string_view text);

// Per-run naming state: which decoded names went to which output paths.
class OutputNaming {
 public:
  // `canonical_output_dir` is the output folder with links resolved, when that
  // worked at the start of the run; `input_paths_lower` are the lowercased
  // canonical paths of the recordings.
  void configure(std::filesystem::path output_dir,
                 std::optional<std::filesystem::path> canonical_output_dir,
                 std::vector<std::string> input_paths_lower, FileOps& ops = FileOps::system());
  // The same for a run into `output_dir` from `sources`, resolved through
  // `ops` at the start of the run.
  void configure_for_run(const std::filesystem::path& output_dir,
                         const std::vector<std::filesystem::path>& sources, FileOps& ops);

  // Always succeeds with a relative path inside the output folder.
  std::filesystem::path derive_output_name(std::span<const uint8_t> raw);

  // Update mode: a name held on disk by a regular file that `reusable`
  // accepts is given as it is (not numbered), so that the store can compare
  // the record with that file or complete it.
  void reuse_existing(std::function<bool(const std::filesystem::path&)> reusable);
  // The names the versions of the last name derived go by: the name itself
  // (n = 1), then its numbered names (n = 2, 3, ...).
  std::filesystem::path version_name(uint64_t n) const;
  // The record of the last name derived goes to `relative` (one of its
  // version names), and so do its repeats from now on.
  void settle_version(const std::filesystem::path& relative);
  // `is_taken` apart from what is on disk and from the last name derived's
  // own assignment: whether the version name `relative` is barred to it.
  bool is_taken_in_run(const std::filesystem::path& relative) const;

  // Whether `relative` is reserved, assigned in this run, on disk (a dangling
  // link too) or leads to a recording.
  bool is_taken(const std::filesystem::path& relative) const;

  // Whether `path`, with the links of its folder resolved, is one of the
  // recordings (compared as lowercased text).
  bool names_a_recording(const std::filesystem::path& path) const;

 private:
  bool is_input_path(const std::string& lowered) const;
  void assign(const std::string& decoded, const std::filesystem::path& relative);

  FileOps* ops_ = &FileOps::system();
  std::filesystem::path output_dir_;
  std::optional<std::filesystem::path> canonical_output_dir_;
  std::unordered_set<std::string> input_paths_lower_;
  // Their last components: a name that is none of them cannot lead to a
  // recording, whatever its folder resolves to, and costs no resolving.
  std::unordered_set<std::string> input_names_lower_;
  std::unordered_map<std::string, std::filesystem::path> assigned_;
  // The lowercased values of `assigned_`, so a taken test is one lookup.
  std::unordered_set<std::string> assigned_lower_;
  // Names that went out as they came and have no case to lower (most do):
  // kept once here instead of three times above.
  std::unordered_set<std::string> assigned_as_is_;
  // Per wanted path: the next "_n" suffix to try.
  std::unordered_map<std::string, uint64_t> next_suffix_;
  uint64_t unnamed_counter_ = 0;
  std::function<bool(const std::filesystem::path&)> reusable_;
  // The last name derived (not an unnamed one): decoded, joined, last part.
  std::string last_decoded_;
  std::filesystem::path last_joined_;
  std::string last_final_component_;
};

}  // namespace zarvin
