#include "extractor/incomplete_marks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/reversed.h"
#include "logging/compact_json.h"

namespace zarvin {

namespace {

// Runs of one process are told apart by their number.
uint64_t next_run_number() {
  // Counting starts at 1 and is atomic, so runs started on different threads get different
  // numbers. The number is unique only together with the process id.
  static std::atomic<uint64_t> runs{0};
  return ++runs;
}

// Marks are compared by exact equality, so the time written and the time checked must both come
// from here. 2 seconds and 5 nanoseconds give 2000000005.
int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Writes all of `text` to `fd`; 0, or the errno value of the failure.
int write_whole(FileOps& ops, int fd, std::string_view text) {
  // A write may take only part of the text, so the rest is offered again until nothing is left.
  while (!text.empty()) {
    const ssize_t n = ops.write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno; reporting EIO ends a loop that could otherwise
    // turn forever.
    if (n <= 0) return n < 0 ? errno : EIO;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The whole marks file, or "" when there is none (or it cannot be read).
std::string read_marks_file(int root, FileOps& ops) {
  std::string text;
  const int fd = ops.open_existing(root, std::string(kIncompleteMarksName).c_str());
  if (fd < 0) return text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ops.read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ops.close(fd);
  return text;
}

// Marks come out in the order of the file, oldest first, which holding_marks relies on to find the
// newest. A complete line that does not parse is passed over without ending the reading.
std::vector<IncompleteMark> parse_marks(std::string_view text) {
  std::vector<IncompleteMark> marks;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // A last line without its newline was cut by a crash: not a mark.
    if (end == std::string_view::npos) break;
    if (auto mark = parse_incomplete_mark(text.substr(0, end))) marks.push_back(std::move(*mark));
    text.remove_prefix(end + 1);
  }
  return marks;
}

// Which file a mark names: the name as one path below the folder. The marks
// are only read here, so a link on the way is not followed at the end.
std::optional<struct stat> stat_marked(int root, const IncompleteMark& mark, FileOps& ops) {
  struct stat st;
  // An absolute name would make the lookup ignore `root`, so it is refused before the disk is
  // asked.
  if (mark.name.empty() || mark.name.front() == '/' ||
      ops.stat_at(root, mark.name.c_str(), &st, false) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return st;
}

// The marks that still hold, and the newest of each name among them whose
// run is gone: the cut files an interrupted run left.
struct HoldingMarks {
  std::vector<IncompleteMark> holding;
  std::vector<ExtractedFile> leftovers;
};
HoldingMarks holding_marks(int root, const std::vector<IncompleteMark>& marks, FileOps& ops) {
  HoldingMarks out;
  std::unordered_set<std::string> reported;
  for (const IncompleteMark& mark : reversed(marks)) {
    if (!incomplete_mark_holds(root, mark, ops)) continue;
    if (ops.process_is_gone(mark.pid) && reported.insert(mark.name).second) {
      out.leftovers.push_back(ExtractedFile{mark.name, mark.size, true});
    }
    out.holding.push_back(mark);
  }
  std::reverse(out.leftovers.begin(), out.leftovers.end());
  std::reverse(out.holding.begin(), out.holding.end());
  return out;
}

}  // namespace

std::string incomplete_mark_line(const IncompleteMark& mark) {
  std::string line = "{";
  CompactJsonMembers w(line);
  w.str("name", mark.name);
  w.boolean("truncated", true);
  w.u64("size", mark.size);
  w.u64("inode", mark.inode);
  // Written unsigned because the parser accepts unsigned numbers only. A time of -1 ns, before
  // 1970, travels as 18446744073709551615 and is cast back to -1 on reading.
  w.u64("mtimeNs", static_cast<uint64_t>(mark.mtime_ns));
  w.u64("pid", static_cast<uint64_t>(mark.pid));
  w.u64("run", mark.run);
  line += "}\n";
  return line;
}

std::optional<IncompleteMark> parse_incomplete_mark(std::string_view line) {
  // With exceptions switched off, broken JSON gives a discarded value, which is not an object and
  // so is turned away by the next check.
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // Presence and type are checked for each number before any is fetched: get() throws on a value
  // of the wrong kind, and [] on a const object must not be asked for a missing key.
  const auto whole = [&](const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number_unsigned();
  };
  const auto name = j.find("name");
  if (name == j.end() || !name->is_string() || !whole("size") || !whole("inode") ||
      !whole("mtimeNs") || !whole("pid") || !whole("run")) {
    return std::nullopt;
  }
  IncompleteMark mark;
  mark.name = name->get<std::string>();
  mark.size = j["size"].get<uint64_t>();
  mark.inode = j["inode"].get<uint64_t>();
  mark.mtime_ns = static_cast<int64_t>(j["mtimeNs"].get<uint64_t>());
  mark.pid = static_cast<pid_t>(j["pid"].get<uint64_t>());
  mark.run = j["run"].get<uint64_t>();
  return mark;
}

bool incomplete_mark_holds(int root, const IncompleteMark& mark, FileOps& ops) {
  const auto st = stat_marked(root, mark, ops);
  return st && static_cast<uint64_t>(st->st_size) == mark.size &&
         static_cast<uint64_t>(st->st_ino) == mark.inode && mtime_ns(*st) == mark.mtime_ns;
}

IncompleteMarks::IncompleteMarks(FileOps& ops) : ops_(&ops), run_(next_run_number()) {}

IncompleteMarks::~IncompleteMarks() { close_file(); }

void IncompleteMarks::close_file() {
  if (fd_ >= 0) ops_->close(fd_);
  fd_ = -1;
}

std::vector<ExtractedFile> IncompleteMarks::open(int root) {
  close_file();
  root_ = root;
  if (root_ < 0) return {};
  const std::string text = read_marks_file(root_, *ops_);
  std::vector<ExtractedFile> leftovers;
  if (!text.empty()) {
    const std::vector<IncompleteMark> marks = parse_marks(text);
    HoldingMarks found = holding_marks(root_, marks, *ops_);
    if (found.holding.size() != marks.size() || text.back() != '\n') rewrite(found.holding);
    leftovers = std::move(found.leftovers);
  }
  reserve();
  return leftovers;
}

void IncompleteMarks::reserve() {
  // Marking a cut file must need no new block: on a full disk the file
  // would otherwise stay a part file. The blocks are taken now, while there
  // is room, beyond the file's end (its size stays as it is).
  fd_ = ops_->open_append(root_, std::string(kIncompleteMarksName).c_str());
  if (fd_ < 0) return;
  struct stat st;
  if (ops_->stat_fd(fd_, &st) != 0) return;
  reserved_empty_ = st.st_size == 0;
  ops_->reserve(fd_, static_cast<uint64_t>(st.st_size) + kReservedBytes);
}

void IncompleteMarks::release() {
  if (fd_ < 0 || added_ || !reserved_empty_) return close_file();
  // Made for marks that never came: it goes with its reserved blocks.
  struct stat st;
  const bool empty = ops_->stat_fd(fd_, &st) == 0 && st.st_size == 0;
  close_file();
  if (empty) ops_->unlink(root_, std::string(kIncompleteMarksName).c_str());
}

int IncompleteMarks::add(std::string name, uint64_t size, const struct stat& file) {
  if (root_ < 0) return EBADF;
  if (fd_ < 0) {
    // Opened at the first mark and kept for the later ones, so a run that marks nothing never
    // opens the file for appending.
    fd_ = ops_->open_append(root_, std::string(kIncompleteMarksName).c_str());
    if (fd_ < 0) return errno;
  }
  const IncompleteMark mark{std::move(name), size,       static_cast<uint64_t>(file.st_ino),
                            mtime_ns(file),  ::getpid(), run_};
  if (const int err = write_whole(*ops_, fd_, incomplete_mark_line(mark)); err != 0) return err;
  // Set only once the whole line is written; run_reported() does nothing without it.
  added_ = true;
  return 0;
}

// Without an open marks file there is nothing to flush, which counts as success.
int IncompleteMarks::sync() {
  if (fd_ < 0) return 0;
  return ops_->data_sync(fd_) == 0 ? 0 : errno;
}

void IncompleteMarks::run_reported() {
  if (!added_ || root_ < 0) return release();
  close_file();
  added_ = false;
  std::vector<IncompleteMark> kept;
  for (IncompleteMark& mark : parse_marks(read_marks_file(root_, *ops_))) {
    if (mark.pid == ::getpid() && mark.run == run_) continue;
    kept.push_back(std::move(mark));
  }
  rewrite(kept);
}

void IncompleteMarks::rewrite(const std::vector<IncompleteMark>& marks) {
  const std::string name(kIncompleteMarksName);
  if (marks.empty()) {
    ops_->unlink(root_, name.c_str());
    return;
  }
  std::string text;
  for (const IncompleteMark& mark : marks) text += incomplete_mark_line(mark);
  // Beside it, then renamed over it: a crash leaves the old marks or the new.
  const std::string temp = name + "." + std::to_string(::getpid()) + ".tmp";
  // A temporary file left by an earlier process with the same pid would make the exclusive
  // creation fail.
  ops_->unlink(root_, temp.c_str());
  const int fd = ops_->create_exclusive(root_, temp.c_str());
  if (fd < 0) return;
  // The content is synced before the rename, so the final name cannot come to stand for a file
  // whose bytes never reached the disk. On a failure the old marks stay.
  const bool ok = write_whole(*ops_, fd, text) == 0 && ops_->full_sync(fd) == 0;
  ops_->close(fd);
  if (!ok || ops_->rename(root_, temp.c_str(), name.c_str()) != 0)
    ops_->unlink(root_, temp.c_str());
}

// Only reads: lapsed marks are left out of the result but stay in the file, unlike in
// IncompleteMarks::open(). The root is opened and closed here.
std::vector<ExtractedFile> incomplete_leftovers(const std::filesystem::path& output_dir,
                                                FileOps& ops) {
  const int root = ops.open_root(output_dir);
  if (root < 0) return {};
  HoldingMarks found = holding_marks(root, parse_marks(read_marks_file(root, ops)), ops);
  ops.close(root);
  return std::move(found.leftovers);
}

}  // namespace zarvin
