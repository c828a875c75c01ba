// What the phones are doing with a share, for the Wi-Fi screen: the downloads
// running now and how many times each shared file was fetched.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "wifi_share/share_connection.h"
#include "wifi_share/share_listener.h"

namespace zarvin {

struct ActiveDownload {
  uint64_t id = 0;
  std::string name;  // the shared name, or the archive's download name
  std::string peer;
  uint64_t sent = 0;
  uint64_t length = 0;  // bytes announced
  bool archive = false;

  bool operator==(const ActiveDownload&) const = default;
};

struct FileFetches {
  std::string name;
  uint64_t fetched = 0;

  bool operator==(const FileFetches&) const = default;
};

struct ShareActivitySnapshot {
  std::vector<ActiveDownload> downloads;  // in the order they started
  std::vector<FileFetches> files;         // every shared file, in the shared order
  ConnectionTally connections;            // turned away since the share started
};

// One share's activity. A file counts as fetched once a download of it has
// sent everything it announced up to the file's end (a resumed download that
// finishes counts, a range in the middle does not), or once an archive that
// holds it is complete. Thread-safe; the download threads feed it.
class ShareActivity {
 public:
  explicit ShareActivity(const std::vector<std::string>& shared_names);

  // Feeds this activity; the observer holds the activity itself.
  static DownloadObserver observer_of(const std::shared_ptr<ShareActivity>& activity);

  void started(const DownloadNotice& notice) EXCLUDES(mutex_);
  void progress(const DownloadNotice& notice, uint64_t sent) EXCLUDES(mutex_);
  void ended(const DownloadNotice& notice, uint64_t sent) EXCLUDES(mutex_);

  ShareActivitySnapshot snapshot() const EXCLUDES(mutex_);

 private:
  void count_fetch(const std::string& name) REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::vector<ActiveDownload> downloads_ GUARDED_BY(mutex_);
  std::vector<FileFetches> files_ GUARDED_BY(mutex_);
  // name -> position in files_; fixed by the constructor.
  std::map<std::string, std::size_t> index_;
};

// Both observers hear every notice, `first` before `second`.
DownloadObserver both_observers(const DownloadObserver& first, const DownloadObserver& second);

}  // namespace zarvin
