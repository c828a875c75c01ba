// "Download all": the shared files as one .zip of stored entries, served from
// its computed layout (see zip_layout.h): the headers are made as they are
// sent, the files' bytes read from the disk, and any byte range of it can be
// sent on its own, so a phone resumes a download that broke off. The CRC-32
// of each file comes from the share's checksum pass; nothing is kept but the
// member list and one 64 KiB piece.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging/extraction_event.h"
#include "wifi_share/share_checksums.h"
#include "wifi_share/zip_layout.h"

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
  std::string name;            // "/" between folders
  std::filesystem::path path;  // where it is read from; empty for generated text
  uint64_t size = 0;           // bytes the entry holds
  int64_t mtime = 0;           // seconds since the epoch
  std::string text;            // the body of a generated entry (no path)
  FileStamp stamp;             // the file as it was found (no path: zero)
  std::size_t source = 0;      // its place in the shared list (no path: 0)

  bool operator==(const ArchiveMember&) const = default;
};

// The archive's entries for the shared files that still resolve to regular
// files under `output_dir`, in the shared order, with "INCOMPLETE.txt" first
// when some of them are incomplete.
std::vector<ArchiveMember> archive_members(const std::filesystem::path& output_dir,
                                           std::span<const ExtractedFile> files);

// The body of "INCOMPLETE.txt" for these names.
std::string incomplete_list_text(std::span<const std::string> names);

// The archive of one member list: its layout, and the validator that tells
// it from the archive of other members or of other versions of the files.
class ShareArchive {
 public:
  // Nothing when a name is too long for a zip header.
  static std::optional<ShareArchive> of(std::vector<ArchiveMember> members);

  uint64_t length() const { return layout_.length(); }
  // A strong entity tag, quoted: the same for the same names, sizes and file
  // versions, so a resumed download goes on only in the archive it began.
  const std::string& etag() const { return etag_; }
  const std::vector<ArchiveMember>& members() const { return members_; }
  const ZipLayout& layout() const { return layout_; }

 private:
  ShareArchive(std::vector<ArchiveMember> members, ZipLayout layout, std::string etag)
      : members_(std::move(members)), layout_(std::move(layout)), etag_(std::move(etag)) {}

  std::vector<ArchiveMember> members_;
  ZipLayout layout_;
  std::string etag_;
};

// The CRC-32 of a file member's bytes, or nothing when it is not to be had or
// was taken of another version of the file than the member's.
using MemberChecksum = std::function<std::optional<uint32_t>(const ArchiveMember&)>;

// The checksums of the share's pass; waits for the pass where it has not got
// that far, until `stop` is set.
MemberChecksum checksums_from(const ShareChecksums& checksums, const std::atomic<bool>& stop);

// Takes the archive's bytes in order; false ends the archive (the peer is
// gone, or the share stops).
using ArchiveSink = std::function<bool(std::string_view bytes)>;

enum class ArchiveOutcome { Complete, Cut, FileChanged };

// Sends `length` bytes of the archive from byte `first` to `sink`, in pieces
// of at most 64 KiB. A file that cannot be opened, is not the version the
// member was found as, or whose checksum is not to be had ends the bytes
// early: their length was announced already.
ArchiveOutcome write_share_archive(const ShareArchive& archive, uint64_t first, uint64_t length,
                                   const MemberChecksum& checksum_of, const ArchiveSink& sink,
                                   const std::atomic<bool>& stop);

}  // namespace zarvin
