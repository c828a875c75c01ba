/*
 * Keeps a list of running downloads and a fetch counter per file, both fed by observer callbacks
 * under one mutex. The notice's id ties the calls together: started adds an entry, progress
 * updates it, and ended removes it and may raise counters. A snapshot copies both under the same
 * lock, so they belong to one moment.
 */
#include "wifi_share/share_activity.h"

#include <algorithm>

namespace zarvin {

ShareActivity::ShareActivity(const std::vector<std::string>& shared_names) {
  for (const std::string& name : shared_names) {
    // A repeated name is not inserted and adds no row, so positions stay in step: a, b, a gives a
    // at 0 and b at 1.
    if (index_.emplace(name, files_.size()).second) files_.push_back({name, 0});
  }
}

DownloadObserver ShareActivity::observer_of(const std::shared_ptr<ShareActivity>& activity) {
  DownloadObserver observer;
  observer.started = [activity](const DownloadNotice& n) { activity->started(n); };
  observer.progress = [activity](const DownloadNotice& n, uint64_t sent) {
    activity->progress(n, sent);
  };
  observer.ended = [activity](const DownloadNotice& n, uint64_t sent) { activity->ended(n, sent); };
  return observer;
}

void ShareActivity::started(const DownloadNotice& n) {
  MutexLock lock(mutex_);
  downloads_.push_back({n.id, n.name, n.peer, 0, n.length, !n.archive_members.empty()});
}

void ShareActivity::progress(const DownloadNotice& n, uint64_t sent) {
  MutexLock lock(mutex_);
  for (ActiveDownload& d : downloads_) {
    if (d.id == n.id) d.sent = sent;
  }
}

void ShareActivity::ended(const DownloadNotice& n, uint64_t sent) {
  MutexLock lock(mutex_);
  // Removed before the completeness test, so a download that broke off leaves the list too.
  std::erase_if(downloads_, [&](const ActiveDownload& d) { return d.id == n.id; });
  // A download counts once it has reached the end of its file or archive,
  // from the start or resumed; a range that stops short does not.
  if (sent != n.length || n.first_byte + n.length != n.size) return;
  // Resuming a 100-byte file at byte 60 counts once 40 bytes are sent, since 60 + 40 = 100.
  if (!n.archive_members.empty()) {
    for (const std::string& name : n.archive_members) count_fetch(name);
  } else {
    count_fetch(n.name);
  }
}

void ShareActivity::count_fetch(const std::string& name) {
  // A name outside the share is ignored.
  if (auto it = index_.find(name); it != index_.end()) ++files_[it->second].fetched;
}

ShareActivitySnapshot ShareActivity::snapshot() const {
  MutexLock lock(mutex_);
  // The connection tally keeps its defaults here.
  return {downloads_, files_, {}};
}

DownloadObserver both_observers(const DownloadObserver& first, const DownloadObserver& second) {
  DownloadObserver both;
  if (first.started || second.started) {
    both.started = [a = first.started, b = second.started](const DownloadNotice& n) {
      if (a) a(n);
      if (b) b(n);
    };
  }
  auto pair = [](auto a, auto b) -> std::function<void(const DownloadNotice&, uint64_t)> {
    // With neither side listening the result stays empty, so it still tests false.
    if (!a && !b) return nullptr;
    return [a, b](const DownloadNotice& n, uint64_t sent) {
      if (a) a(n, sent);
      if (b) b(n, sent);
    };
  };
  both.progress = pair(first.progress, second.progress);
  both.ended = pair(first.ended, second.ended);
  return both;
}

}  // namespace zarvin
