#include "base/background_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace zarvin {
namespace {

TEST(BackgroundQueueTest, WithoutThreadsEveryJobRunsInsidePost) {
  BackgroundQueue queue(0);
  EXPECT_FALSE(queue.threaded());
  std::vector<std::thread::id> ran_on;
  queue.post([&] { ran_on.push_back(std::this_thread::get_id()); });
  queue.post_all({[&] { ran_on.push_back(std::this_thread::get_id()); }});
  // Done before post returns: nothing to drain.
  ASSERT_EQ(ran_on.size(), 2u);
  EXPECT_EQ(ran_on[0], std::this_thread::get_id());
  EXPECT_EQ(ran_on[1], std::this_thread::get_id());
  EXPECT_TRUE(queue.idle());
}

TEST(BackgroundQueueTest, OneThreadRunsJobsInOrderOffTheCallersThreadAndDrainWaitsForAll) {
  BackgroundQueue queue(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<int> order;  // written by the queue's one thread only
  std::thread::id worker;
  queue.post([&] {
    worker = std::this_thread::get_id();
    released.wait();
  });
  for (int i = 0; i < 100; ++i) queue.post([&order, i] { order.push_back(i); });
  EXPECT_FALSE(queue.idle());
  release.set_value();
  queue.drain();
  EXPECT_TRUE(queue.idle());
  EXPECT_NE(worker, std::this_thread::get_id());
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(BackgroundQueueTest, AFullQueueRunsTheNextJobOnTheCaller) {
  BackgroundQueue queue(1, /*max_queued=*/2);
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  queue.post([&] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();  // the thread holds the first job; the queue is empty
  std::atomic<int> on_caller{0}, queued{0};
  const std::thread::id caller = std::this_thread::get_id();
  for (int i = 0; i < 3; ++i)
    queue.post([&] { (std::this_thread::get_id() == caller ? on_caller : queued)++; });
  // Two wait for the thread; the third had no room and ran here, at once.
  EXPECT_EQ(on_caller.load(), 1);
  EXPECT_EQ(queued.load(), 0);
  release.set_value();
  queue.drain();
  EXPECT_EQ(queued.load(), 2);
}

TEST(BackgroundQueueTest, JobsHandedOverTogetherAllRunOnSeveralThreads) {
  BackgroundQueue queue(4);
  std::vector<int> results(64, 0);  // each job its own slot
  std::vector<BackgroundQueue::Job> jobs;
  for (int i = 0; i < 64; ++i) jobs.emplace_back([&results, i] { results[i] = i * i; });
  queue.post_all(std::move(jobs));
  queue.drain();
  for (int i = 0; i < 64; ++i) EXPECT_EQ(results[i], i * i) << i;
}

TEST(BackgroundQueueTest, TheEndRunsWhatWasHandedOverAndAJobMayPostToAnotherQueue) {
  std::atomic<int> synced{0};
  {
    BackgroundQueue later(1);
    BackgroundQueue first(1);
    for (int i = 0; i < 20; ++i) first.post([&] { later.post([&] { synced++; }); });
    // `first` drains and ends before `later`, which then drains too.
  }
  EXPECT_EQ(synced.load(), 20);
}

}  // namespace
}  // namespace zarvin
