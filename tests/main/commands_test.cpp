/*
 * Drives the page's commands by name and JSON arguments and checks their answers, their refusal
 * texts and what reached the faked dialogs, the opener and the run launcher. The commands of one
 * test share an AppState, whose run registry and share slot decide what is admitted: a start needs
 * no active run and no share that is running or still stopping. The plain fixture records run
 * requests without starting them, so its tests end a run by calling finish_run on the registry.
 * The last tests use a real worker thread instead and wait for its terminal event before they look
 * at the registry or the files.
 */
#include "main/core/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "extractor/folder_index.h"
#include "extractor/incomplete_marks.h"
#include "support/command_fakes.h"
#include "support/eventually.h"
#include "support/file_helpers.h"
#include "support/scoped_env.h"
#include "wifi_share/http_test_client.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using zarvin::testing::eventually;
using zarvin::testing::FakeDialogs;
using zarvin::testing::FakeOpener;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

using testing::ScopedEnv;

// The answer; a refusal stands in as its text, so that a failed comparison
// shows what came instead.
OrderedJson answer(const CommandResult& r) {
  // A command that answers null and one that refuses stay apart here: the refusal turns into a
  // string such as "(refused: Extraction already running)", so comparing it with nullptr fails and
  // prints the reason.
  return r.is_ok() ? *r : OrderedJson("(refused: " + r.status().message() + ")");
}

// The text the page's call rejects with; nothing when the command answered.
std::optional<std::string> refusal(const CommandResult& r) {
  // An answered command gives nullopt, which equals no text, not even an empty one. A comparison
  // with an expected refusal therefore fails when the command unexpectedly succeeds, and a table
  // can use nullopt to mean "accepted".
  if (r.is_ok()) return std::nullopt;
  return r.status().message();
}

// The same text is expected while a share runs and while a stopped share still has a download to
// finish.
constexpr const char* kWifiBusy =
    "Stop Wi-Fi sharing and finish active downloads before extracting";

// Keeps the runs it is asked to start instead of starting them.
struct HeldRuns {
  std::vector<RunRequest> requests;
  // When set, the launcher throws this error before it records the request, the way std::thread
  // throws std::system_error when no thread can be started. `requests` then holds accepted runs
  // only.
  std::optional<std::errc> refuse;

  RunLauncher launcher() {
    // The launcher keeps a pointer to this object, so the HeldRuns has to outlive the handler that
    // was given the launcher.
    return [this](RunRequest r) {
      if (refuse) throw std::system_error(std::make_error_code(*refuse));
      requests.push_back(std::move(r));
    };
  }
};

// The window of a real run: collects what is delivered.
class RecordingApp : public AppHandle {
 public:
  explicit RecordingApp(AppState& state) : state_(state) {}
  // The worker gets the very registry the commands use, so a run it finishes is at once the
  // finished run that start_wifi_share looks for.
  RunRegistry& run_registry() override { return state_.run_registry(); }
  void deliver_event(std::string_view name, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    // The payload is parsed before the name is looked at, so an event of any name whose payload is
    // not JSON throws here and does not pass unnoticed.
    const Json event = Json::parse(payload);
    if (name == kExtractionEventName) {
      const std::string type = event.at("type");
      // These two types end a run. Other events still wake the waiter below, which finds the list
      // empty and goes on waiting.
      if (type == "finished" || type == "failed") terminals_.push_back(event);
    }
    changed_.notify_all();
  }
  std::optional<Json> wait_for_terminal() {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so a terminal event that came before this
    // call is not missed. After 60 seconds without one the answer is nullopt, which lets the test
    // fail and not hang. The event stays in the list, so a second call returns the same one.
    if (!changed_.wait_for(lock, 60s, [&] { return !terminals_.empty(); })) return std::nullopt;
    return terminals_.front();
  }

 private:
  AppState& state_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Filled on the thread that delivers events and read on the test's thread, so it is touched only
  // with mutex_ held.
  std::vector<Json> terminals_;
};

ShareOptions share_options_on(const std::string& address) {
  ShareOptions options;
  options.interface_addresses = [address] {
    // The share code is told of this one interface address, whatever the machine really has. The
    // result is dereferenced at once, so `address` has to be a well-formed IPv4 address.
    return std::optional<std::vector<InterfaceAddress>>({*ipv4_interface_address(address, false)});
  };
  return options;
}

class CommandsTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, not in the order of this list. HOME is
  // set from dir_, state_ needs address_, and handler_ takes references to state_, dialogs_ and
  // opener_ and a launcher that points to held_. handler_ therefore has to stay the last of them,
  // which also makes it the first to be destroyed.
  CommandsTest()
      : address_(test::unique_loopback_address()),
        state_(share_options_on(address_)),
        home_env_("HOME", (dir_.path() / "home").string()),
        handler_(state_, dialogs_, opener_, held_.launcher()) {
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(out_);
    // The texts are 5 and 6 bytes long, the sizes that finish_run below gives for these two files
    // and that the share's page is later expected to show.
    test::write_file(out_ / "a.bin", "alpha");
    test::write_file(out_ / "sub" / "b.bin", "bravo!");
  }

  CommandResult call(std::string_view name, const Json& args = Json::object()) {
    return handler_.dispatch_command(name, args);
  }

  // A run that ended with the two files in out_.
  void finish_run(const std::string& run_id, std::vector<ExtractedFile> files = {}) {
    // An empty list stands for the two default files. A run that wrote nothing cannot be made
    // through this helper; tests that need one call the registry's finish_run directly with an
    // empty list.
    if (files.empty()) files = {{"a.bin", 5, false}, {"sub/b.bin", 6, false}};
    state_.run_registry().finish_run(run_id, out_, std::move(files));
  }

  Json start_args(const std::string& run_id) {
    // The inner braces around one string make a JSON array, which is what `sourcePaths` must be.
    // The recording does not exist, and that does not matter: the held launcher never opens it.
    return {{"sourcePaths", {"/rec/a.ts"}}, {"outputDir", out_.string()}, {"runId", run_id}};
  }

  // Declared first, so the temporary folder exists before out_ and HOME are derived from it and is
  // removed after the other members are gone.
  test::TempDir dir_;
  fs::path out_ = dir_.path() / "out";
  std::string address_;
  AppState state_;
  ScopedEnv home_env_;
  FakeDialogs dialogs_;
  FakeOpener opener_;
  HeldRuns held_;
  CommandHandler handler_;
};

// ---- dispatch and argument checking ----

TEST_F(CommandsTest, OnlyTheKnownCommandsAnswer) {
  const char* known[] = {"pick_source_files",
                         "pick_output_directory",
                         "validate_directory",
                         "check_sources",
                         "start_extraction",
                         "cancel_extraction",
                         "start_wifi_share",
                         "stop_wifi_share",
                         "get_wifi_share_state",
                         "generate_qr",
                         "open_path",
                         "get_app_version",
                         "get_diagnostic_log_dir",
                         "read_last_diagnostic_report",
                         "get_share_addresses",
                         "get_wifi_share_activity",
                         "read_incomplete_leftovers",
                         "show_in_folder",
                         "folder_summary"};
  // command_thread doubles as the list of known commands: it has a value for a known name and none
  // for an unknown one. Nothing is dispatched here, so no picker or share is started.
  for (const char* name : known) EXPECT_TRUE(command_thread(name).has_value()) << name;

  // Names are compared whole and byte for byte. Another case, a trailing space and the empty name
  // are as unknown as a name that was never a command, and each is repeated unchanged in the
  // refusal.
  const char* unknown[] = {
      "",         "Get_App_Version", "get_app_version ", "plugin:dialog|open", "stop_extraction",
      "__proto__"};
  for (const char* name : unknown) {
    EXPECT_FALSE(command_thread(name).has_value()) << name;
    CommandResult r = call(name);
    EXPECT_EQ(refusal(r), "command " + std::string(name) + " not found");
  }
}

