#include "extractor/copy_rebuilder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace zarvin {
namespace {

// Bytes compared or copied at a time.
constexpr size_t kChunk = 64 * 1024;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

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

// Continues after short writes. A write that takes nothing is reported as EIO, since it sets no
// errno and retrying could loop forever.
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
                             std::vector<Loss> losses, CopyEnd end) {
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
  bool lost = false;
  bool told = true;
  for (const Loss& loss : losses) {
    if (loss.at >= stored) break;
    if (loss.at > start) {
      copy.pieces.push_back({.stored_at = start,
                             .length = loss.at - start,
                             .after_loss = lost,
                             .likely = told ? before.likely : 0,
                             .at_most = before.at_most});
      start = loss.at;
      before = Loss{};
      told = true;
    }
    lost = true;
    before.likely += loss.likely;
    before.at_most = saturating_add(before.at_most, loss.at_most);
    told = told && loss.likely > 0;
  }
  if (stored > start) {
    copy.pieces.push_back({.stored_at = start,
                           .length = stored - start,
                           .after_loss = lost,
                           .likely = told ? before.likely : 0,
                           .at_most = before.at_most});
  }
  if (copy.pieces.empty()) {
    ops_.close(fd);
    return false;
  }
  bool replace = false;
  if (end == CopyEnd::AtFileEnd && !f.ends_untrusted && !copy.pieces.front().after_loss &&
      copy.pieces.size() == 1 && stored < size) {
    // Nothing was lost, yet a record began inside the body: the file holds
    // bytes that look like a record's start, and a copy's end is not the
    // file's. What copies' ends placed is placed again without them.
    f.ends_untrusted = true;
    for (Copy& other : f.copies) replace = std::exchange(other.ends_at_file_end, false) || replace;
  }
  copy.ends_at_file_end = end == CopyEnd::AtFileEnd && !f.ends_untrusted;
  f.copies.push_back(std::move(copy));
  ++open_copies_;

  if (replace) {
    replace_all(f);
  } else {
    settle(f);
  }
  if (f.disagreed) {
    close_copies(f);
    return false;
  }
  close_unneeded(f);
  keep_within_limit(name);
  return f.placed_bytes == f.size;
}

void CopyRebuilder::replace_all(File& f) {
  for (Copy& copy : f.copies) {
    for (Piece& piece : copy.pieces) {
      piece.placed = false;
      piece.never = false;
      piece.waited_at = kNotWaiting;
    }
  }
  f.placed.clear();
  f.placed_bytes = 0;
  ++f.placements;
  settle(f);
}

void CopyRebuilder::settle(File& f) {
  // Each placed piece may place pieces of other copies that waited for it;
  // a piece that waited is tried again only once something more is placed.
  for (bool progress = true; progress;) {
    progress = false;
    for (uint32_t c = 0; c < f.copies.size(); ++c) {
      Copy& copy = f.copies[c];
      if (copy.fd < 0) continue;
      for (size_t i = 0; i < copy.pieces.size(); ++i) {
        Piece& piece = copy.pieces[i];
        if (piece.placed || piece.never || piece.waited_at == f.placements) continue;
        switch (place(f, c, i)) {
          case Placement::Disagreed:
            f.disagreed = true;
            return;
          case Placement::Stuck:
            piece.never = true;
            break;
          case Placement::Wait:
            piece.waited_at = f.placements;
            break;
          case Placement::Placed:
            progress = true;
            break;
        }
      }
    }
  }
}

CopyRebuilder::Range CopyRebuilder::range_of(const Copy& copy, size_t i) {
  Range r;
  // After the nearest placed piece before it, with the pieces between and
  // what their losses allow.
  uint64_t lengths = 0;
  uint64_t slack = copy.pieces[i].after_loss ? copy.pieces[i].at_most : 0;
  size_t j = i;
  while (j > 0 && !copy.pieces[j - 1].placed) {
    --j;
    lengths += copy.pieces[j].length;
    if (copy.pieces[j].after_loss) slack = saturating_add(slack, copy.pieces[j].at_most);
  }
  if (j > 0) {
    const Piece& before = copy.pieces[j - 1];
    r.first = before.at + before.length + lengths;
    r.exact_first = j == i;
  } else {
    // Nothing before it is placed: the first piece started after a loss.
    r.first = lengths;
    slack = UINT64_MAX;
  }
  r.last = saturating_add(r.first, slack);

  // Before the nearest placed piece after it.
  lengths = 0;
  slack = 0;
  for (size_t m = i; m < copy.pieces.size(); ++m) {
    const Piece& next = copy.pieces[m];
    if (m > i && next.after_loss) slack = saturating_add(slack, next.at_most);
    if (m > i && next.placed) {
      r.bounded = true;
      if (next.at < lengths) {
        r.last = 0;
        r.first = 1;  // no room: nothing fits
        return r;
      }
      r.last = std::min(r.last, next.at - lengths);
      if (slack < next.at - lengths) r.first = std::max(r.first, next.at - lengths - slack);
      break;
    }
    lengths += next.length;
  }
  return r;
}

