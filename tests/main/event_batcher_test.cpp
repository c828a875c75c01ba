// The batching of a run's events for the page: how many deliveries a burst
// becomes, that nothing is reordered or lost, and that the run's end goes out
// at once with everything queued before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "main/core/event_batcher.h"

namespace zarvin {
namespace {

using Clock = EventBatcher::Clock;
using std::chrono::milliseconds;

// Drives a batcher the way a main loop does: a take scheduled for a moment
// happens once the clock reaches it.
struct Loop {
  EventBatcher batcher;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::vector<Clock::time_point> due;  // scheduled takes
  std::vector<std::pair<Clock::time_point, std::vector<QueuedEvent>>> deliveries;

  void push(const std::string& name, const std::string& payload, bool ends_run = false) {
    if (auto wait = batcher.push(name, payload, ends_run, now)) due.push_back(now + *wait);
    run_due();
  }
  void advance(milliseconds by) {
    now += by;
    run_due();
  }
  void run_due() {
    std::sort(due.begin(), due.end());
    while (!due.empty() && due.front() <= now) {
      due.erase(due.begin());
      auto batch = batcher.take(now);
      if (!batch.empty()) deliveries.emplace_back(now, std::move(batch));
    }
  }
  std::vector<std::string> delivered_payloads() const {
    std::vector<std::string> out;
    for (const auto& [at, batch] : deliveries) {
      for (const auto& e : batch) out.push_back(e.payload_json);
    }
    return out;
  }
};

TEST(EventBatcher, FirstEventGoesOutAtOnce) {
  Loop loop;
  loop.push("extraction-event", "a");
  ASSERT_EQ(loop.deliveries.size(), 1u);
  EXPECT_EQ(loop.deliveries[0].first, loop.now);
  EXPECT_EQ(loop.deliveries[0].second[0].name, "extraction-event");
}

TEST(EventBatcher, BurstBecomesAtMostTwentyDeliveriesASecond) {
  Loop loop;
  std::vector<std::string> sent;
  // 10,000 events over two seconds, one every 0.2 ms.
  for (int i = 0; i < 10000; ++i) {
    sent.push_back(std::to_string(i));
    loop.push("extraction-event", sent.back());
    loop.now += std::chrono::microseconds(200);
    loop.run_due();
  }
  loop.advance(milliseconds(100));
  EXPECT_EQ(loop.delivered_payloads(), sent);
  EXPECT_LE(loop.deliveries.size(), 41u);
  EXPECT_GE(loop.deliveries.size(), 39u);
  for (size_t i = 1; i < loop.deliveries.size(); ++i) {
    EXPECT_GE(loop.deliveries[i].first - loop.deliveries[i - 1].first, EventBatcher::kMinGap);
  }
}

TEST(EventBatcher, RunEndFlushesAtOnceWithEverythingBeforeIt) {
  Loop loop;
  loop.push("extraction-event", "first");
  loop.advance(milliseconds(5));
  loop.push("extraction-event", "fileCompleted 1");
  loop.push("extraction-event", "fileCompleted 2");
  EXPECT_EQ(loop.deliveries.size(), 1u);  // held back until the gap has passed
  loop.push("diagnostic-report-ready", "report");
  loop.push("extraction-event", "finished", /*ends_run=*/true);
  ASSERT_EQ(loop.deliveries.size(), 2u);
  EXPECT_EQ(loop.deliveries[1].first, loop.now);
  EXPECT_EQ(loop.delivered_payloads(),
            (std::vector<std::string>{"first", "fileCompleted 1", "fileCompleted 2", "report",
                                      "finished"}));
  // The take scheduled for the held events finds nothing and is no delivery.
  loop.advance(milliseconds(100));
  EXPECT_EQ(loop.deliveries.size(), 2u);
  // A new run's first event after a quiet spell goes out at once again.
  loop.push("extraction-event", "next run");
  EXPECT_EQ(loop.deliveries.size(), 3u);
}

TEST(EventBatcher, PushesFromManyThreadsArriveOnceInEachThreadsOrder) {
  EventBatcher batcher;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&batcher, t] {
      for (int i = 0; i < kEach; ++i) {
        batcher.push("e", std::to_string(t) + ":" + std::to_string(i), false, Clock::now());
      }
    });
  }
  std::vector<QueuedEvent> got;
  for (int spins = 0; spins < 1000 && got.size() < kThreads * kEach; ++spins) {
    for (auto& e : batcher.take(Clock::now())) got.push_back(std::move(e));
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  for (auto& e : batcher.take(Clock::now())) got.push_back(std::move(e));
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& e : got) {
    const int t = std::stoi(e.payload_json.substr(0, e.payload_json.find(':')));
    const int i = std::stoi(e.payload_json.substr(e.payload_json.find(':') + 1));
    EXPECT_EQ(i, next[t]++);
  }
}

}  // namespace
}  // namespace zarvin