TEST(CommandThreads, SynchronousOnMainPickersAndSharingBlock) {
  struct Case {
    const char* name;
    CommandThread thread;
  } cases[] = {
      {"validate_directory", CommandThread::Main},
      {"get_app_version", CommandThread::Main},
      {"pick_source_files", CommandThread::Blocking},
      {"pick_output_directory", CommandThread::Blocking},
      {"start_wifi_share", CommandThread::Blocking},
      {"stop_wifi_share", CommandThread::Blocking},
      {"get_wifi_share_state", CommandThread::Blocking},
      {"start_extraction", CommandThread::Task},
      {"cancel_extraction", CommandThread::Task},
      {"generate_qr", CommandThread::Task},
      {"open_path", CommandThread::Task},
      {"get_diagnostic_log_dir", CommandThread::Task},
      {"show_in_folder", CommandThread::Task},
      {"read_last_diagnostic_report", CommandThread::Task},
      {"read_incomplete_leftovers", CommandThread::Task},
      {"folder_summary", CommandThread::Task},
      {"check_sources", CommandThread::Task},
      {"get_share_addresses", CommandThread::Task},
      {"get_wifi_share_activity", CommandThread::Blocking},
  };
  // The table names the same nineteen commands as the known list above, so a new command belongs
  // in both. Comparing the optional with a plain enumerator also fails for a name that is not
  // known at all.
  for (const Case& c : cases) EXPECT_EQ(command_thread(c.name), c.thread) << c.name;
}

TEST_F(CommandsTest, BadArgumentsAreRefusedBeforeTheCommandRuns) {
  // A key that is absent and a key that holds null get different texts where a string is required:
  // "missing required key" against "found null". Arguments that are null as a whole, as in the
  // cancel_extraction case, count as an object without keys.
  struct Case {
    const char* name;
    Json args;
    const char* error;
  } cases[] = {
      {"validate_directory", Json::object(),
       "invalid argument `path` for command validate_directory: missing required key"},
      {"validate_directory",
       {{"Path", "/tmp"}},
       "invalid argument `path` for command validate_directory: missing required key"},
      {"validate_directory",
       {{"path", nullptr}},
       "invalid argument `path` for command validate_directory: expected a string, found null"},
      {"open_path",
       {{"path", 5}},
       "invalid argument `path` for command open_path: expected a string, found a number"},
      {"generate_qr", Json::array({"http://x"}),
       "invalid arguments for command generate_qr: expected an object, found an array"},
      // The body would answer "No source files selected"; the argument check
      // comes first.
      {"start_extraction",
       {{"sourcePaths", Json::array()}, {"outputDir", "/o"}, {"runId", 7}},
       "invalid argument `runId` for command start_extraction: expected a string, found a number"},
      {"start_extraction",
       {{"sourcePaths", "/a.ts"}, {"outputDir", "/o"}, {"runId", "r"}},
       "invalid argument `sourcePaths` for command start_extraction: expected an array of strings, "
       "found a string"},
      {"start_extraction",
       {{"sourcePaths", {"/a.ts", nullptr}}, {"outputDir", "/o"}, {"runId", "r"}},
       "invalid argument `sourcePaths` for command start_extraction: expected an array of strings, "
       "found null in it"},
      {"start_extraction",
       {{"sourcePaths", {"/a.ts"}}, {"runId", "r"}},
       "invalid argument `outputDir` for command start_extraction: missing required key"},
      {"pick_source_files",
       {{"defaultPath", false}},
       "invalid argument `defaultPath` for command pick_source_files: expected a string or null, "
       "found a boolean"},
      {"pick_output_directory",
       {{"defaultPath", {{"a", 1}}}},
       "invalid argument `defaultPath` for command pick_output_directory: expected a string or "
       "null, found an object"},
      {"cancel_extraction", nullptr,
       "invalid argument `runId` for command cancel_extraction: missing required key"},
      {"start_wifi_share",
       {{"runId", "r"}, {"address", 10}},
       "invalid argument `address` for command start_wifi_share: expected a string or null, "
       "found a number"},
      {"start_wifi_share",
       {{"runId", "r"}, {"scope", "all"}},
       "invalid argument `scope` for command start_wifi_share: expected \"run\" or \"folder\", "
       "found \"all\""},
      {"start_wifi_share",
       {{"runId", "r"}, {"scope", true}},
       "invalid argument `scope` for command start_wifi_share: expected \"run\" or \"folder\", "
       "found a boolean"},
      {"folder_summary", Json::object(),
       "invalid argument `outputDir` for command folder_summary: missing required key"},
  };
  for (const Case& c : cases) {
    CommandResult r = call(c.name, c.args);
    // The whole Status is compared, so a refusal with the right words but another kind of error
    // fails too.
    EXPECT_EQ(r.status(), Status::invalid_argument(c.error)) << c.name << " " << c.args.dump();
  }
  // A refused call must leave no trace: no run was handed over, nothing was opened and no dialog
  // was shown, although the table holds calls for each of these.
  EXPECT_TRUE(held_.requests.empty());
  EXPECT_TRUE(opener_.opened.empty());
  EXPECT_TRUE(dialogs_.file_starts.empty() && dialogs_.folder_starts.empty());
}

TEST_F(CommandsTest, ArgumentlessCommandsTakeNullOrAnyObject) {
  for (const Json& args : {Json(nullptr), Json::object(), Json{{"extra", 1}}}) {
    CommandResult r = call("get_app_version", args);
    ASSERT_TRUE(r.is_ok()) << r.status().message();
    // The version is spelled out here, so this line has to change together with the application's
    // version.
    EXPECT_EQ(answer(r), "2.1.0");
  }
  // Absent and null both mean "no default folder".
  EXPECT_TRUE(call("pick_output_directory", Json::object()).is_ok());
  EXPECT_TRUE(call("pick_output_directory", {{"defaultPath", nullptr}}).is_ok());
  EXPECT_EQ(dialogs_.folder_starts,
            (std::vector<std::optional<fs::path>>{std::nullopt, std::nullopt}));
}

// ---- start_extraction and cancel_extraction ----

