// The script the window injects: the counters it hands the page (which the
// summary grid lists, in which order and tone) and the batches of events it
// delivers.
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
    {"key": "skipped_repeats", "tone": ""}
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
  EXPECT_NE(script.find("counters: Object.freeze(" + window_counters_json() + ".map(Object.freeze))"),
            std::string::npos);
}

TEST(BridgeScriptTest, ADeliveryPassesNamesAndPayloadsAsEscapedStringLiterals) {
  // A quote, a backslash and a line separator (which ends a line in older
  // engines) all stay inside their literal, and the events keep their order.
  const std::string payload = "{\"name\":\"a\\\"b\\\\c\xE2\x80\xA8\"}";
  const std::string script = event_dispatch_script({{"extraction-event", payload}, {"other", "{}"}});
  EXPECT_EQ(script,
            "(() => { const d = window.__ZARVIN_DELIVER__; if (!d) return;\n"
            "d(\"extraction-event\", \"{\\\"name\\\":\\\"a\\\\\\\"b\\\\\\\\c\\u2028\\\"}\");\n"
            "d(\"other\", \"{}\");\n"
            "})();");
}

}  // namespace
}  // namespace zarvin
