// "Download all": the shared files as one .zip streamed straight from the
// disk. Entries are stored, not compressed (broadcast files are mostly
// compressed already), names are flagged UTF-8, and ZIP64 records appear once
// an entry or an offset passes 4 GiB or the entries pass 65,535. libarchive
// writes the archive through a callback, so nothing is kept but the central
// directory (a few dozen bytes a file) and one 64 KiB piece.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging/extraction_event.h"

namespace zarvin {

// The route of the archive under the share's address. Output names never
// hold ":", so no shared file can take this name.
inline constexpr std::string_view kArchiveRoute = ":all.zip";
// The name a phone saves the archive under.
inline constexpr std::string_view kArchiveDownloadName = "zarvin-files.zip";
// Lists the incomplete files when there are any.
inline constexpr std::string_view kIncompleteListName = "INCOMPLETE.txt";

// One file as it goes into the archive.
struct ArchiveMember {
  std::string name;             // "/" between folders
  std::filesystem::path path;   // where it is read from; empty for generated text
  uint64_t size = 0;            // bytes the entry holds
  int64_t mtime = 0;            // seconds since the epoch
  std::string text;             // the body of a generated entry (no path)

  bool operator==(const ArchiveMember& other) const {
    return name == other.name && path == other.path && size == other.size && text == other.text;
  }
};

// The archive's entries for the shared files that still resolve to regular
// files under `output_dir`, in the shared order, with "INCOMPLETE.txt" first
// when some of them are incomplete.
std::vector<ArchiveMember> archive_members(const std::filesystem::path& output_dir,
                                           std::span<const ExtractedFile> files);

// The body of "INCOMPLETE.txt" for these names.
std::string incomplete_list_text(std::span<const std::string> names);

// Takes the archive's bytes in order; false ends the archive (the peer is
// gone, or the share stops).
using ArchiveSink = std::function<bool(std::string_view bytes)>;

enum class ArchiveOutcome { Complete, Cut, FileChanged, WriterFailed };

// Writes the whole archive to `sink`, reading each file as it goes. A file
// that cannot be opened or does not hold its recorded size any more ends the
// archive early: its length was announced already.
ArchiveOutcome write_share_archive(std::span<const ArchiveMember> members, const ArchiveSink& sink,
                                   const std::atomic<bool>& stop);

// The exact byte length of the archive of `members`, found by writing it with
// zero bytes in place of the files' contents (the layout depends only on the
// names and sizes). About half a second a GiB, so a share keeps the answer.
std::optional<uint64_t> share_archive_length(std::span<const ArchiveMember> members);

// Remembers the archive length of one member list, so that a HEAD and the
// GET after it, or eight phones at once, measure once.
class ArchiveLengthCache {
 public:
  std::optional<uint64_t> length_of(const std::vector<ArchiveMember>& members);

 private:
  std::mutex mutex_;
  std::vector<ArchiveMember> members_;
  std::optional<uint64_t> length_;
};

}  // namespace zarvin