TEST_F(CommandsTest, StartExtractionChecksSourcesThenRunIdBytes) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  std::string euros43, euros42;
  for (int i = 0; i < 43; ++i) euros43 += euro;
  for (int i = 0; i < 42; ++i) euros42 += euro;
  // An accepted run ID has 1 to 128 bytes. Missing sources are reported first, which the first
  // case shows: its ID is empty as well, yet the answer speaks of the sources.
  struct Case {
    std::vector<std::string> sources;
    std::string run_id;
    std::optional<std::string> error;
  } cases[] = {
      {{}, "", "No source files selected"},
      {{}, "run", "No source files selected"},
      {{"/a.ts"}, "", "Invalid extraction run ID"},
      {{"/a.ts"}, std::string(129, 'r'), "Invalid extraction run ID"},
      {{"/a.ts"}, euros43, "Invalid extraction run ID"},  // 43 characters, 129 bytes
      {{"/a.ts"}, std::string(128, 'r'), std::nullopt},
      {{"/a.ts"}, euros42 + "ab", std::nullopt},  // 128 bytes
      {{"/a.ts"}, "x", std::nullopt},
  };
  for (const Case& c : cases) {
    CommandResult r =
        call("start_extraction",
             {{"sourcePaths", c.sources}, {"outputDir", "/out"}, {"runId", c.run_id}});
    // For an accepted case both sides are nullopt. The length of the ID is printed on a failure
    // because the long IDs would be unreadable.
    EXPECT_EQ(refusal(r), c.error) << c.run_id.size();
    if (r.is_ok()) {
      EXPECT_EQ(answer(r), nullptr);
      ASSERT_FALSE(held_.requests.empty());
      EXPECT_EQ(held_.requests.back().run_id, c.run_id);
      // Let the next case start.
      state_.run_registry().finish_run(c.run_id, "/out", {});
    }
  }
  // Three of the eight cases are accepted: 128 letters, 42 euro signs plus two letters (126 + 2 =
  // 128 bytes) and the single letter. The five refused ones must not have reached the launcher.
  EXPECT_EQ(held_.requests.size(), 3u);
}

TEST_F(CommandsTest, AcceptedStartRegistersTheRunAndHandsOverItsInput) {
  // An earlier finished run is put in place so that the check further down can see the accepted
  // start remove it.
  finish_run("old");
  CommandResult r = call("start_extraction", {{"sourcePaths", {"/r/b.ts", "/r/a.ts", "/r/b.ts"}},
                                              {"outputDir", "/out dir"},
                                              {"runId", "run-1"}});
  ASSERT_TRUE(r.is_ok()) << r.status().message();
  EXPECT_EQ(answer(r), nullptr);
  ASSERT_EQ(held_.requests.size(), 1u);
  // The reference stays valid because no later step of this test starts another run; a further
  // push_back could move the vector's elements.
  const RunRequest& run = held_.requests[0];
  // As given: no sorting, no de-duplication, no checks.
  EXPECT_EQ(run.sources, (std::vector<fs::path>{"/r/b.ts", "/r/a.ts", "/r/b.ts"}));
  EXPECT_EQ(run.output_dir, "/out dir");
  EXPECT_EQ(run.run_id, "run-1");
  // The pointer is asserted first because the next lines read through it. It is the flag that
  // cancel_extraction sets, so the request needs the shared object itself and not a copy of its
  // value.
  ASSERT_TRUE(run.cancel);
  EXPECT_FALSE(run.cancel->load());
  EXPECT_TRUE(state_.run_registry().has_active_run());
  EXPECT_FALSE(state_.run_registry().finished_run().has_value());

  // Cancelling someone else's run changes nothing; the run's own id sets the
  // shared flag. Neither is an error.
  EXPECT_EQ(answer(call("cancel_extraction", {{"runId", "run-2"}})), nullptr);
  EXPECT_FALSE(run.cancel->load());
  // Run IDs are compared by case as well, so RUN-1 is somebody else's run and the flag stays down.
  EXPECT_EQ(answer(call("cancel_extraction", {{"runId", "RUN-1"}})), nullptr);
  EXPECT_FALSE(run.cancel->load());
  CommandResult cancelled = call("cancel_extraction", {{"runId", "run-1"}});
  EXPECT_TRUE(cancelled.is_ok());
  EXPECT_EQ(answer(cancelled), nullptr);
  EXPECT_TRUE(run.cancel->load());
}

TEST_F(CommandsTest, SecondStartIsRefusedAndLeavesTheRunningRunAlone) {
  ASSERT_TRUE(call("start_extraction", start_args("first")).is_ok());
  CommandResult again = call("start_extraction", start_args("second"));
  EXPECT_EQ(refusal(again), "Extraction already running");
  EXPECT_EQ(held_.requests.size(), 1u);
  // Still the first run's: its id cancels it, the refused one's does not.
  call("cancel_extraction", {{"runId", "second"}});
  // This would fail if the refused start had put its own ID or its own flag in the registry before
  // it found the first run active.
  EXPECT_FALSE(held_.requests[0].cancel->load());
  call("cancel_extraction", {{"runId", "first"}});
  EXPECT_TRUE(held_.requests[0].cancel->load());
}

TEST_F(CommandsTest, CancelWithoutARunIsIgnored) {
  EXPECT_EQ(answer(call("cancel_extraction", {{"runId", "nothing"}})), nullptr);
  finish_run("done");
  EXPECT_EQ(answer(call("cancel_extraction", {{"runId", "done"}})), nullptr);
  // The ID of a run that has already finished is no active run's ID, so cancelling it is ignored
  // and the finished run remains available for sharing.
  EXPECT_TRUE(state_.run_registry().finished_run().has_value());
}

TEST_F(CommandsTest, RefusedThreadLeavesTheRegistryAsItWas) {
  finish_run("old");
  // This is the error std::thread reports when the system has no room for another thread. The
  // command has to catch it and answer with the system's text, number 11 included, and not let the
  // exception out.
  held_.refuse = std::errc::resource_unavailable_try_again;
  CommandResult r = call("start_extraction", start_args("new"));
  EXPECT_EQ(refusal(r), "Resource temporarily unavailable (os error 11)");
  EXPECT_FALSE(state_.run_registry().has_active_run());
  ASSERT_TRUE(state_.run_registry().finished_run().has_value());
  // An accepted start drops the finished run, but a start that failed has to leave it in place, so
  // that the files of "old" can still be shared.
  EXPECT_EQ(state_.run_registry().finished_run()->run_id, "old");
  // And nothing is left that would refuse the next start.
  held_.refuse.reset();
  EXPECT_TRUE(call("start_extraction", start_args("new")).is_ok());
}

// ---- sharing and its admission ----

TEST_F(CommandsTest, ShareIsOfferedOnlyForTheFinishedRunWithFiles) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    const char* run_id;
    const char* error;
  } cases[] = {
      {"nothing ran", [] {}, "r1", "No finalized files for this extraction"},
      {"another run's id", [&] { finish_run("r1"); }, "r0",
       "No finalized files for this extraction"},
      {"ids compare byte for byte", [&] { finish_run("r1"); }, "R1",
       "No finalized files for this extraction"},
      {"no file finalized", [&] { state_.run_registry().finish_run("r1", out_, {}); }, "r1",
       "No finalized files for this extraction"},
      {"a run is active",
       [&] { state_.run_registry().register_run("r2", std::make_shared<std::atomic<bool>>()); },
       "r1", "Extraction is still running"},
  };
  // The cases run in order on one registry, and each setup adds to what the earlier ones left. The
  // last case registers r2 and never ends it, so a case placed after it would meet an active run.
  // It also shows that the active run is checked first: r1 has no files by then, yet the answer is
  // "still running".
  for (const Case& c : cases) {
    c.setup();
    CommandResult r = call("start_wifi_share", {{"runId", c.run_id}});
    EXPECT_EQ(r.status(), Status::failed_precondition(c.error)) << c.what;
    // Comparing the dumped text also fixes the order of the keys, because answers are ordered JSON
    // that keeps them as they were inserted.
    EXPECT_EQ(answer(call("get_wifi_share_state")).dump(),
              R"({"running":false,"stopping":false,"url":null,"port":null})");
  }
}

