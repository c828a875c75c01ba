// The event sink's order of steps, seen from a window that records what it
// receives and what was already on disk and in the registry at that moment.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "logging/diagnostic_report.h"
#include "main/core/event_sink.h"
#include "main/core/extraction_worker.h"
#include "support/run_fixture.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Json = nlohmann::ordered_json;

const fs::path kTsgen = ZARVIN_TSGEN;

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The window: records each delivery with what could be seen at that moment.
class RecordingApp : public AppHandle {
 public:
  struct Delivery {
    std::string name;
    Json payload;
    std::vector<std::string> log_lines;  // the session log as it stood
    bool report_on_disk = false;
    bool run_active = false;
    std::optional<FinishedRun> finished;
  };
  struct Observed {
    ExtractionEvent event;
    std::optional<DiagnosticReportReady> report;
  };

  RecordingApp(fs::path log_dir, fs::path output_dir)
      : log_dir_(std::move(log_dir)), output_dir_(std::move(output_dir)) {}

  RunRegistry& run_registry() override { return registry; }

  void deliver_event(std::string_view name, const std::string& payload_json) override {
    std::vector<std::string> log_lines;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(log_dir_, ec)) {
      if (entry.path().extension() == ".jsonl") log_lines = lines_of(entry.path());
    }
    deliveries.push_back(Delivery{std::string(name), Json::parse(payload_json),
                                  std::move(log_lines),
                                  fs::is_regular_file(output_dir_ / kReportFileName),
                                  registry.has_active_run(), registry.finished_run()});
  }

  void observe_event(const ExtractionEvent& e, const DiagnosticReportReady* report) override {
    observed.push_back({e, report ? std::optional(*report) : std::nullopt});
  }

  RunRegistry registry;
  std::vector<Delivery> deliveries;
  std::vector<Observed> observed;

 private:
  fs::path log_dir_, output_dir_;
};

SessionEnvironment test_environment(const fs::path& log_dir) {
  return SessionEnvironment{log_dir, std::chrono::system_clock::now(), 4242};
}

// The envelope without what the window alone gets: the event's own line.
std::string as_log_line(Json envelope) {
  envelope.erase("runId");
  envelope.erase("report");
  return envelope.dump();
}

TEST(EventSink, EveryEventIsLoggedBeforeDeliveryAndTheReportComesFirstAtTheEnd) {
  TempDir dir;
  const fs::path out = dir / "out", logs = dir / "logs";
  const auto g = testing::generate(kTsgen, dir / "rec",
                                   {"--random-files", "3", "--max-size", "2K", "--seed", "9"});
  RecordingApp app(logs, out);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  app.registry.register_run("run-1", cancel);

  run_extraction(g.recording.files, out, "run-1", *cancel, app, test_environment(logs));

  ASSERT_GE(app.deliveries.size(), 3u);
  size_t events = 0;
  for (size_t i = 0; i < app.deliveries.size(); ++i) {
    const auto& d = app.deliveries[i];
    if (d.name != "extraction-event") continue;
    ++events;
    EXPECT_EQ(d.payload.at("runId"), "run-1");
    // This event's line is the last one in the log when the window gets it.
    ASSERT_EQ(d.log_lines.size(), events) << i;
    EXPECT_EQ(d.log_lines.back(), as_log_line(d.payload)) << i;
  }

  const auto& ready = app.deliveries[app.deliveries.size() - 2];
  const auto& terminal = app.deliveries.back();
  ASSERT_EQ(ready.name, "diagnostic-report-ready");
  ASSERT_EQ(terminal.name, "extraction-event");
  EXPECT_EQ(terminal.payload.at("type"), "finished");
  // Ready: the report is on disk and the run has ended in the registry.
  EXPECT_TRUE(ready.report_on_disk);
  EXPECT_FALSE(ready.run_active);
  ASSERT_TRUE(ready.finished);
  EXPECT_EQ(ready.finished->run_id, "run-1");
  EXPECT_EQ(ready.finished->output_dir, out);
  const auto finished = std::get<event::Finished>(app.observed.back().event);
  EXPECT_EQ(ready.finished->files, finished.files);
  EXPECT_EQ(finished.files.size(), 3u);

  // The announcement, the envelope's "report" and what the front end was
  // shown are one and the same.
  EXPECT_EQ(ready.payload.at("runId"), "run-1");
  EXPECT_EQ(ready.payload.at("reportPath"), path_text(out / kReportFileName));
  EXPECT_EQ(ready.payload.at("logDir"), path_text(logs));
  EXPECT_EQ(terminal.payload.at("report"), ready.payload);
  EXPECT_EQ(terminal.payload.back(), ready.payload);
  ASSERT_TRUE(app.observed.back().report);
  EXPECT_EQ(Json::parse(report_ready_to_json(*app.observed.back().report)), ready.payload);
  const std::string session = ready.payload.at("sessionId");
  EXPECT_TRUE(session.starts_with("session-"));

  // The copy in the log folder is the same report.
  EXPECT_EQ(testing::read_bytes(logs / (session + ".report.json")),
            testing::read_bytes(out / kReportFileName));
  EXPECT_EQ(lines_of(logs / (session + ".jsonl")).size(), events);
  // Only the terminal envelope carries a report.
  for (size_t i = 0; i + 1 < app.deliveries.size(); ++i)
    EXPECT_FALSE(app.deliveries[i].payload.contains("report"));
}

