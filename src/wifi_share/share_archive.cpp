/*
 * Builds one stored zip out of the shared files and streams any byte range of it.
 * archive_members() resolves and stats the files into a member list, ShareArchive::of() fixes the
 * layout and the entity tag from that list, and write_share_archive() walks the layout's parts
 * from the first byte asked for. Headers are generated and file bytes read as they are needed, and
 * both pass through PieceWriter to the sink. The stamp taken in the first step holds it together:
 * opening a file and accepting its checksum both demand that same stamp, so the bytes sent agree
 * with the sizes the layout was computed from.
 */
#include "wifi_share/share_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/unique_fd.h"
#include "wifi_share/listing_page.h"
#include "wifi_share/share_connection.h"
#include "wifi_share/shared_path.h"

namespace zarvin {

namespace {

// 64-bit FNV-1a: the entity tag's digest. Only this process compares the
// tags it made, so any well-spread hash serves.
class TagDigest {
 public:
  void add(std::string_view bytes) {
    for (char c : bytes) {
      value_ ^= static_cast<uint8_t>(c);
      value_ *= 0x100000001b3ull;
    }
    add_number(bytes.size());  // "ab"+"c" and "a"+"bc" differ
  }
  // Feeds all eight bytes, lowest first. The fixed width keeps neighbouring numbers apart without
  // a separator.
  void add_number(uint64_t n) {
    for (int i = 0; i < 8; ++i) {
      value_ ^= (n >> (8 * i)) & 0xff;
      value_ *= 0x100000001b3ull;
    }
  }
  uint64_t value() const { return value_; }

 private:
  uint64_t value_ = 0xcbf29ce484222325ull;
};

// Hashes each member's stamp along with its name and size, so a file rewritten with equally many
// bytes still changes the tag. Member order counts too, as each step depends on the value before
// it.
std::string entity_tag(std::span<const ArchiveMember> members, uint64_t length) {
  TagDigest digest;
  for (const ArchiveMember& m : members) {
    digest.add(m.name);
    digest.add(m.path.native());
    digest.add(m.text);
    for (uint64_t n :
         {m.size, static_cast<uint64_t>(m.mtime), m.stamp.device, m.stamp.inode, m.stamp.size,
          static_cast<uint64_t>(m.stamp.mtime_ns), static_cast<uint64_t>(m.stamp.ctime_ns)}) {
      digest.add_number(n);
    }
  }
  char text[64];
  // Needs at most 36 bytes with the quotes and the terminator. A length of 4096 ends the tag in
  // "-1000".
  std::snprintf(text, sizeof text, "\"%016llx-%llx\"",
                static_cast<unsigned long long>(digest.value()),
                static_cast<unsigned long long>(length));
  return text;
}

// Fills 64 KiB pieces and hands each full one to the sink.
class PieceWriter {
 public:
  // Keeps a reference to the sink, which must outlive the writer.
  explicit PieceWriter(const ArchiveSink& sink) : sink_(sink), piece_(new char[kBodyPiece]) {}

  // Flushes only when the piece is full and more bytes wait, so the tail stays here until flush().
  // With 65,000 bytes held in a 64 KiB piece, appending 1,000 copies 536, flushes, then stores the
  // other 464.
  bool append(std::string_view bytes) {
    while (!bytes.empty()) {
      if (room() == 0 && !flush()) return false;
      const std::size_t n = std::min(room(), bytes.size());
      std::memcpy(piece_.get() + used_, bytes.data(), n);
      used_ += n;
      bytes.remove_prefix(n);
    }
    return true;
  }
  // Reads up to min(room, `want`) bytes of `fd` at `offset` into the piece:
  // the bytes read, 0 at the file's end, -1 on an error, -2 when the sink
  // refused the full piece before it.
  ssize_t read_from(int fd, uint64_t offset, uint64_t want) {
    if (room() == 0 && !flush()) return -2;
    // `want` must be above 0: a read of no bytes returns 0, which callers take for the file's end.
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(room(), want));
    ssize_t got;
    do {
      got = ::pread(fd, piece_.get() + used_, n, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got > 0) used_ += static_cast<std::size_t>(got);
    return got;
  }
  bool flush() {
    if (used_ == 0) return true;
    const bool taken = sink_(std::string_view(piece_.get(), used_));
    // The piece is emptied even when the sink refused it, so those bytes are lost and the caller
    // has to end the archive.
    used_ = 0;
    return taken;
  }