TEST_F(CommandsTest, ShareAddressesActivityAndAPickedAddress) {
  // The list holds the single address that share_options_on supplies, with no interface name and
  // not marked as the default route.
  EXPECT_EQ(answer(call("get_share_addresses")).dump(),
            R"([{"address":")" + address_ + R"(","interface":"","defaultRoute":false}])");
  finish_run("r1");
  // This address is not in that list, so the share is refused and none is left running: the next
  // call starts one with the listed address.
  EXPECT_EQ(refusal(call("start_wifi_share", {{"runId", "r1"}, {"address", "192.0.2.7"}})),
            "The address 192.0.2.7 is not on a network interface that is up");
  CommandResult started = call("start_wifi_share", {{"runId", "r1"}, {"address", address_}});
  ASSERT_TRUE(started.is_ok()) << started.status().message();
  EXPECT_NE(answer(started).at("url").get<std::string>().find("//" + address_ + ":"),
            std::string::npos);
  // Before any download each file of the run is listed with a count of zero, under its path
  // relative to the output folder.
  EXPECT_EQ(
      answer(call("get_wifi_share_activity")).dump(),
      R"({"downloads":[],"files":[{"name":"a.bin","fetched":0},{"name":"sub/b.bin","fetched":0}],"connections":{"refused":0,"evicted":0}})");
  // The formatter is fed by hand here, because a download halfway through (5 of 50 bytes) is hard
  // to hold still in a real share. The leading 7 of the download has no key in the JSON.
  EXPECT_EQ(
      share_activity_json(
          {{{7, "zarvin-files.zip", "10.0.0.9", 5, 50, true}}, {{"a.bin", 3}}, {2, 11}})
          .dump(),
      R"({"downloads":[{"name":"zarvin-files.zip","peer":"10.0.0.9","sent":5,"length":50,"archive":true}],)"
      R"("files":[{"name":"a.bin","fetched":3}],"connections":{"refused":2,"evicted":11}})");
  call("stop_wifi_share");
}

TEST_F(CommandsTest, RunningShareRefusesExtractionUntilStopped) {
  finish_run("r1");
  CommandResult started = call("start_wifi_share", {{"runId", "r1"}});
  ASSERT_TRUE(started.is_ok()) << started.status().message();
  const std::string url = answer(started).at("url");
  // The dots of the address are escaped, as a bare dot in the pattern would match any character.
  // The port may be any from 8080 to 8084, so a share can still start when the first ones are
  // taken, and the token is 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(
      url, std::regex("http://" + std::regex_replace(address_, std::regex("\\."), "\\.") +
                      ":(808[0-4])/\\?t=[0-9a-f]{32}")))
      << url;
  const std::string expected = R"({"running":true,"stopping":false,"url":")" + url +
                               R"(","port":)" +
                               std::to_string(answer(started).at("port").get<int>()) + "}";
  EXPECT_EQ(answer(started).dump(), expected);
  // Asking for the state gives the same text as the start did, token and port included, so the
  // page can pick up a running share from either answer.
  EXPECT_EQ(answer(call("get_wifi_share_state")).dump(), expected);

  // No run is active, yet sharing refuses the start and keeps the finished run.
  CommandResult refused = call("start_extraction", start_args("r2"));
  EXPECT_EQ(refusal(refused), kWifiBusy);
  EXPECT_TRUE(held_.requests.empty());
  ASSERT_TRUE(state_.run_registry().finished_run().has_value());
  EXPECT_EQ(state_.run_registry().finished_run()->run_id, "r1");

  CommandResult stopped = call("stop_wifi_share");
  EXPECT_EQ(answer(stopped).dump(), R"({"running":false,"stopping":false,"url":null,"port":null})");
  // The arguments are those that were refused above; stopping the share is the one thing that
  // changed.
  EXPECT_TRUE(call("start_extraction", start_args("r2")).is_ok());
}

TEST_F(CommandsTest, DownloadsStillStoppingKeepRefusingExtraction) {
  finish_run("r1");
  ASSERT_TRUE(call("start_wifi_share", {{"runId", "r1"}}).is_ok());
  // A download whose thread has not finished: registered by hand, removed
  // when the test says so.
  int fds[2];
  // A connected pair of sockets stands in for a phone's connection, so no real transfer has to be
  // kept slow. The UniqueFd objects own both ends from the next line on.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd download(fds[0]), phone(fds[1]);
  std::shared_ptr<ConnectionRegistry> connections;
  {
    // The block gives the slot's mutex back before the commands below are called, as
    // start_extraction waits for that mutex. The shared pointer keeps the connection registry
    // alive after the share has stopped.
    MutexLock lock(state_.share_slot().mutex());
    connections = state_.share_slot().registry_locked();
  }
  auto admitted = connections->admit(download.get(), PeerAddress{});
  ASSERT_EQ(admitted.outcome, ConnectionRegistry::Admission::Admitted);

  EXPECT_EQ(answer(call("stop_wifi_share")).dump(),
            R"({"running":false,"stopping":true,"url":null,"port":null})");
  EXPECT_EQ(refusal(call("start_extraction", start_args("r2"))), kWifiBusy);
  // Taking out the one remaining connection is what ends the stopping state. No further command is
  // needed: the next question for the state already answers false.
  connections->remove_connection(admitted.number);
  EXPECT_EQ(answer(call("get_wifi_share_state")).dump(),
            R"({"running":false,"stopping":false,"url":null,"port":null})");
  EXPECT_TRUE(call("start_extraction", start_args("r2")).is_ok());
}

TEST_F(CommandsTest, AnEarlierRunCannotBeSharedOnceANewerOneStarted) {
  finish_run("r1");
  ASSERT_TRUE(call("start_extraction", start_args("r2")).is_ok());
  EXPECT_EQ(refusal(call("start_wifi_share", {{"runId", "r1"}})), "Extraction is still running");
  // The registry remembers one finished run. r2 takes the place of r1 here, so the refusal for r1
  // changes from "still running" to "no finalized files", although its files are still on the
  // disk.
  state_.run_registry().finish_run("r2", out_, {{"a.bin", 5, false}});
  EXPECT_EQ(refusal(call("start_wifi_share", {{"runId", "r1"}})),
            "No finalized files for this extraction");
  EXPECT_TRUE(call("start_wifi_share", {{"runId", "r2"}}).is_ok());
}

TEST_F(CommandsTest, ShareStartFailuresComeFromTheServer) {
  // The run's files are gone from the folder by the time it is shared.
  state_.run_registry().finish_run("r1", out_, {{"gone.bin", 3, false}});
  // The text differs from the registry's refusal. The registry does list a file for r1, so the
  // request gets past that check and fails when no listed file is found in the folder.
  EXPECT_EQ(refusal(call("start_wifi_share", {{"runId", "r1"}})),
            "No finalized files available to share");
  EXPECT_TRUE(state_.run_registry().finished_run().has_value());
}

