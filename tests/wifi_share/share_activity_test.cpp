/*
 * Feeds hand-made download notices through observer callbacks and checks the resulting snapshots,
 * with no server or network. A download is listed from started until ended. It then adds to the
 * fetch counts only if the bytes sent reach the end of the file or archive, which depends on the
 * range's start, the bytes sent and the full size together. The last test checks how two observers
 * are joined into one.
 */
#include "wifi_share/share_activity.h"

#include <gtest/gtest.h>

namespace zarvin {
namespace {

// Builds a notice for the bytes from first up to first + length, out of size in all. Members are
// given only for an archive and name the files it holds; the client address is the same in each
// notice.
DownloadNotice notice(uint64_t id, const std::string& name, uint64_t first, uint64_t length,
                      uint64_t size, std::vector<std::string> members = {}) {
  return {id, name, "10.0.0.9", first, length, size, std::move(members)};
}

TEST(ShareActivity, RunningDownloadsAndFetchCounts) {
  auto activity = std::make_shared<ShareActivity>(std::vector<std::string>{"a.mp4", "b.txt"});
  // The observer and the test work on the same activity, so what the callbacks record shows up in
  // later snapshots.
  const DownloadObserver observer = ShareActivity::observer_of(activity);

  const DownloadNotice whole = notice(1, "a.mp4", 0, 100, 100);
  // Ends at byte 30 of 100, so sending all 20 bytes still doesn't reach the end of the file.
  const DownloadNotice middle = notice(2, "a.mp4", 10, 20, 100);
  // Starts at 5 and ends at 5 + 5 = 10, the file's size.
  const DownloadNotice resumed = notice(3, "b.txt", 5, 5, 10);
  const DownloadNotice archive = notice(4, "zarvin-files.zip", 0, 500, 500, {"a.mp4", "b.txt"});
  for (const DownloadNotice* n : {&whole, &middle, &resumed, &archive}) observer.started(*n);
  observer.progress(whole, 40);

  ShareActivitySnapshot now = activity->snapshot();
  ASSERT_EQ(now.downloads.size(), 4u);
  // The 40 comes from the progress call; entries stand in the order the downloads started.
  EXPECT_EQ(now.downloads[0], (ActiveDownload{1, "a.mp4", "10.0.0.9", 40, 100, false}));
  EXPECT_TRUE(now.downloads[3].archive);

  observer.ended(whole, 100);    // whole file: counts
  observer.ended(middle, 20);    // a range that stops short of the end: does not
  observer.ended(resumed, 5);    // a resumed download that reaches the end: counts
  observer.ended(archive, 499);  // a cut archive: counts for nothing
  now = activity->snapshot();
  EXPECT_TRUE(now.downloads.empty());
  // One count each: a.mp4 from the whole download, b.txt from the resumed one. The archive stopped
  // one byte short and added nothing.
  EXPECT_EQ(now.files, (std::vector<FileFetches>{{"a.mp4", 1}, {"b.txt", 1}}));

  const DownloadNotice again = notice(5, "zarvin-files.zip", 0, 500, 500, {"a.mp4", "b.txt"});
  observer.started(again);
  observer.ended(again, 500);  // a complete archive counts for every file in it
  EXPECT_EQ(activity->snapshot().files, (std::vector<FileFetches>{{"a.mp4", 2}, {"b.txt", 2}}));
  // A range of the archive counts only when it reaches the archive's end.
  const DownloadNotice archive_middle =
      notice(6, "zarvin-files.zip", 100, 200, 500, {"a.mp4", "b.txt"});
  // 300 + 200 = 500 reaches the archive's end, while the range before it stops at 100 + 200 = 300.
  const DownloadNotice archive_resumed =
      notice(7, "zarvin-files.zip", 300, 200, 500, {"a.mp4", "b.txt"});
  observer.started(archive_middle);
  observer.ended(archive_middle, 200);
  EXPECT_EQ(activity->snapshot().files, (std::vector<FileFetches>{{"a.mp4", 2}, {"b.txt", 2}}));
  observer.started(archive_resumed);
  observer.ended(archive_resumed, 200);
  EXPECT_EQ(activity->snapshot().files, (std::vector<FileFetches>{{"a.mp4", 3}, {"b.txt", 3}}));
}

TEST(ShareActivity, BothObserversHearEveryNotice) {
  std::vector<std::string> heard;
  // Each observer leaves one callback null, so the joined observer must skip an empty function:
  // calling an empty std::function throws.
  DownloadObserver first{[&](const DownloadNotice&) { heard.emplace_back("1 started"); },
                         [&](const DownloadNotice&, uint64_t) { heard.emplace_back("1 ended"); },
                         nullptr};
  DownloadObserver second{
      nullptr, [&](const DownloadNotice&, uint64_t) { heard.emplace_back("2 ended"); },
      [&](const DownloadNotice&, uint64_t) { heard.emplace_back("2 progress"); }};
  DownloadObserver both = both_observers(first, second);
  const DownloadNotice n = notice(1, "a", 0, 1, 1);
  both.started(n);
  both.progress(n, 1);
  both.ended(n, 1);
  // Where both observers have the callback, the first one hears the notice before the second.
  EXPECT_EQ(heard, (std::vector<std::string>{"1 started", "2 progress", "1 ended", "2 ended"}));
}

}  // namespace
}  // namespace zarvin
