/*
 * Settles byte by byte what a file holds when its copies disagree. Confirmed lengths are kept by
 * row, or by name for a file without one, and only grow. A dispute must be open before rivals are
 * added to it; vote() then reads the held file, the rivals and the new copy side by side, and
 * close_dispute() releases the rivals' descriptors. Voting changes no member, so it can be
 * repeated as more copies arrive.
 */
#include "extractor/repeat_votes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/file_ops.h"
#include "extractor/copy_judgement.h"

namespace zarvin {

namespace {

// Reads `size` bytes at `offset`: 0 or the errno of a failed read (EIO at
// an early end).
int read_exactly(FileOps& ops, int fd, uint8_t* out, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ops.read_at(fd, out + done, size - done, offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    // A copy shorter than its stated coverage ends here; otherwise the loop would repeat zero-byte
    // reads forever.
    if (got == 0) return EIO;
    done += static_cast<size_t>(got);
  }
  return 0;
}

// Writes at the descriptor's own position, so successive calls append one stretch after another.
int write_all(FileOps& ops, int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t put = ops.write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return put < 0 ? errno : EIO;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return 0;
}

}  // namespace

RepeatVotes::RepeatVotes(FileOps& ops) : ops_(ops) {}

RepeatVotes::~RepeatVotes() {
  while (!disputes_.empty()) close_dispute(disputes_.begin()->first);
}

uint64_t RepeatVotes::confirmed(const std::string& name, std::optional<size_t> row) const {
  if (row) return *row < confirmed_.size() ? confirmed_[*row] : 0;
  const auto it = confirmed_in_folder_.find(name);
  return it == confirmed_in_folder_.end() ? 0 : it->second;
}

void RepeatVotes::confirm(const std::string& name, std::optional<size_t> row, uint64_t to) {
  if (!row) {
    uint64_t& held = confirmed_in_folder_[name];
    held = std::max(held, to);
    return;
  }
  // Rows may be confirmed in any order: row 5 first grows the list to 6 entries, and the zeros in
  // rows 0 to 4 read as unconfirmed.
  if (confirmed_.size() <= *row) confirmed_.resize(*row + 1, 0);
  confirmed_[*row] = std::max(confirmed_[*row], to);
}

void RepeatVotes::open_dispute(const std::string& name) { disputes_.try_emplace(name); }

void RepeatVotes::add_rival(const std::string& name, Copy rival) {
  const auto it = disputes_.find(name);
  if (it == disputes_.end() || it->second.rivals.size() >= kMaxRivals ||
      open_rivals_ >= kMaxOpenRivals) {
    // The descriptor is taken over even when the rival is refused, so the caller must not use it
    // afterwards.
    if (rival.fd >= 0) ops_.close(rival.fd);
    return;
  }
  it->second.rivals.push_back(rival);
  open_rivals_ += 1;
}

void RepeatVotes::close_dispute(const std::string& name) {
  const auto it = disputes_.find(name);
  if (it == disputes_.end()) return;
  for (const Copy& c : it->second.rivals) {
    if (c.fd >= 0) ops_.close(c.fd);
  }
  open_rivals_ -= it->second.rivals.size();
  // Erasing comes last: `name` may be the map's own key, as when the destructor passes it, and
  // dies with the entry.
  disputes_.erase(it);
}

RepeatVotes::Tally RepeatVotes::vote(const std::string& name, uint64_t size, uint64_t confirmed,
                                     Copy held, Copy fresh, int out) const {
  Tally tally;
  const auto it = disputes_.find(name);
  if (it == disputes_.end()) {
    tally.error = EINVAL;
    return tally;
  }
  const Dispute& d = it->second;
  // The held file stands twice where a repeat confirmed it (its bytes read
  // once).
  std::vector<Copy> copies = {held};
  // The order matters below: buffers[0] is the held file's and buffers.back() the new copy's.
  copies.insert(copies.end(), d.rivals.begin(), d.rivals.end());
  copies.push_back(fresh);

  constexpr size_t kStretch = 64 * 1024;
  std::vector<std::unique_ptr<uint8_t[]>> buffers;
  for (size_t i = 0; i < copies.size(); ++i)
    buffers.push_back(std::make_unique_for_overwrite<uint8_t[]>(kStretch));
  const auto agreed = std::make_unique_for_overwrite<uint8_t[]>(kStretch);
  std::vector<CopyBytes> votes;
  tally.held_stands = true;
  for (uint64_t at = 0; at < size && tally.error == 0; at += kStretch) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kStretch, size - at));
    votes.clear();
    for (size_t i = 0; i < copies.size() && tally.error == 0; ++i) {
      const uint64_t covered = std::min(copies[i].covered, size);
      const size_t have =
          covered > at ? static_cast<size_t>(std::min<uint64_t>(n, covered - at)) : 0;
      if (have == 0) continue;
      tally.error = read_exactly(ops_, copies[i].fd, buffers[i].get(), have, at);
      // With 100000 bytes confirmed, the first stretch gets this extra vote over 65536 bytes and
      // the second over 34464.
      if (i == 0 && confirmed > at) {
        // The repeat that agreed with the held file, as far as it did.
        const size_t agreed_for = static_cast<size_t>(std::min<uint64_t>(have, confirmed - at));
        votes.push_back({{buffers[i].get(), agreed_for}, 1});
      }
      votes.push_back({{buffers[i].get(), have}, 1});
    }
    if (tally.error != 0) break;
    tally.unsettled += agreed_bytes(votes, {agreed.get(), n});
    const bool held_whole = copies[0].covered >= size;
    // The held file's coverage is tested before the memcmp, because its buffer has n valid bytes
    // only when it covers the whole file.
    if (tally.unsettled > 0 || !held_whole || std::memcmp(agreed.get(), buffers[0].get(), n) != 0) {
      tally.held_stands = false;
    }
    const size_t fresh_has =
        fresh.covered > at ? static_cast<size_t>(std::min<uint64_t>(n, fresh.covered - at)) : 0;
    if (std::memcmp(buffers.back().get(), buffers[0].get(), fresh_has) != 0)
      tally.fresh_differs = true;
    // The unsettled count runs over all stretches, so output stops for good at the first stretch
    // with an unsettled byte, while the voting goes on to complete the count.
    if (out >= 0 && tally.unsettled == 0) tally.error = write_all(ops_, out, agreed.get(), n);
  }
  if (tally.error != 0 || tally.unsettled > 0) tally.held_stands = false;
  return tally;
}

}  // namespace zarvin