// The whole folder: every output file, earlier runs' and hand-put ones too,
// never the store's bookkeeping, the report, or anything through a link.
TEST_F(CommandsTest, FolderShareOffersEveryOutputFileAndNothingElse) {
  const fs::path outside = dir_.path() / "outside";
  test::write_file(outside / "secret.txt", "not yours");
  test::write_file(out_ / "earlier.mp4", "from the run before");
  // The report's name is special only at the top of the folder; in a subfolder it is an ordinary
  // file and is offered. The .zarvin-part- names below are different: they are left out at any
  // depth.
  test::write_file(out_ / "sub" / "zarvin-extraction-report.json", "a file the broadcast sent");
  for (const char* bookkeeping :
       {".zarvin/index.sqlite", ".zarvin-part-1-2", ".zarvin-incomplete.jsonl",
        "sub/.zarvin-part-3-4", "zarvin-extraction-report.json"}) {
    test::write_file(out_ / bookkeeping, "bookkeeping");
  }
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (out_ / "link.txt").c_str()), 0);
  // A link to a folder needs its own check besides the link to a file, because a walk that
  // followed it would offer secret.txt under the name linked/secret.txt.
  ASSERT_EQ(::symlink(outside.c_str(), (out_ / "linked").c_str()), 0);

  const char* everything =
      R"({"downloads":[],"files":[{"name":"a.bin","fetched":0},{"name":"earlier.mp4","fetched":0},)"
      R"({"name":"sub/b.bin","fetched":0},{"name":"sub/zarvin-extraction-report.json","fetched":0}],"connections":{"refused":0,"evicted":0}})";
  struct Case {
    const char* what;
    std::vector<ExtractedFile> run_files;
    // Null means the same as leaving the scope out, which shares the run's own files.
    Json scope;
    std::string shared;  // the activity's answer, or the refusal
  } cases[] = {
      {"the run's files, as before",
       {{"a.bin", 5, false}},
       nullptr,
       R"({"downloads":[],"files":[{"name":"a.bin","fetched":0}],"connections":{"refused":0,"evicted":0}})"},
      {"the run's files, said so",
       {{"a.bin", 5, false}},
       "run",
       R"({"downloads":[],"files":[{"name":"a.bin","fetched":0}],"connections":{"refused":0,"evicted":0}})"},
      {"the folder", {{"a.bin", 5, false}}, "folder", everything},
      {"the folder after a run that wrote nothing", {{"unused", 0, false}}, "folder", everything},
      {"nothing written, nothing of the run to share",
       {{"unused", 0, false}},
       "run",
       "(refused: No finalized files for this extraction)"},
  };
  for (Case& c : cases) {
    // The name "unused" marks a case whose run wrote nothing; its list is emptied before the run
    // is registered. This change to the case is why the loop takes it by a non-const reference.
    if (c.run_files.front().name == "unused") c.run_files.clear();
    state_.run_registry().finish_run("r1", out_, c.run_files);
    CommandResult started = call("start_wifi_share", {{"runId", "r1"}, {"scope", c.scope}});
    // One string serves for both outcomes: the activity's JSON when the share started, or the
    // bracketed text that answer() makes of a refusal.
    const std::string shared = started.is_ok() ? answer(call("get_wifi_share_activity")).dump()
                                               : answer(started).get<std::string>();
    EXPECT_EQ(shared, c.shared) << c.what;
    call("stop_wifi_share");
  }

  // What a phone gets: the folder's file, the run's marked new on the page,
  // and the link refused.
  finish_run("r1");
  CommandResult started = call("start_wifi_share", {{"runId", "r1"}, {"scope", "folder"}});
  ASSERT_TRUE(started.is_ok()) << started.status().message();
  const std::string url = answer(started).at("url");
  const uint16_t port = answer(started).at("port");
  // Adding 3 skips the characters "?t=", so that the token alone is left for the requests built
  // below.
  const std::string token = url.substr(url.find("?t=") + 3);
  const auto fetch = [&](const std::string& name) {
    return test::exchange(address_, port, test::get_request("/" + name + "?t=" + token)).status;
  };
  EXPECT_EQ(fetch("earlier.mp4"), 200);
  // The page marks the run's files as new among the folder's.
  const std::string page = test::exchange(address_, port, test::get_request("/?t=" + token)).body;
  // The last number in a row tells the run's files from the rest: 2 for a.bin and sub/b.bin, which
  // finish_run listed, and 0 for earlier.mp4. The number after the size is left open as any
  // digits, since the test does not set it.
  EXPECT_TRUE(std::regex_search(page, std::regex(R"(\["a\.bin",5,[0-9]+,"o",2\])"))) << page;
  EXPECT_TRUE(std::regex_search(page, std::regex(R"(\["sub/b\.bin",6,[0-9]+,"o",2\])")));
  EXPECT_TRUE(std::regex_search(page, std::regex(R"(\["earlier\.mp4",[0-9]+,[0-9]+,"v",0\])")));
  EXPECT_NE(fetch("link.txt"), 200);
  // The token is the right one in these requests, so a refusal comes from the name that is asked
  // for and not from a missing right to ask.
  EXPECT_NE(fetch("linked/secret.txt"), 200);
  EXPECT_NE(fetch(".zarvin-part-1-2"), 200);
  call("stop_wifi_share");
}

// The folder as a whole before a run, read without writing anything.
TEST_F(CommandsTest, FolderSummaryReadsTheIndexAndTheLastReport) {
  const auto summary = [&](const fs::path& folder) {
    // A folder without a summary shows as null without quotes, while a refusal would show as a
    // quoted string, so the two cannot be mixed up.
    return answer(call("folder_summary", {{"outputDir", folder.string()}})).dump();
  };
  // No memory: no index, no report.
  EXPECT_EQ(summary(out_), "null");
  EXPECT_EQ(summary(dir_.path() / "missing"), "null");
  EXPECT_EQ(summary(out_ / "a.bin"), "null");
  EXPECT_FALSE(fs::exists(out_ / ".zarvin")) << "looking made no index";

  // A report alone: the files on the disk (a link is none of them), cut
  // where it said so and still so.
  test::write_file(out_ / "cut.bin", "cut");
  ASSERT_EQ(::symlink((out_ / "a.bin").c_str(), (out_ / "link.bin").c_str()), 0);
  test::write_file(out_ / "zarvin-extraction-report.json", R"({"started_unix_ms": 1700000000000,
    "totals": {"alreadyInFolder": 4, "end_state": "clean", "file_count": 2, "truncated_count": 1},
    "files": [{"name": "cut.bin", "final_size": 3, "truncated": true},
              {"name": "a.bin", "final_size": 5, "truncated": false}]})");
  // The three files are a.bin, cut.bin and sub/b.bin; the link and the report itself are not
  // counted. The 2 in "lastRun" comes from the report's totals, so it may differ from what lies on
  // the disk now. cut.bin counts as incomplete because the report calls it truncated and it still
  // has the 3 bytes stated there.
  EXPECT_EQ(summary(out_), R"({"files":3,"incomplete":1,"lastRun":{"endState":"clean","files":2,)"
                           R"("incomplete":1,"alreadyInFolder":4,"startedUnixMs":1700000000000}})");
  EXPECT_FALSE(fs::exists(out_ / ".zarvin"));
  // Whole since: not counted as cut.
  test::write_file(out_ / "cut.bin", "now whole");
  // The new text has 9 bytes and the report says 3, so the file is no longer the one that was cut.
  EXPECT_EQ(call("folder_summary", {{"outputDir", out_.string()}}).value().at("incomplete"), 0);

  // An index: its marks of cut files count; a report that is no report
  // leaves "lastRun" null.
  test::write_file(out_ / "zarvin-extraction-report.json", "{ not json");
  {
    // The block destroys the index before folder_summary looks at the same folder.
    FolderIndex index;
    // The last callback says which of the files are cut. It answers true for sub/b.bin alone, and
    // that is the one incomplete file expected below; cut.bin is whole by now.
    ASSERT_TRUE(index.open(
        out_, [](std::string_view) {}, [](std::string_view name) { return name == "sub/b.bin"; }));
  }
  EXPECT_EQ(summary(out_), R"({"files":3,"incomplete":1,"lastRun":null})");
  fs::remove(out_ / "zarvin-extraction-report.json");
  EXPECT_EQ(summary(out_), R"({"files":3,"incomplete":1,"lastRun":null})");

  // A damaged index is no memory to speak of, and stays as it was for the
  // next update run to rebuild.
  test::write_file(out_ / ".zarvin" / "index.sqlite", std::string(4096, 'x'));
  EXPECT_EQ(summary(out_), "null");
  // Comparing the bytes shows that the command left the damaged file alone: it neither rebuilt nor
  // removed it.
  EXPECT_EQ(testing::read_file(out_ / ".zarvin" / "index.sqlite"), std::string(4096, 'x'));
}

