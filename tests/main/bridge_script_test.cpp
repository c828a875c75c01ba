// The script the window injects: the counters it hands the page (which the
// summary grid lists, in which order and tone), and the texts of the batches
// of events it delivers.
#include "main/core/bridge_script.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logging/extraction_event.h"

namespace zarvin {
namespace {

using Json = nlohmann::json;

TEST(BridgeScriptTest, TheWindowListsItsCountersInItsOwnOrderWithTheirTone) {
  const Json expected = Json::parse(R"([
    {"key": "cc_discontinuities", "tone": "warn"},
    {"key": "tei_packets", "tone": "warn"},
    {"key": "scrambled_packets", "tone": ""},
    {"key": "damaged_names", "tone": "warn"},
    {"key": "resync_count", "tone": "warn"},
    {"key": "rejected_headers", "tone": "warn"},
    {"key": "skipped_repeats", "tone": ""},
    {"key": "rebuiltFiles", "tone": ""},
    {"key": "alreadyInFolder", "tone": ""},
    {"key": "disagreeingRepeats", "tone": "warn"},
    {"key": "hiddenLosses", "tone": "warn"}
  ])");
  EXPECT_EQ(Json::parse(window_counters_json()), expected);
}

TEST(BridgeScriptTest, EveryListedKeyIsACounterOfTheFinishedEvent) {
  // The page reads each listed counter from "finished" under its key.
  const Json finished = Json::parse(event_to_json(event::Finished{}));
  for (const Json& counter : Json::parse(window_counters_json())) {
    EXPECT_TRUE(finished.contains(counter["key"].get<std::string>())) << counter.dump();
  }
}

TEST(BridgeScriptTest, TheInjectedBridgeCarriesTheCounterList) {
  const std::string& script = bridge_script();
  EXPECT_EQ(script.find("@COUNTERS@"), std::string::npos);
  EXPECT_NE(
      script.find("counters: Object.freeze(" + window_counters_json() + ".map(Object.freeze))"),
      std::string::npos);
}

TEST(BridgeScriptTest, ABatchIsOneJsonArrayOfNamesAndPayloadsInOrder) {
  EXPECT_EQ(event_batch_json({}), "[]");
  const std::string batch = event_batch_json({{"extraction-event", R"({"type":"started","n":1})"},
                                              {"diagnostic-report-ready", R"({"runId":"r"})"},
                                              {"extraction-event", R"({"type":"finished"})"}});
  EXPECT_EQ(
      batch,
      R"(["extraction-event",{"type":"started","n":1},"diagnostic-report-ready",{"runId":"r"},)"
      R"("extraction-event",{"type":"finished"}])");
}

TEST(BridgeScriptTest, ABatchIsValidUtf8EvenWhenAPayloadIsNot) {
  // A line separator passes as it is; a stray byte would make the whole
  // call fail, so it becomes U+FFFD.
  const std::string batch = event_batch_json({{"e",
                                               "{\"name\":\"a\xE2\x80\xA8"
                                               "b\xFF\"}"}});
  EXPECT_EQ(batch,
            "[\"e\",{\"name\":\"a\xE2\x80\xA8"
            "b\xEF\xBF\xBD\"}]");
  EXPECT_TRUE(nlohmann::json::accept(batch));
}

}  // namespace
}  // namespace zarvin