CopyRebuilder::Placement CopyRebuilder::place(File& f, uint32_t c, size_t i) {
  Copy& copy = f.copies[c];
  const Piece& piece = copy.pieces[i];
  if (!piece.after_loss) {
    // The bytes before the first loss start the file.
    if (merge(f, c, piece, 0) != Merge::Merged) return Placement::Disagreed;
    set_placed(f, c, i, 0);
    return Placement::Placed;
  }
  const Range r = range_of(copy, i);
  if (r.first > r.last || r.first >= f.size) return Placement::Stuck;

  if (i + 1 == copy.pieces.size() && copy.ends_at_file_end && piece.length <= f.size &&
      f.size - piece.length >= r.first && f.size - piece.length <= r.last) {
    // The copy ends where the file does, unless the bytes after its loss
    // are another record's (a burst can swallow a whole record, and then
    // they are that record's tail) or the file holds bytes that look like a
    // record. So the end bounds where the piece can start, and places it
    // only where its bytes match there too, or where the loss the packets
    // counted puts it as well.
    const uint64_t at = f.size - piece.length;
    if (r.exact_first && piece.likely > 0 && at - r.first == piece.likely) {
      if (merge(f, c, piece, at) == Merge::Merged) {
        set_placed(f, c, i, at);
        return Placement::Placed;
      }
    } else {
      Range bounded = r;
      bounded.last = at;
      bounded.end_known = true;
      const Placement p = place_by_content(f, c, i, bounded);
      if (p != Placement::Stuck) return p;
    }
    copy.ends_at_file_end = false;
  }

  if (r.exact_first && r.bounded && r.first == r.last) {
    // Its neighbours leave it one place.
    if (merge(f, c, piece, r.first) != Merge::Merged) return Placement::Disagreed;
    set_placed(f, c, i, r.first);
    return Placement::Placed;
  }
  // Only a known start, or a short span, is worth looking through.
  if (!r.exact_first && (!r.bounded || r.last - r.first > kMaxSearch)) return Placement::Wait;
  return place_by_content(f, c, i, r);
}