// ---- lock order: registry, then share slot ----

TEST_F(CommandsTest, RegistryLockIsTakenBeforeTheShareSlotLock) {
  RunRegistry& registry = state_.run_registry();
  ShareSlot& share = state_.share_slot();
  // Tells whether another thread holds the registry's mutex. It may be called only while this
  // thread does not hold it, since try_lock on a std::mutex one already owns is undefined. A lock
  // it does get is given back at once.
  auto registry_busy = [&] {
    if (!registry.mutex().try_lock()) return true;
    registry.mutex().unlock();
    return false;
  };
  finish_run("r1");

  // With the share slot held elsewhere, both commands that need the two locks
  // are found waiting with the registry already theirs.
  for (const char* name : {"start_extraction", "start_wifi_share"}) {
    std::unique_lock share_lock(share.mutex());
    const Json args =
        std::string(name) == "start_extraction" ? start_args("r2") : Json{{"runId", "r1"}};
    // The command needs a thread of its own because it blocks until the slot is released here. The
    // lambda refers to `name` and `args`, which stay alive until done.get() below has waited for
    // it.
    auto done = std::async(std::launch::async, [&] { return call(name, args); });
    // If a command took the slot's lock first, it would wait without owning the registry and this
    // would stay false until the polling gives up. The result is stored, and checked only after
    // the slot is released, because the command cannot end before that.
    const bool held_registry_while_waiting = eventually(registry_busy);
    share_lock.unlock();
    EXPECT_TRUE(held_registry_while_waiting) << name;
    EXPECT_TRUE(done.get().is_ok()) << name;
    call("stop_wifi_share");
    // After the first round r2 is still registered as active. Finishing r1 here ends that state
    // and offers files again, without which start_wifi_share would be refused in the second round.
    state_.run_registry().finish_run("r1", out_, {{"a.bin", 5, false}});
  }

  // The share commands never touch the registry; cancelling never touches the
  // share slot.
  {
    MutexLock registry_lock(registry.mutex());
    for (const char* name : {"stop_wifi_share", "get_wifi_share_state"}) {
      auto done = std::async(std::launch::async, [&] { return call(name); });
      // An answer within ten seconds, while this thread holds the registry's mutex, shows that the
      // command got through without it.
      EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << name;
    }
  }
  {
    MutexLock share_lock(share.mutex());
    // The ID matches no run, but the command still has to consult the registry to find that out,
    // which it must manage while the share slot is locked.
    auto done = std::async(std::launch::async, [&] {
      return call("cancel_extraction", {{"runId", "x"}});
    });
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  }
}

// ---- the small commands ----

TEST_F(CommandsTest, ValidateDirectoryFollowsLinksAndNeverFails) {
  const fs::path d = dir_.path();
  fs::create_directory_symlink(out_, d / "link-to-dir");
  fs::create_symlink(out_ / "a.bin", d / "link-to-file");
  fs::create_symlink(d / "missing", d / "dangling");
  struct Case {
    fs::path path;
    bool valid;
  } cases[] = {
      {out_, true},
      {d / "link-to-dir", true},
      {out_ / "sub/", true},
      {out_ / "a.bin", false},
      {d / "link-to-file", false},
      {d / "dangling", false},
      {d / "missing", false},
      {"", false},
  };
  for (const Case& c : cases) {
    CommandResult r = call("validate_directory", {{"path", c.path.string()}});
    ASSERT_TRUE(r.is_ok());
    // A valid folder comes back exactly as it was given, with its trailing slash and without
    // resolving a link. Anything else gives null and no refusal, be it a file, a dangling link or
    // an empty path.
    EXPECT_EQ(answer(r), c.valid ? OrderedJson(c.path.string()) : OrderedJson(nullptr)) << c.path;
  }
}

// The window lists recordings in the order a run reads them and names the
// ones a run could not open, with the system's text, when they are added.
TEST_F(CommandsTest, CheckSourcesAnswersReadOrderAndWhatCannotBeRead) {
  const fs::path d = dir_.path();
  for (const char* name : {"rec10.ts", "rec2.ts", "Rec1.ts"}) test::write_file(d / name, "x");
  fs::create_directory(d / "folder.ts");
  // Nothing ever writes to this pipe, so a plain open for reading would block for good. The test
  // passes only if the check returns at once and finds no problem with it.
  ASSERT_EQ(::mkfifo((d / "pipe.ts").c_str(), 0600), 0);
  const std::vector<std::string> picked = {(d / "rec10.ts").string(), (d / "missing.ts").string(),
                                           (d / "rec2.ts").string(),  (d / "folder.ts").string(),
                                           (d / "Rec1.ts").string(),  (d / "pipe.ts").string()};
  CommandResult r = call("check_sources", {{"paths", picked}});
  ASSERT_TRUE(r.is_ok());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& item : answer(r)) {
    got.emplace_back(fs::path(item["path"].get<std::string>()).filename().string(),
                     item["problem"].is_null() ? "" : item["problem"].get<std::string>());
  }
  // The order ignores case and compares digits as numbers. Plain byte order would put Rec1.ts
  // before folder.ts and rec10.ts before rec2.ts.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"folder.ts", "Is a directory (os error 21)"},
      {"missing.ts", "No such file or directory (os error 2)"},
      {"pipe.ts", ""},
      {"Rec1.ts", ""},
      {"rec2.ts", ""},
      {"rec10.ts", ""},
  };
  EXPECT_EQ(got, want);
}

