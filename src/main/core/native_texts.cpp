/*
 * Gathers constants from the commands, the engine and the share into one JSON object with fixed
 * texts, patterns and window counters. Two small helpers turn word lists and patterns into JSON,
 * and the counters are filtered from the table of run counters.
 */
#include "main/core/native_texts.h"

#include <span>
#include <string_view>

#include "base/output_folder_lock.h"
#include "extractor/output_failure_texts.h"
#include "extractor/recording_failure_texts.h"
#include "extractor/run_failure_texts.h"
#include "logging/extraction_event.h"
#include "main/core/failure_texts.h"
#include "wifi_share/failure_texts.h"

namespace zarvin {

namespace {

using nlohmann::json;
namespace ft = failure_text;

json words(std::span<const std::string_view> choices) {
  // Starts as an explicit array so that an empty list gives [] and not null.
  json list = json::array();
  for (const std::string_view w : choices) list.push_back(w);
  return list;
}

// A pattern with what each hole takes: a list of words; "message", another
// failure text of this list; or null for any text (a name, a path, a
// number, the system's own text).
json pattern(std::string_view name, std::string_view text, json holes) {
  // Holes go by position, one entry for each "{}" in the text: the pattern of kNoApplication has
  // one hole and gets one null, because any status number may fill it.
  return json{{"name", name}, {"pattern", text}, {"holes", std::move(holes)}};
}

}  // namespace

nlohmann::json native_texts() {
  const std::string_view fixed[] = {
      ft::kNoSourcesSelected,   ft::kInvalidRunId,   ft::kStopSharingFirst,
      ft::kAlreadyRunning,      ft::kStillRunning,   ft::kNoFinalizedFiles,
      ft::kReportNotUtf8,       ft::kNoSourceFiles,  ft::kDownloadsStillStopping,
      ft::kNoFilesToShare,      ft::kNoSharePort,    ft::kQrDataTooLong,
      ft::kQrInvalidCharacter,  ft::kQrNoMemory,     ft::kLeavesOutputFolder,
      ft::kResolvesToRecording, ft::kNoFreeTempName, ft::kOutputFolderIsAFile,
  };
  // This list mixes both kinds of hole: a null inside it allows free text besides the listed
  // words, while a bare null as the hole offers no words at all. It is built first because the
  // null must be added before the pattern takes it.
  json reasons = words(ft::kOutputReasons);
  reasons.push_back(nullptr);  // or the system's text
  json out;
  out["texts"] = words(fixed);
  out["patterns"] = json::array({
      pattern("recording", ft::kRecording,
              json::array({words(ft::kRecordingVerbs), nullptr, nullptr})),
      pattern("output", ft::kOutput, json::array({words(ft::kOutputVerbs), nullptr, reasons})),
      pattern("recoverableTemp", ft::kRecoverableTemp, json::array({"message", nullptr})),
      pattern("finalizationAlsoFailed", ft::kFinalizationAlsoFailed,
              json::array({"message", "message"})),
      pattern("addressNotUp", ft::kAddressNotUp, json::array({nullptr})),
      pattern("noApplication", ft::kNoApplication, json::array({nullptr})),
  });
  json counters = json::array();
  for (const CounterField& f : kRunCounterFields) {
    // A place of zero or less keeps a counter out of the list. The rest stay in table order, not
    // sorted by place, so the place travels with each entry.
    if (f.window.place <= 0) continue;
    counters.push_back({{"key", f.key}, {"place", f.window.place}, {"warn", f.window.warn}});
  }
  out["windowCounters"] = std::move(counters);
  return out;
}

}  // namespace zarvin
