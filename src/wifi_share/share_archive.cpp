#include "wifi_share/share_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "wifi_share/http_request.h"
#include "wifi_share/listing_page.h"
#include "base/unique_fd.h"

namespace zarvin {

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;
using EntryPtr = std::unique_ptr<archive_entry, EntryDeleter>;

// What the write callback passes the bytes to.
struct CallbackTarget {
  const ArchiveSink* sink = nullptr;
  bool refused = false;
};

// Once the sink has refused, the bytes are dropped but reported as written:
// a failed write would leave the writer in a fatal state in which it no
// longer frees what it holds, so it is told nothing and closes as usual
// while the loop below stops feeding it.
la_ssize_t write_to_sink(archive*, void* data, const void* buffer, size_t length) {
  auto* target = static_cast<CallbackTarget*>(data);
  if (!target->refused &&
      !(*target->sink)(std::string_view(static_cast<const char*>(buffer), length))) {
    target->refused = true;
  }
  return static_cast<la_ssize_t>(length);
}

// A zip writer of stored, UTF-8 flagged entries that hands every byte to the
// target as soon as it is made (no blocking, no padding).
ArchivePtr open_zip_writer(CallbackTarget& target) {
  ArchivePtr a(archive_write_new());
  if (!a) return nullptr;
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_option(a.get(), "zip", "compression", "store") != ARCHIVE_OK ||
      archive_write_set_format_option(a.get(), "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &target, nullptr, write_to_sink, nullptr, nullptr) != ARCHIVE_OK) {
    return nullptr;
  }
  return a;
}

EntryPtr entry_for(const ArchiveMember& member) {
  EntryPtr e(archive_entry_new());
  if (!e) return nullptr;
  archive_entry_set_pathname_utf8(e.get(), member.name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(member.size));
  archive_entry_set_mtime(e.get(), member.mtime, 0);
  return e;
}

// Feeds `size` bytes of the member to the writer: from its file, from its
// text, or zeros when `zeros` (measuring).
ArchiveOutcome write_member_body(archive* a, const ArchiveMember& member, char* piece, bool zeros,
                                 const std::atomic<bool>& stop, const CallbackTarget& target) {
  UniqueFd file;
  if (!zeros && member.path.empty()) {
    if (archive_write_data(a, member.text.data(), member.text.size()) !=
        static_cast<la_ssize_t>(member.text.size())) {
      return ArchiveOutcome::WriterFailed;
    }
    return target.refused ? ArchiveOutcome::Cut : ArchiveOutcome::Complete;
  }
  if (!zeros) {
    // O_NOFOLLOW and O_NONBLOCK as for a single download: a link or a FIFO
    // swapped in after the check is refused, never followed or waited on.
    file = UniqueFd(::open(member.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != member.size) {
      return ArchiveOutcome::FileChanged;
    }
  }
  uint64_t remaining = member.size;
  while (remaining > 0) {
    if (stop.load()) return ArchiveOutcome::Cut;
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(remaining, kBodyPiece));
    ssize_t n = static_cast<ssize_t>(want);
    if (!zeros) {
      n = ::read(file.get(), piece, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ArchiveOutcome::FileChanged;  // read error, or it ended early
    }
    if (archive_write_data(a, piece, static_cast<size_t>(n)) != n) return ArchiveOutcome::WriterFailed;
    if (target.refused) return ArchiveOutcome::Cut;
    remaining -= static_cast<uint64_t>(n);
  }
  return ArchiveOutcome::Complete;
}

ArchiveOutcome write_archive(std::span<const ArchiveMember> members, const ArchiveSink& sink,
                             const std::atomic<bool>& stop, bool zeros) {
  CallbackTarget target{&sink, false};
  ArchivePtr a = open_zip_writer(target);
  if (!a) return ArchiveOutcome::WriterFailed;
  std::unique_ptr<char[]> piece(new char[kBodyPiece]());
  ArchiveOutcome outcome = ArchiveOutcome::Complete;
  // What a writer call that went through means: the reader may be gone.
  auto after = [&](int status) {
    if (status != ARCHIVE_OK) return ArchiveOutcome::WriterFailed;
    return target.refused ? ArchiveOutcome::Cut : ArchiveOutcome::Complete;
  };
  for (const ArchiveMember& member : members) {
    EntryPtr entry = entry_for(member);
    if (!entry) {
      outcome = ArchiveOutcome::WriterFailed;
      break;
    }
    outcome = after(archive_write_header(a.get(), entry.get()));
    if (outcome != ArchiveOutcome::Complete) break;
    outcome = write_member_body(a.get(), member, piece.get(), zeros, stop, target);
    if (outcome != ArchiveOutcome::Complete) break;
    outcome = after(archive_write_finish_entry(a.get()));
    if (outcome != ArchiveOutcome::Complete) break;
  }
  // A cut archive must not get its central directory written on the way out:
  // the writer still closes (and frees what it holds), but the callback
  // drops the bytes.
  if (outcome != ArchiveOutcome::Complete) target.refused = true;
  const int closed = archive_write_close(a.get());
  if (outcome == ArchiveOutcome::Complete) outcome = after(closed);
  return outcome;
}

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
  for (const ExtractedFile& file : files) {
    const std::string name = display_name(file.name);
    std::optional<std::filesystem::path> path = resolve_shared_path(output_dir, name);
    struct stat st;
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ArchiveMember member;
    member.name = name;
    member.path = *path;
    member.size = static_cast<uint64_t>(st.st_size);
    member.mtime = st.st_mtime;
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
    for (int n = 2; taken(list_name); ++n) list_name = "INCOMPLETE_" + std::to_string(n) + ".txt";
    ArchiveMember list;
    list.name = list_name;
    list.text = incomplete_list_text(incomplete);
    list.size = list.text.size();
    list.mtime = members.front().mtime;
    members.insert(members.begin(), std::move(list));
  }
  return members;
}

ArchiveOutcome write_share_archive(std::span<const ArchiveMember> members, const ArchiveSink& sink,
                                   const std::atomic<bool>& stop) {
  return write_archive(members, sink, stop, false);
}

std::optional<uint64_t> share_archive_length(std::span<const ArchiveMember> members) {
  uint64_t length = 0;
  const std::atomic<bool> never{false};
  ArchiveSink count = [&length](std::string_view bytes) {
    length += bytes.size();
    return true;
  };
  if (write_archive(members, count, never, true) != ArchiveOutcome::Complete) return std::nullopt;
  return length;
}

std::optional<uint64_t> ArchiveLengthCache::length_of(const std::vector<ArchiveMember>& members) {
  std::lock_guard lock(mutex_);
  if (!length_ || members_ != members) {
    members_ = members;
    length_ = share_archive_length(members);
  }
  return length_;
}

}  // namespace zarvin