TEST_F(CommandsTest, PickersAnswerTheDialogsChoice) {
  // The empty entry stands for a choice that is no local file. The literal with \xFF is split in
  // two because the "a" after it is a hex digit and would otherwise be read as part of the escape.
  dialogs_.files = {fs::path("/rec/b.ts"), std::nullopt,
                    fs::path("/rec/\xFF"
                             "a.ts"),
                    fs::path("/rec/\xD8\xB6.ts")};
  CommandResult files = call("pick_source_files", {{"defaultPath", out_.string()}});
  // Order kept, non-local entries left out, bad bytes replaced.
  EXPECT_EQ(answer(files).dump(),
            "[\"/rec/b.ts\",\"/rec/\xEF\xBF\xBD"
            "a.ts\",\"/rec/\xD8\xB6.ts\"]");

  dialogs_.folder = fs::path("/chosen/out");
  EXPECT_EQ(answer(call("pick_output_directory", {{"defaultPath", out_.string()}})), "/chosen/out");

  // Cancelled dialogs.
  dialogs_.files.clear();
  dialogs_.folder.reset();
  // A cancelled picker is no error. The one for files answers an empty list and the one for a
  // folder answers null, so the page has to test for each in its own way.
  EXPECT_EQ(answer(call("pick_source_files", Json::object())), OrderedJson::array());
  EXPECT_EQ(answer(call("pick_output_directory", Json::object())), nullptr);

  // The dialog opens in the default folder only when it is an existing folder.
  fs::create_directory_symlink(out_, dir_.path() / "link");
  for (const std::string& given : {(out_ / "a.bin").string(), (dir_.path() / "missing").string(),
                                   (dir_.path() / "link").string()}) {
    call("pick_source_files", {{"defaultPath", given}});
    call("pick_output_directory", {{"defaultPath", given}});
  }
  using Starts = std::vector<std::optional<fs::path>>;
  // Five calls were made to each picker. The first gave out_ and the second no default; then a
  // file and a missing path were dropped, and the link to a folder was passed on as the link, not
  // as its target.
  const Starts expected = {out_, std::nullopt, std::nullopt, std::nullopt, dir_.path() / "link"};
  EXPECT_EQ(dialogs_.file_starts, expected);
  EXPECT_EQ(dialogs_.folder_starts, expected);
}

TEST_F(CommandsTest, OpenPathPassesThePathAndItsFailure) {
  EXPECT_EQ(answer(call("open_path", {{"path", "/out/a b; rm -rf x"}})), nullptr);
  // From here on the fake reports a failure, and its text has to come back as the command's
  // refusal.
  opener_.result = Status::from_errno(ENOENT);
  EXPECT_EQ(refusal(call("open_path", {{"path", "http://x/"}})),
            "No such file or directory (os error 2)");
  // The strings arrive unchanged, spaces, semicolon and web address included, and the failed
  // attempt is in the list too, so the path did reach the opener.
  EXPECT_EQ(opener_.opened, (std::vector<std::string>{"/out/a b; rm -rf x", "http://x/"}));
}

// Where the desktop cannot select a file, its folder is opened; the opener's
// failure is the command's.
TEST_F(CommandsTest, ShowInFolderOpensTheFoldersThatHoldTheFiles) {
  for (const char* path : {"/out/sub dir/a b.pdf", "/top.txt", "name only.txt"}) {
    EXPECT_EQ(answer(call("show_in_folder", {{"path", path}})), nullptr) << path;
  }
  opener_.result = Status::from_errno(ENOENT);
  EXPECT_EQ(refusal(call("show_in_folder", {{"path", "/gone/x.mp4"}})),
            "No such file or directory (os error 2)");
  // A file directly under the root gives "/", and a bare name, whose parent path is empty, gives
  // "." and not an empty string. The last entry belongs to the call that failed.
  EXPECT_EQ(opener_.opened, (std::vector<std::string>{"/out/sub dir", "/", ".", "/gone"}));
  EXPECT_EQ(
      refusal(call("show_in_folder", {{"path", 1}})),
      "invalid argument `path` for command show_in_folder: expected a string, found a number");
}

TEST_F(CommandsTest, SpawnOpenerStartsTheProgramWithOneArgumentAndNoShell) {
  const fs::path script = dir_.path() / "opener";
  const fs::path record = dir_.path() / "opened.txt";
  // The script writes the number of its arguments and the first one to a temporary name and then
  // renames it. Once the record exists it is therefore complete, and the test cannot read half of
  // it.
  test::write_file(script, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + record.string() +
                               ".tmp\"\n"
                               "mv \"" +
                               record.string() + ".tmp\" \"" + record.string() + "\"\n");
  ::chmod(script.c_str(), 0755);
  SpawnOpener opener(script.string());
  // A shell would expand $HOME, run the part in backquotes and split at the spaces and the
  // semicolon. The recorded count of 1 and the unchanged text show that none of this happened.
  const std::string target = "/a folder/$HOME; `x` 'q' \"*\"";
  EXPECT_EQ(opener.open(target), Status::ok());
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }, 10000ms));
  std::ifstream in(record);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "1|" + target);

  // A program that cannot be started is reported by open() itself, with its error number, so the
  // caller learns of it and not just the child process.
  EXPECT_EQ(SpawnOpener((dir_.path() / "no-such-opener").string()).open("x"),
            Status::io_error("No such file or directory (os error 2)", ENOENT));
}

TEST_F(CommandsTest, SpawnOpenerReportsAnOpenerThatFindsNoApplication) {
  // xdg-open ends with status 3 when no tool for the target is installed.
  const fs::path script = dir_.path() / "opener-without-handler";
  test::write_file(script, "#!/bin/sh\nexit 3\n");
  ::chmod(script.c_str(), 0755);
  EXPECT_EQ(SpawnOpener(script.string()).open("/out/report.json"),
            Status::unavailable("No application could open it (the opener ended with status 3)"));

  // A handler that keeps running (a browser started in the foreground) is a success.
  const fs::path slow = dir_.path() / "opener-that-stays";
  // The script is still asleep when a handler that fails would long have ended, and the answer has
  // to be ok, not the error that status 3 gave.
  test::write_file(slow, "#!/bin/sh\nsleep 5\n");
  ::chmod(slow.c_str(), 0755);
  EXPECT_EQ(SpawnOpener(slow.string()).open("x"), Status::ok());
}