// A sink fed by hand. Its output folder is made first, as a run's store makes
// it (a folder below a regular file cannot be made).
struct SinkRun {
  static const fs::path& prepared(const fs::path& output_dir) {
    std::error_code ignored;
    fs::create_directories(output_dir, ignored);
    return output_dir;
  }

  RecordingApp app;
  EventSink sink;

  SinkRun(const fs::path& output_dir, const fs::path& log_dir)
      : app(log_dir, prepared(output_dir)),
        sink(std::make_unique<DiagnosticsSession>(output_dir, test_environment(log_dir)), app,
             "run-2", output_dir) {
    app.registry.register_run("run-2", std::make_shared<std::atomic<bool>>(false));
  }
};

TEST(EventSink, FilesKeepTheirFirstPlaceAndAFailedRunStillRecordsThem) {
  TempDir dir;
  SinkRun run(dir / "out", dir / "logs");
  for (const ExtractionEvent& e : EventList{
           event::Started{100, 1, 6530},
           event::FileCompleted{"a.bin", 10, 20, true},
           event::FileCompleted{"b.bin", 5, 5, false},
           event::FileCompleted{"a.bin", 20, 20, false},
           event::Failed{"Is a directory (os error 21)"},
       }) {
    emit_event(run.sink, e);
  }
  const std::vector<ExtractedFile> expected = {{"a.bin", 20, false}, {"b.bin", 5, false}};
  const auto finished = run.app.registry.finished_run();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->run_id, "run-2");
  EXPECT_EQ(finished->files, expected);
  EXPECT_FALSE(run.app.registry.has_active_run());

  const auto& terminal = run.app.deliveries.back();
  EXPECT_EQ(terminal.payload.at("type"), "failed");
  EXPECT_EQ(terminal.payload.at("message"), "Is a directory (os error 21)");
  EXPECT_EQ(terminal.payload.at("report").at("reportPath"),
            path_text(dir / "out" / kReportFileName));
}

// Names are matched byte for byte: case and Unicode form make different files.
TEST(EventSink, NamesThatDifferOnlyInCaseOrFormKeepTheirOwnRows) {
  TempDir dir;
  SinkRun run(dir / "out", dir / "logs");
  for (const ExtractionEvent& e : EventList{
           event::FileCompleted{"A.bin", 1, 1, false},
           event::FileCompleted{"a.bin", 2, 2, false},
           event::FileCompleted{"caf\xC3\xA9", 3, 3, false},   // é composed
           event::FileCompleted{"cafe\xCC\x81", 4, 4, false},  // e + combining acute
           event::FileCompleted{"a.bin", 5, 5, true},
           event::FileCompleted{"A.bin", 6, 6, false},
           event::Failed{"x"},
       }) {
    emit_event(run.sink, e);
  }
  const std::vector<ExtractedFile> expected = {{"A.bin", 6, false},
                                               {"a.bin", 5, true},
                                               {"caf\xC3\xA9", 3, false},
                                               {"cafe\xCC\x81", 4, false}};
  EXPECT_EQ(run.app.registry.finished_run()->files, expected);
}

TEST(EventSink, FinishedReplacesTheListWithItsOwn) {
  TempDir dir;
  SinkRun run(dir / "out", dir / "logs");
  emit_event(run.sink, event::FileCompleted{"a.bin", 10, 20, true});
  event::Finished f;
  f.files = {{"b.bin", 1, false}};
  f.end_state = "clean";
  emit_event(run.sink, f);
  EXPECT_EQ(run.app.registry.finished_run()->files, f.files);
}

// Where the report can go decides what is announced: the output folder's
// report, else the log folder's copy, else nothing at all.
struct ReportPlace {
  const char* label;
  bool output_writable;
  bool log_writable;
};

class EventSinkReport : public ::testing::TestWithParam<ReportPlace> {};

TEST_P(EventSinkReport, AnnouncesOnlyAReportThatWasWritten) {
  TempDir dir;
  // A folder below a regular file can never be created, even by root.
  testing::write_bytes(dir / "file", std::vector<uint8_t>{1});
  const fs::path out = GetParam().output_writable ? dir / "out" : dir / "file/out";
  const fs::path logs = GetParam().log_writable ? dir / "logs" : dir / "file/logs";
  SinkRun run(out, logs);
  event::Finished f;
  f.end_state = "clean";
  emit_event(run.sink, f);

  const auto& terminal = run.app.deliveries.back();
  EXPECT_EQ(terminal.name, "extraction-event");
  EXPECT_FALSE(terminal.run_active);
  ASSERT_TRUE(terminal.finished);
  if (!GetParam().output_writable && !GetParam().log_writable) {
    EXPECT_EQ(run.app.deliveries.size(), 1u);
    EXPECT_FALSE(terminal.payload.contains("report"));
    EXPECT_FALSE(run.app.observed.back().report);
    return;
  }
  ASSERT_EQ(run.app.deliveries.size(), 2u);
  const auto& ready = run.app.deliveries[0];
  EXPECT_EQ(ready.name, "diagnostic-report-ready");
  const std::string session = ready.payload.at("sessionId");
  const fs::path expected_path =
      GetParam().output_writable ? out / kReportFileName : logs / (session + ".report.json");
  EXPECT_EQ(ready.payload.at("reportPath"), path_text(expected_path));
  EXPECT_EQ(terminal.payload.at("report"), ready.payload);
}

INSTANTIATE_TEST_SUITE_P(Places, EventSinkReport,
                         ::testing::Values(ReportPlace{"Both", true, true},
                                           ReportPlace{"LogFolderOnly", false, true},
                                           ReportPlace{"Nowhere", false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zarvin
