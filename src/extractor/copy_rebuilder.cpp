#include "extractor/copy_rebuilder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <utility>

namespace zarvin {
namespace {

// Bytes compared or copied at a time.
constexpr size_t kChunk = 64 * 1024;

bool read_at(FileOps& ops, int fd, uint8_t* out, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t got = ops.read_at(fd, out, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

int write_all(FileOps& ops, int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t put = ops.write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return put < 0 ? errno : EIO;
    data += put;
    n -= static_cast<size_t>(put);
  }
  return 0;
}

}  // namespace

CopyRebuilder::CopyRebuilder(FileOps& ops, size_t max_open_copies)
    : ops_(ops), max_open_copies_(max_open_copies) {}

CopyRebuilder::~CopyRebuilder() {
  for (auto& [name, f] : files_) close_copies(f);
}

bool CopyRebuilder::add_copy(const std::string& name, uint64_t size, int fd, uint64_t stored,
                             std::vector<Loss> losses) {
  File& f = files_[name];
  if (f.size != size || f.copies.empty()) {
    // Another version of the name, or the first copy: start anew.
    const bool disagreed = f.size == size && f.disagreed;
    close_copies(f);
    f = File{};
    f.size = size;
    f.disagreed = disagreed;
  }
  f.last_used = ++uses_;
  if (f.disagreed || stored > size) {
    ops_.close(fd);
    return false;
  }

  // The copy as pieces between its losses. Losses at one place add up;
  // losses after the last stored byte leave nothing behind them.
  Copy copy;
  copy.fd = fd;
  std::sort(losses.begin(), losses.end(), [](const Loss& a, const Loss& b) { return a.at < b.at; });
  uint64_t start = 0;
  Loss before;  // what was lost just before the piece that starts at `start`
  bool told = true;
  for (const Loss& loss : losses) {
    if (loss.at >= stored) break;
    if (loss.at > start) {
      copy.pieces.push_back({start, loss.at - start, told ? before.likely : 0, before.at_most});
      start = loss.at;
      before = Loss{};
      told = true;
    }
    before.likely += loss.likely;
    before.at_most += loss.at_most;
    told = told && loss.likely > 0;
  }
  if (stored > start) {
    copy.pieces.push_back({start, stored - start, told ? before.likely : 0, before.at_most});
  }
  if (copy.pieces.empty()) {
    ops_.close(fd);
    return false;
  }
  f.copies.push_back(std::move(copy));
  ++open_copies_;

  settle(f);
  if (f.disagreed) {
    close_copies(f);
    return false;
  }
  close_unneeded(f);
  keep_within_limit(name);
  return f.placed_bytes == f.size;
}

void CopyRebuilder::settle(File& f) {
  // Each placed piece may confirm pieces of other copies that waited for it.
  for (bool progress = true; progress;) {
    progress = false;
    for (uint32_t c = 0; c < f.copies.size(); ++c) {
      Copy& copy = f.copies[c];
      while (!copy.stuck && copy.next < copy.pieces.size()) {
        const Placement p = place_next(f, c);
        if (p == Placement::Disagreed) {
          f.disagreed = true;
          return;
        }
        if (p == Placement::Wait) break;
        if (p == Placement::Stuck) {
          copy.stuck = true;
          break;
        }
        progress = true;
      }
    }
  }
}

CopyRebuilder::Placement CopyRebuilder::place_next(File& f, uint32_t c) {
  Copy& copy = f.copies[c];
  const Piece& piece = copy.pieces[copy.next];
  uint64_t at = copy.earliest;
  if (piece.at_most > 0) {
    // Where the piece goes is known only within the bound.
    const uint64_t probe = std::min<uint64_t>(kProbeBytes, piece.length);
    if (probe < kMinProbeBytes || f.size < probe || copy.earliest > f.size - probe) {
      return Placement::Stuck;
    }
    const size_t n = static_cast<size_t>(probe);
    const uint64_t first = copy.earliest;
    const uint64_t last = std::min(first + piece.at_most, f.size - probe);

    // Bytes that repeat within the bound fit more than one place.
    const uint64_t own = std::min(piece.length, (last - first) + probe);
    std::vector<uint8_t> head(static_cast<size_t>(own));
    if (!read_at(ops_, copy.fd, head.data(), head.size(), piece.stored_at)) return Placement::Stuck;
    for (uint64_t d = 1; d + probe <= own; ++d) {
      if (std::memcmp(head.data() + d, head.data(), n) == 0) return Placement::Stuck;
    }

    // Every offset whose bytes are placed is tried.
    int matches = 0;
    bool all_tried = true;
    std::vector<uint8_t> run;
    for (uint64_t from = first; from <= last;) {
      const uint64_t reach = placed_reach(f, from);
      if (reach < from + probe) {
        all_tried = false;
        from = next_placed(f, from + 1);
        continue;
      }
      const uint64_t to = std::min(reach, last + probe);
      run.resize(static_cast<size_t>(to - from));
      if (!read_placed(f, from, to, run.data())) return Placement::Stuck;
      for (uint64_t d = 0; d + probe <= run.size() && matches < 2; ++d) {
        if (std::memcmp(run.data() + d, head.data(), n) == 0) {
          ++matches;
          at = from + d;
        }
      }
      if (matches >= 2) return Placement::Stuck;
      from = to - probe + 1;
    }
    if (matches == 0) return all_tried ? Placement::Stuck : Placement::Wait;
    // Where some offsets could not be tried, the one found must also be the
    // one the packets point at.
    if (!all_tried && (piece.likely == 0 || at != first + piece.likely)) return Placement::Wait;
  }
  if (!merge(f, c, piece, at)) return Placement::Disagreed;
  copy.earliest = at + piece.length;
  ++copy.next;
  return Placement::Placed;
}

bool CopyRebuilder::merge(File& f, uint32_t c, const Piece& piece, uint64_t at) {
  const uint64_t end = std::min(at + piece.length, f.size);
  if (at >= end) return true;
  const int fd = f.copies[c].fd;
  std::vector<Span> added;
  std::vector<uint64_t> added_at;
  auto mine = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  auto theirs = std::make_unique_for_overwrite<uint8_t[]>(kChunk);

  auto it = f.placed.upper_bound(at);
  if (it != f.placed.begin() && std::prev(it)->first + std::prev(it)->second.length > at) --it;
  uint64_t pos = at;
  while (pos < end) {
    if (it == f.placed.end() || it->first >= end || it->first > pos) {
      // Not placed yet: these bytes are new.
      const uint64_t to = (it == f.placed.end() || it->first >= end) ? end : it->first;
      added_at.push_back(pos);
      added.push_back({c, piece.stored_at + (pos - at), to - pos});
      pos = to;
      continue;
    }
    // Placed already: both copies must hold the same bytes.
    const Span& s = it->second;
    const uint64_t to = std::min(end, it->first + s.length);
    for (uint64_t x = pos; x < to;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, to - x));
      if (!read_at(ops_, fd, mine.get(), n, piece.stored_at + (x - at)) ||
          !read_at(ops_, f.copies[s.copy].fd, theirs.get(), n, s.stored_at + (x - it->first)) ||
          std::memcmp(mine.get(), theirs.get(), n) != 0) {
        return false;
      }
      x += n;
    }
    pos = to;
    ++it;
  }
  for (size_t i = 0; i < added.size(); ++i) {
    f.placed.emplace(added_at[i], added[i]);
    f.placed_bytes += added[i].length;
  }
  return true;
}

