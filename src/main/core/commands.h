// The commands the page calls through the window's bridge: their arguments,
// answers, error texts and admission rules. Each command takes a JSON object
// of named arguments (lower camel case keys) and answers one JSON value or
// one error text. Dialogs, the opener program and the run's thread sit behind
// small interfaces so that everything here runs without a window.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "main/core/app_handle.h"
#include "main/core/app_state.h"
#include "main/core/spawn_opener.h"

namespace zarvin {

// One command's outcome: the answer, or why not, whose message is the text
// the page's call rejects with.
using CommandResult = StatusOr<nlohmann::ordered_json>;

// Where the shell runs a command: the main thread (short and synchronous), a
// task thread, or a blocking thread (the command waits for a dialog or for
// downloads to drain).
enum class CommandThread { Main, Task, Blocking };

// The thread a known command runs on; nothing for an unknown name.
std::optional<CommandThread> command_thread(std::string_view name);

// The native file dialogs. Called on a blocking thread; the implementation
// shows the dialog where it must (the shell: on the main thread) and waits.
class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // Several files with the "MPEG-TS" filter (ts, trp, mts, m2ts). `start_dir`
  // is given only when it names an existing folder. One entry per chosen
  // item, in the dialog's order; nothing for an item that is not a local
  // file. Empty when cancelled.
  virtual std::vector<std::optional<std::filesystem::path>> pick_files(
      const std::optional<std::filesystem::path>& start_dir) = 0;
  // One folder; nothing when cancelled (or when the choice is not local).
  virtual std::optional<std::filesystem::path> pick_folder(
      const std::optional<std::filesystem::path>& start_dir) = 0;
};

// What a new run's thread is given.
struct RunRequest {
  std::vector<std::filesystem::path> sources;  // in the order given
  std::filesystem::path output_dir;
  std::string run_id;
  std::shared_ptr<std::atomic<bool>> cancel;
  bool rebuild = true;  // put files together from damaged copies
  bool update = false;  // keep one copy of each file in the folder across runs
};

// What a share offers: the files the run wrote, or every output file in its
// folder, earlier runs' too.
enum class ShareScope { Run, Folder };

// Starts a run's worker and returns at once. Throws std::system_error when no
// thread can be started. It is called with the run registry locked, so the
// worker must not end the run on the calling thread.
using RunLauncher = std::function<void(RunRequest)>;

// Runs each accepted extraction on a new detached thread that delivers its
// events through `app`.
RunLauncher detached_run_launcher(AppHandle& app);

// The commands over one application state.
class CommandHandler {
 public:
  CommandHandler(AppState& state, DialogProvider& dialogs, Opener& opener, RunLauncher launch_run)
      : state_(state), dialogs_(dialogs), opener_(opener), launch_run_(std::move(launch_run)) {}

  // Checks the name and the arguments, then runs the command on the calling
  // thread. An unknown name or a missing or ill-typed argument is refused
  // with the bridge's own text before any command work is done.
  CommandResult dispatch_command(std::string_view name, const nlohmann::json& args);

  // The command bodies, with their arguments already checked.
  CommandResult pick_source_files(const std::optional<std::string>& default_path);
  CommandResult pick_output_directory(const std::optional<std::string>& default_path);
  CommandResult validate_directory(const std::string& path);
  // The recordings in the order a run reads them, each with why it cannot be
  // read (the system's error text) or null: [{"path":..,"problem":..}].
  CommandResult check_sources(const std::vector<std::string>& paths);
  // Without `rebuild` the best single copy of each file is kept; with
  // `update` the folder keeps one copy of each file across runs.
  CommandResult start_extraction(const std::vector<std::string>& source_paths,
                                 const std::string& output_dir, const std::string& run_id,
                                 bool rebuild = true, bool update = false);
  CommandResult cancel_extraction(const std::string& run_id);
  // On `address` when given (one of get_share_addresses), else on the best.
  // The folder scope shares every output file under the run's folder (see
  // folder_files), also after a run that wrote none. With `keep_address`, a
  // share running on that address keeps its token and port: phones that
  // have its page open go on with the new files.
  CommandResult start_wifi_share(const std::string& run_id,
                                 const std::optional<std::string>& address = std::nullopt,
                                 ShareScope scope = ShareScope::Run, bool keep_address = false);
  CommandResult stop_wifi_share();
  CommandResult get_wifi_share_state();
  CommandResult generate_qr(const std::string& url);
  CommandResult open_path(const std::string& path);
  CommandResult show_in_folder(const std::string& path);
  CommandResult get_app_version();
  CommandResult get_diagnostic_log_dir();
  CommandResult read_last_diagnostic_report(const std::string& output_dir);
  // The cut files that an interrupted run left in `output_dir` under their
  // final names: [{name, size, truncated}], empty when there are none.
  CommandResult read_incomplete_leftovers(const std::string& output_dir);
  // The folder as a whole before a run: {files, incomplete, lastRun} or null
  // when it remembers no run (see folder_summary_json).
  CommandResult folder_summary(const std::string& output_dir);
  // The addresses a share may listen on, best first:
  // [{"address":..,"interface":..,"defaultRoute":..}]; empty when no network
  // that phones can reach is up.
  CommandResult get_share_addresses();
  // {"downloads":[{"name","peer","sent","length","archive"}],
  //  "files":[{"name","fetched"}]} of the current share.
  CommandResult get_wifi_share_activity();

 private:
  AppState& state_;
  DialogProvider& dialogs_;
  Opener& opener_;
  RunLauncher launch_run_;
};

// The share's activity as get_wifi_share_activity answers it.
nlohmann::ordered_json share_activity_json(const ShareActivitySnapshot& activity);

}  // namespace zarvin