CopyRebuilder::Placement CopyRebuilder::place_by_content(File& f, uint32_t c, size_t i,
                                                         const Range& r) {
  const Copy& copy = f.copies[c];
  const Piece& piece = copy.pieces[i];
  if (std::min<uint64_t>(kProbeBytes, piece.length) < kMinProbeBytes) return Placement::Wait;
  uint64_t first = r.first;
  uint64_t last = r.last;
  // Beyond the span looked through (from the known start, or back from
  // the known end), offsets count as not tried.
  bool all_tried = true;
  if (last - first > kMaxSearch) {
    if (r.end_known) {
      first = last - kMaxSearch;
    } else {
      last = first + kMaxSearch;
    }
    all_tried = false;
  }

  // The probe: the piece's first bytes, or where those repeat within the
  // span (a run of zeros, repeated lines) the first bytes further on that do
  // not, or failing that a longer stretch. Bytes that repeat within the
  // span fit more than one place.
  const uint64_t width = last - first;
  const uint64_t readable = std::min(piece.length, kProbeReach + width + kLongProbeBytes);
  std::vector<uint8_t> bytes(static_cast<size_t>(readable));
  if (!read_at(ops_, copy.fd, bytes.data(), bytes.size(), piece.stored_at)) return Placement::Stuck;
  uint64_t probe = 0;
  auto repeats = [&](uint64_t k) {
    const uint64_t lo = k > width ? k - width : 0;
    const uint64_t hi = std::min(k + width, readable - probe);
    for (uint64_t d = lo; d <= hi; ++d) {
      if (d != k && std::memcmp(bytes.data() + d, bytes.data() + k, probe) == 0) return true;
    }
    return false;
  };
  // Every offset whose bytes are placed where the probe would lie is tried;
  // `tried` tells whether those were all of them.
  struct Found {
    int matches = 0;
    uint64_t at = 0;
    bool tried = true;
    bool failed = false;
  };
  std::vector<uint8_t> run;
  auto search = [&](uint64_t k) {
    Found found;
    const size_t n = static_cast<size_t>(probe);
    const uint64_t stop = std::min(last, f.size - probe - k);
    const uint8_t* head = bytes.data() + k;
    for (uint64_t from = first + k; from <= stop + k;) {
      const uint64_t reach = placed_reach(f, from);
      if (reach < from + probe) {
        found.tried = false;
        from = next_placed(f, from + 1);
        continue;
      }
      const uint64_t to = std::min(reach, stop + k + probe);
      run.resize(static_cast<size_t>(to - from));
      if (!read_placed(f, from, to, run.data())) {
        found.failed = true;
        return found;
      }
      for (uint64_t d = 0; d + probe <= run.size() && found.matches < 2; ++d) {
        if (std::memcmp(run.data() + d, head, n) == 0) {
          ++found.matches;
          found.at = from + d - k;
        }
      }
      if (found.matches >= 2) return found;
      from = to - probe + 1;
    }
    return found;
  };
  // Probes that match at two offsets give way to the next.
  Found found{.matches = 2};
  int probes = 0;
  for (const uint64_t length : {uint64_t{kProbeBytes}, uint64_t{kLongProbeBytes}}) {
    if (length > kProbeBytes && readable <= kProbeBytes) break;
    probe = std::min(length, readable);
    for (uint64_t k = 0; k <= kProbeReach && k + probe <= readable && probes < kMaxProbes;
         k += kProbeStep) {
      if (probe + k > f.size || first > f.size - probe - k || repeats(k)) continue;
      ++probes;
      found = search(k);
      if (found.failed) return Placement::Stuck;
      if (found.matches < 2) break;
    }
    if (found.matches < 2) break;
  }
  if (probe < kMinProbeBytes || found.matches >= 2) return Placement::Stuck;
  all_tried = all_tried && found.tried;
  const int matches = found.matches;
  const uint64_t at = found.at;
  if (matches == 0) return all_tried ? Placement::Stuck : Placement::Wait;
  // Where some offsets could not be tried, the one found must also be the
  // one the packets point at, or the one the copy's end does.
  const bool at_likely = r.exact_first && piece.likely > 0 && at == r.first + piece.likely;
  const bool at_end = r.end_known && at == r.last;
  if (!all_tried && !at_likely && !at_end) return Placement::Wait;
  if (merge(f, c, piece, at) != Merge::Merged) {
    // Where only the copy's end placed it, the end was not the file's.
    return !all_tried && !at_likely ? Placement::Stuck : Placement::Disagreed;
  }
  set_placed(f, c, i, at);
  return Placement::Placed;
}

void CopyRebuilder::set_placed(File& f, uint32_t c, size_t i, uint64_t at) {
  Piece& piece = f.copies[c].pieces[i];
  piece.placed = true;
  piece.at = at;
  ++f.placements;
}

CopyRebuilder::Merge CopyRebuilder::merge(File& f, uint32_t c, const Piece& piece, uint64_t at,
                                          uint64_t shared_at_least) {
  const uint64_t end = std::min(at + piece.length, f.size);
  if (at >= end) return shared_at_least > 0 ? Merge::TooLittleShared : Merge::Merged;
  const int fd = f.copies[c].fd;
  std::vector<Span> added;
  std::vector<uint64_t> added_at;
  uint64_t shared = 0;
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
        return Merge::Disagreed;
      }
      x += n;
    }
    if (s.copy != c) shared += to - pos;
    pos = to;
    ++it;
  }
  if (shared < shared_at_least) return Merge::TooLittleShared;
  for (size_t k = 0; k < added.size(); ++k) {
    f.placed.emplace(added_at[k], added[k]);
    f.placed_bytes += added[k].length;
  }
  return Merge::Merged;
}

// Touching spans are not joined in the map, as they may come from different copies, so the walk
// crosses them: spans 0 to 600 and 600 to 884 give 884 for `from` 300.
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

// The mark of a disagreement goes with the entry, so a later copy under this name starts afresh.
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
    const bool done = std::all_of(copy.pieces.begin(), copy.pieces.end(),
                                  [](const Piece& p) { return p.placed || p.never; });
    if (copy.fd >= 0 && done && !holds[c]) {
      ops_.close(copy.fd);
      --open_copies_;
      copy.fd = -1;
    }
  }
}

// Gives up whole files, map included, since spans are useless without their copies. When only
// `keep` is left the limit may be exceeded.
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