uint64_t CopyRebuilder::placed_reach(const File& f, uint64_t from) const {
  auto it = f.placed.upper_bound(from);
  if (it == f.placed.begin()) return from;
  --it;
  uint64_t reach = it->first + it->second.length;
  if (reach <= from) return from;
  for (++it; it != f.placed.end() && it->first == reach; ++it) reach += it->second.length;
  return reach;
}

uint64_t CopyRebuilder::next_placed(const File& f, uint64_t from) const {
  if (placed_reach(f, from) > from) return from;
  auto it = f.placed.lower_bound(from);
  return it == f.placed.end() ? f.size : it->first;
}

bool CopyRebuilder::read_placed(const File& f, uint64_t from, uint64_t to, uint8_t* out) const {
  auto it = f.placed.upper_bound(from);
  if (it == f.placed.begin()) return false;
  --it;
  for (uint64_t pos = from; pos < to; ++it) {
    if (it == f.placed.end() || it->first > pos) return false;
    const Span& s = it->second;
    const uint64_t stop = std::min(to, it->first + s.length);
    if (stop <= pos) continue;
    if (!read_at(ops_, f.copies[s.copy].fd, out + (pos - from), static_cast<size_t>(stop - pos),
                 s.stored_at + (pos - it->first))) {
      return false;
    }
    pos = stop;
  }
  return true;
}

int CopyRebuilder::write_file(const std::string& name, int out, FileOps& ops) const {
  const auto found = files_.find(name);
  if (found == files_.end()) return ENOENT;
  const File& f = found->second;
  if (f.placed_bytes != f.size) return ENODATA;
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  for (const auto& [at, s] : f.placed) {
    for (uint64_t done = 0; done < s.length;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, s.length - done));
      if (!read_at(ops_, f.copies[s.copy].fd, buffer.get(), n, s.stored_at + done)) return EIO;
      if (int err = write_all(ops, out, buffer.get(), n); err != 0) return err;
      done += n;
    }
  }
  return 0;
}

uint32_t CopyRebuilder::copies_used(const std::string& name) const {
  const auto found = files_.find(name);
  if (found == files_.end()) return 0;
  std::set<uint32_t> used;
  for (const auto& [at, s] : found->second.placed) used.insert(s.copy);
  return static_cast<uint32_t>(used.size());
}

bool CopyRebuilder::disagreed(const std::string& name) const {
  const auto found = files_.find(name);
  return found != files_.end() && found->second.disagreed;
}

void CopyRebuilder::forget(const std::string& name) {
  const auto found = files_.find(name);
  if (found == files_.end()) return;
  close_copies(found->second);
  files_.erase(found);
}

void CopyRebuilder::close_copies(File& f) {
  for (Copy& c : f.copies) {
    if (c.fd >= 0) {
      ops_.close(c.fd);
      --open_copies_;
      c.fd = -1;
    }
  }
}

void CopyRebuilder::close_unneeded(File& f) {
  // A copy that holds no placed byte and can place no more gives nothing.
  std::vector<bool> holds(f.copies.size(), false);
  for (const auto& [at, s] : f.placed) holds[s.copy] = true;
  for (size_t c = 0; c < f.copies.size(); ++c) {
    Copy& copy = f.copies[c];
    const bool done = copy.stuck || copy.next == copy.pieces.size();
    if (copy.fd >= 0 && done && !holds[c]) {
      ops_.close(copy.fd);
      --open_copies_;
      copy.fd = -1;
    }
  }
}

void CopyRebuilder::keep_within_limit(const std::string& keep) {
  while (open_copies_ > max_open_copies_) {
    auto oldest = files_.end();
    for (auto it = files_.begin(); it != files_.end(); ++it) {
      if (it->first == keep || it->second.copies.empty()) continue;
      if (oldest == files_.end() || it->second.last_used < oldest->second.last_used) oldest = it;
    }
    if (oldest == files_.end()) return;
    close_copies(oldest->second);
    files_.erase(oldest);
  }
}

}  // namespace zarvin
