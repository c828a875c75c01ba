// Run identifiers, cancelling only the active run, and the hand-over from an
// active run to the last finished one.
#include <gtest/gtest.h>

#include "main/core/run_registry.h"

namespace zarvin {
namespace {

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(RunRegistry, RunIdsAreOneTo128Bytes) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"", false},
      {"x", true},
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {repeat("a", 128), true},
      {repeat("a", 129), false},
      {repeat("\xE2\x82\xAC", 42) + "ab", true},  // 128 bytes in 44 characters
      {repeat("\xE2\x82\xAC", 43), false},        // 43 characters, 129 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_run_id(c.id), c.valid) << c.id.size() << " bytes";
}

TEST(RunRegistry, CancelActsOnlyOnTheActiveRun) {
  RunRegistry registry;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  registry.cancel_run("run-a");  // nothing registered: nothing happens
  registry.register_run("run-a", flag);
  registry.cancel_run("run-b");
  registry.cancel_run("run-a ");
  registry.cancel_run("RUN-A");
  EXPECT_FALSE(*flag);
  EXPECT_TRUE(registry.has_active_run());
  registry.cancel_run("run-a");
  EXPECT_TRUE(*flag);
  // Cancelling does not end the run: only its terminal event does.
  EXPECT_TRUE(registry.has_active_run());

  registry.finish_run("run-a", "/out", {});
  auto other = std::make_shared<std::atomic<bool>>(false);
  registry.cancel_run("run-a");  // the run has ended
  EXPECT_FALSE(registry.has_active_run());
  registry.register_run("run-c", other);
  registry.cancel_run("run-a");
  EXPECT_FALSE(*other);
}

TEST(RunRegistry, FinishingHandsOverAndRegisteringDiscardsTheFinishedRun) {
  RunRegistry registry;
  EXPECT_FALSE(registry.has_active_run());
  EXPECT_FALSE(registry.finished_run());

  registry.register_run("run-a", std::make_shared<std::atomic<bool>>(false));
  EXPECT_FALSE(registry.finished_run());
  const std::vector<ExtractedFile> files = {{"a.bin", 3, false}, {"docs/b.pdf", 7, true}};
  registry.finish_run("run-a", "/out", files);
  EXPECT_FALSE(registry.has_active_run());
  auto finished = registry.finished_run();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->run_id, "run-a");
  EXPECT_EQ(finished->output_dir, "/out");
  EXPECT_EQ(finished->files, files);

  // A run that finalized nothing is still the last finished run.
  registry.register_run("run-b", std::make_shared<std::atomic<bool>>(false));
  EXPECT_TRUE(registry.has_active_run());
  EXPECT_FALSE(registry.finished_run());
  registry.finish_run("run-b", "/other", {});
  finished = registry.finished_run();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->run_id, "run-b");
  EXPECT_TRUE(finished->files.empty());
}

}  // namespace
}  // namespace zarvin