TEST_F(CommandsTest, GenerateQrAnswersADataUrlOrTheEncodersText) {
  CommandResult qr =
      call("generate_qr", {{"url", "http://192.168.1.4:8080/?t=0123456789abcdef0123456789abcdef"}});
  ASSERT_TRUE(qr.is_ok()) << qr.status().message();
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix. The image data after it is left unchecked.
  EXPECT_EQ(answer(qr).get<std::string>().rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  // The largest QR code holds 2953 bytes, so 3000 letters cannot fit at any size, and the
  // encoder's own text becomes the refusal.
  EXPECT_EQ(refusal(call("generate_qr", {{"url", std::string(3000, 'a')}})), "data too long");
}

TEST_F(CommandsTest, DiagnosticLogDirIsCreatedUnderHomeOrTheTemporaryFolder) {
  const fs::path home = dir_.path() / "home";
  CommandResult r = call("get_diagnostic_log_dir");
  ASSERT_TRUE(r.is_ok()) << r.status().message();
  EXPECT_EQ(answer(r), (home / "Library/Logs/ZarvinExtractor").string());
  EXPECT_TRUE(fs::is_directory(home / "Library/Logs/ZarvinExtractor"));
  EXPECT_TRUE(call("get_diagnostic_log_dir").is_ok());  // already there

  {
    ScopedEnv no_home("HOME", std::nullopt);
    // The tmp folder does not exist yet, so the command has to create the whole chain below it.
    // Both variables get their earlier values back at the end of the block.
    ScopedEnv tmp("TMPDIR", (dir_.path() / "tmp").string());
    CommandResult r2 = call("get_diagnostic_log_dir");
    EXPECT_EQ(answer(r2), (dir_.path() / "tmp/ZarvinExtractor/logs").string());
    EXPECT_TRUE(fs::is_directory(dir_.path() / "tmp/ZarvinExtractor/logs"));
  }
  {
    // Library is a file here, so no folder can be made beneath it. In the next block the last part
    // of the path is itself a file, and the system gives a different error for that.
    test::write_file(dir_.path() / "filehome" / "Library", "not a folder");
    ScopedEnv file_home("HOME", (dir_.path() / "filehome").string());
    EXPECT_EQ(refusal(call("get_diagnostic_log_dir")), "Not a directory (os error 20)");
  }
  {
    test::write_file(dir_.path() / "h2/Library/Logs/ZarvinExtractor", "a file");
    ScopedEnv file_home("HOME", (dir_.path() / "h2").string());
    EXPECT_EQ(refusal(call("get_diagnostic_log_dir")), "File exists (os error 17)");
  }
}

TEST_F(CommandsTest, ReadLastDiagnosticReport) {
  const fs::path report = out_ / "zarvin-extraction-report.json";
  auto read = [&](const fs::path& folder) {
    return call("read_last_diagnostic_report", {{"outputDir", folder.string()}});
  };
  // Having no report is an answer, not an error, and it makes no difference whether the report,
  // the folder or the folder's nature as a folder is what is missing.
  EXPECT_EQ(answer(read(out_)), nullptr);                     // no report
  EXPECT_EQ(answer(read(out_ / "a.bin")), nullptr);           // the folder is a file
  EXPECT_EQ(answer(read(dir_.path() / "missing")), nullptr);  // no folder

  const std::string text = "{\n  \"run_id\": \"\xD8\xB1\xD9\x88\"\n}\n";
  test::write_file(report, text);
  EXPECT_EQ(answer(read(out_)), text);
  test::write_file(report, "");
  // An empty report is answered as an empty string, which the page can tell from the null of a
  // missing one. The command hands over the text and does not parse it.
  EXPECT_EQ(answer(read(out_)), "");

  // The bytes C0 AF are an overlong form of the slash, which UTF-8 forbids. The file is refused as
  // a whole; no replacement character is put in, unlike in the pickers' paths.
  test::write_file(report, "{\"x\": \"\xC0\xAF\"}");
  EXPECT_EQ(refusal(read(out_)), "stream did not contain valid UTF-8");
  test::write_file(report, "{\"x\": \"\xE2\x82\"}");  // cut short
  EXPECT_EQ(refusal(read(out_)), "stream did not contain valid UTF-8");

  fs::remove(report);
  fs::create_directory(report);
  // Something does exist under the report's name but cannot be read, so this is a refusal and not
  // the null of a missing report.
  EXPECT_EQ(refusal(read(out_)), "Is a directory (os error 21)");
}

// The window learns which files of a folder an interrupted run left cut:
// those its marks name, still as they were marked, of a run that is gone.
TEST_F(CommandsTest, ReadIncompleteLeftovers) {
  auto read = [&](const fs::path& folder) {
    return call("read_incomplete_leftovers", {{"outputDir", folder.string()}}).value().dump();
  };
  EXPECT_EQ(read(out_), "[]");
  EXPECT_EQ(read(dir_.path() / "missing"), "[]");
  test::write_file(out_ / "cut.bin", "cut");
  struct stat st {};
  ASSERT_EQ(::stat((out_ / "cut.bin").c_str(), &st), 0);
  // The child ends at once and waitpid collects it, so its ID belongs to no living process and the
  // mark counts as left by a run that is gone. Uncollected, it would remain as a zombie whose ID
  // is still in use.
  const pid_t gone = ::fork();
  // _exit leaves without running the exit handlers or flushing the buffers the child inherited
  // from the test program.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The mark has to fit the file as it is on the disk now: its size of 3 bytes, its inode, and its
  // modification time as one count of nanoseconds, which is the seconds times 1,000,000,000 plus
  // the rest.
  const IncompleteMark mark{
      "cut.bin",
      3,
      static_cast<uint64_t>(st.st_ino),
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      gone,
      1};
  test::write_file(out_ / std::string(kIncompleteMarksName), incomplete_mark_line(mark));
  EXPECT_EQ(read(out_), R"([{"name":"cut.bin","size":3,"truncated":true}])");
  // Rewriting the file changes its size from 3 to 9 bytes, so the mark no longer fits and the file
  // is not reported, although the mark is still there.
  test::write_file(out_ / "cut.bin", "now whole");
  EXPECT_EQ(read(out_), "[]");
}

// ---- with the real worker thread ----

class RealRunTest : public CommandsTest {
 protected:
  // The base class has built state_, dialogs_ and opener_ by now, and app_ is declared before
  // real_ because the launcher uses it. The worker is detached and works on app_ and state_, so a
  // test has to wait for the terminal event before it ends and these are destroyed.
  RealRunTest() : app_(state_), real_(state_, dialogs_, opener_, detached_run_launcher(app_)) {}
  RecordingApp app_;
  CommandHandler real_;
};

TEST_F(RealRunTest, RunWithoutFilesEndsFinishedButCannotBeShared) {
  CommandResult r = real_.dispatch_command(
      "start_extraction", {{"sourcePaths", {(dir_.path() / "missing.ts").string()}},
                           {"outputDir", (dir_.path() / "run-out").string()},
                           {"runId", "lonely"}});
  ASSERT_TRUE(r.is_ok()) << r.status().message();
  std::optional<Json> terminal = app_.wait_for_terminal();
  ASSERT_TRUE(terminal.has_value());
  EXPECT_EQ(terminal->at("runId"), "lonely");
  // The registry has to be free by the time the event arrives. This fails if the worker announces
  // the end first and clears the active run afterwards.
  EXPECT_FALSE(state_.run_registry().has_active_run());
  EXPECT_EQ(refusal(real_.dispatch_command("start_wifi_share", {{"runId", "lonely"}})),
            "No finalized files for this extraction");
  // The worker wrote its log under HOME.
  EXPECT_TRUE(fs::is_directory(dir_.path() / "home/Library/Logs/ZarvinExtractor"));
}

TEST_F(RealRunTest, ExtractedFilesCanBeSharedAfterTheRun) {
  const fs::path recording = dir_.path() / "rec.ts";
  const std::string command = std::string(ZARVIN_TSGEN) +
                              " --random-files 3 --max-size 20K --seed 3 -o " + recording.string() +
                              " > /dev/null";
  // The generator makes a recording with three files in it. The assertion stops the test if that
  // fails, since the run would then end without files and the later checks would point at the
  // wrong cause.
  ASSERT_EQ(std::system(command.c_str()), 0);
  const fs::path run_out = dir_.path() / "run-out";
  ASSERT_TRUE(real_
                  .dispatch_command("start_extraction", {{"sourcePaths", {recording.string()}},
                                                         {"outputDir", run_out.string()},
                                                         {"runId", "full"}})
                  .is_ok());
  std::optional<Json> terminal = app_.wait_for_terminal();
  ASSERT_TRUE(terminal.has_value());
  EXPECT_EQ(terminal->at("type"), "finished");
  EXPECT_EQ(terminal->at("files").size(), 3u);

  CommandResult report =
      real_.dispatch_command("read_last_diagnostic_report", {{"outputDir", run_out.string()}});
  ASSERT_TRUE(report.is_ok());
  // The command answers the report as a string, so it is parsed here to show that the worker wrote
  // a complete JSON object.
  EXPECT_EQ(Json::parse(answer(report).get<std::string>()).is_object(), true);

  CommandResult shared = real_.dispatch_command("start_wifi_share", {{"runId", "full"}});
  ASSERT_TRUE(shared.is_ok()) << shared.status().message();
  EXPECT_EQ(answer(shared).at("running"), true);
  EXPECT_EQ(answer(real_.dispatch_command("stop_wifi_share", Json::object())).at("running"), false);
}

}  // namespace
}  // namespace zarvin