 private:
  std::size_t room() const { return kBodyPiece - used_; }
  const ArchiveSink& sink_;
  std::unique_ptr<char[]> piece_;
  std::size_t used_ = 0;
};

// The one file a range is reading from, kept open across its pieces.
class OpenMember {
 public:
  // The file of `member` checked against the version it was found as.
  bool open(const ArchiveMember& member) {
    // Members are told apart by address, so the member list must not change or move while a range
    // is being written.
    if (current_ == &member) return true;
    // Cleared before file_ is replaced; otherwise a failed open would leave the former member
    // marked as open on a descriptor that is no longer its own.
    current_ = nullptr;
    // O_NOFOLLOW and O_NONBLOCK as for a single download: a link or a FIFO
    // swapped in after the check is refused, never followed or waited on.
    file_ = UniqueFd(::open(member.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (!file_.valid() || ::fstat(file_.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        stamp_of(st) != member.stamp) {
      return false;
    }
    current_ = &member;
    return true;
  }
  int fd() const { return file_.get(); }

 private:
  const ArchiveMember* current_ = nullptr;
  UniqueFd file_;
};

}  // namespace

std::string incomplete_list_text(std::span<const std::string> names) {
  std::string text =
      "These files were cut short in reception and are incomplete:\n"
      "\u0627\u06CC\u0646 \u0641\u0627\u06CC\u0644\u200C\u0647\u0627 \u0646\u0627\u0642\u0635 "
      "\u062F\u0631\u06CC\u0627\u0641\u062A \u0634\u062F\u0647\u200C\u0627\u0646\u062F:\n\n";
  for (const std::string& name : names) text += name + "\n";
  return text;
}

std::vector<ArchiveMember> archive_members(const std::filesystem::path& output_dir,
                                           std::span<const ExtractedFile> files) {
  std::vector<ArchiveMember> members;
  std::vector<std::string> incomplete;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ExtractedFile& file = files[i];
    const std::string name = display_name(file.name);
    std::optional<std::filesystem::path> path = resolve_shared_path(output_dir, name);
    struct stat st;
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ArchiveMember member;
    member.name = name;
    member.path = *path;
    member.size = static_cast<uint64_t>(st.st_size);
    member.mtime = st.st_mtime;
    member.stamp = stamp_of(st);
    // The index in `files`, not in `members`: if the second of three files is gone, the third
    // becomes members[1] with source 2, and its checksum is still found.
    member.source = i;
    members.push_back(std::move(member));
    if (file.truncated) incomplete.push_back(name);
  }
  if (!incomplete.empty()) {
    // A shared file may carry the list's name itself; the list then steps aside.
    std::string list_name(kIncompleteListName);
    auto taken = [&](const std::string& candidate) {
      for (const ArchiveMember& m : members) {
        if (m.name == candidate) return true;
      }
      return false;
    };
    // Tries INCOMPLETE_2.txt, then INCOMPLETE_3.txt and so on; it ends because the members are
    // finite in number.
    for (int n = 2; taken(list_name); ++n) list_name = "INCOMPLETE_" + std::to_string(n) + ".txt";
    ArchiveMember list;
    list.name = list_name;
    list.text = incomplete_list_text(incomplete);
    list.size = list.text.size();
    // front() exists, since a name enters `incomplete` only after its member was added. A file's
    // time rather than the clock's keeps the entity tag equal between requests.
    list.mtime = members.front().mtime;
    members.insert(members.begin(), std::move(list));
  }
  return members;
}

std::optional<ShareArchive> ShareArchive::of(std::vector<ArchiveMember> members) {
  std::vector<ZipEntry> entries;
  entries.reserve(members.size());
  // Entries are made in member order, so an entry number in the layout is also an index into
  // members().
  for (const ArchiveMember& m : members)
    entries.push_back({m.name, m.size, dos_date_time(m.mtime)});
  std::optional<ZipLayout> layout = ZipLayout::of(std::move(entries));
  if (!layout) return std::nullopt;
  // Taken before the members are moved into the archive below.
  std::string etag = entity_tag(members, layout->length());
  return ShareArchive(std::move(members), std::move(*layout), std::move(etag));
}

// The returned function holds references to both arguments and must not outlive them. `source`
// indexes the checksums, so they must come from the same file list as the members.
MemberChecksum checksums_from(const ShareChecksums& checksums, const std::atomic<bool>& stop) {
  return [&checksums, &stop](const ArchiveMember& member) -> std::optional<uint32_t> {
    std::optional<TakenChecksum> taken = checksums.wait_for(member.source, stop);
    if (!taken || taken->stamp != member.stamp) return std::nullopt;
    return taken->crc;
  };
}

ArchiveOutcome write_share_archive(const ShareArchive& archive, uint64_t first, uint64_t length,
                                   const MemberChecksum& checksum_of, const ArchiveSink& sink,
                                   const std::atomic<bool>& stop) {
  const ZipLayout& layout = archive.layout();
  const std::vector<ArchiveMember>& members = archive.members();
  // Clamps by subtraction, so first + length cannot overflow. With 1000 bytes in all, first 900
  // and length 500 end at 1000; a first at or past the end sends nothing and counts as Complete.
  const uint64_t end =
      first >= layout.length() ? first : first + std::min(length, layout.length() - first);
  PieceWriter out(sink);
  OpenMember file;
  auto crc_of = [&](const ArchiveMember& m) -> std::optional<uint32_t> {
    // Generated text has no checksum slot; its source of 0 would fetch that of the first shared
    // file.
    if (m.path.empty()) return crc32_of(m.text);
    return checksum_of(m);
  };
  // What was made before a file that changed still goes out: a phone can
  // resume from there once the share is right again.
  auto changed = [&] {
    (void)out.flush();
    return ArchiveOutcome::FileChanged;
  };
  for (uint64_t at = first; at < end;) {
    if (stop.load()) return ArchiveOutcome::Cut;
    const ZipLayout::Part part = layout.part_at(at);
    // For a part at offset 100 of length 50, with `at` 120 and `end` 140, `within` is 20 and
    // `take` is min(30, 20) = 20.
    const uint64_t within = at - part.offset;
    const uint64_t take = std::min(part.length - within, end - at);
    if (part.kind == ZipLayout::PartKind::EndRecords) {
      if (!out.append(std::string_view(layout.end_records()).substr(within, take)))
        return ArchiveOutcome::Cut;
      at += take;
      continue;
    }
    const ArchiveMember& member = members[part.entry];
    if (part.kind == ZipLayout::PartKind::Data && !member.path.empty()) {
      if (!file.open(member)) return changed();
      for (uint64_t done = 0; done < take;) {
        if (stop.load()) return ArchiveOutcome::Cut;
        // pread gets its position each time, so a range may begin in the middle of a file and
        // nothing depends on the descriptor's own offset.
        const ssize_t n = out.read_from(file.fd(), within + done, take - done);
        if (n == -2) return ArchiveOutcome::Cut;
        if (n <= 0) return changed();  // a read error, or it ended early
        done += static_cast<uint64_t>(n);
      }
    } else {
      // Made whole and then cut to the range, so a range may start or stop inside a header.
      std::string bytes;
      switch (part.kind) {
        case ZipLayout::PartKind::Data:
          bytes = member.text;
          break;
        case ZipLayout::PartKind::LocalHeader:
        case ZipLayout::PartKind::CentralRecord: {
          // May wait for the checksum pass. A range that begins in a file's data needs that file's
          // checksum only if it reaches the central record.
          std::optional<uint32_t> crc = crc_of(member);
          // A missing checksum has two causes: the wait was stopped, which is a Cut, or the file
          // changed or could not be read.
          if (!crc) return stop.load() ? ArchiveOutcome::Cut : changed();
          bytes = part.kind == ZipLayout::PartKind::LocalHeader
                      ? layout.local_header(part.entry, *crc)
                      : layout.central_record(part.entry, *crc);
          break;
        }
        // Handled before the switch; listed so that each part kind has a case.
        case ZipLayout::PartKind::EndRecords:
          break;
      }
      if (!out.append(std::string_view(bytes).substr(within, take))) return ArchiveOutcome::Cut;
    }
    at += take;
  }
  // Sends the last, partly filled piece; until the sink takes it the range is not complete.
  return out.flush() ? ArchiveOutcome::Complete : ArchiveOutcome::Cut;
}

}  // namespace zarvin
