/*
 * Carries out the page's commands and gives each a JSON answer or an error Status, with null where
 * there is nothing to tell. Runs and shares exclude each other: starting either one holds the
 * registry's lock from the first test to the end, and takes the share slot's lock only inside it.
 * A run then goes on in a detached thread, tied to the registry by a shared cancel flag, and a
 * share is started from the files the registry keeps of the finished run. The other commands work
 * without that pair of locks and mostly wrap a dialog, the opener, the share slot or a look at the
 * disk.
 */
#include "main/core/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/file_io.h"
#include "base/path_text.h"
#include "base/utf8_text.h"
#include "base/version.h"
#include "extractor/incomplete_marks.h"
#include "extractor/natural_order.h"
#include "extractor/reported_cut_files.h"
#include "logging/diagnostic_report.h"
#include "logging/diagnostics_session.h"
#include "logging/extraction_event.h"
#include "main/core/extraction_worker.h"
#include "main/core/failure_texts.h"
#include "main/core/folder_files.h"
#include "main/core/folder_summary.h"
#include "wifi_share/qr_image.h"

namespace zarvin {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Drops a remembered path that is no longer a folder, so that the dialogs are given either a
// folder found to exist or no starting place at all.
std::optional<std::filesystem::path> existing_directory(const std::optional<std::string>& path) {
  if (path && is_folder(*path)) return std::filesystem::path(*path);
  return std::nullopt;
}

}  // namespace

OrderedJson share_activity_json(const ShareActivitySnapshot& activity) {
  // Made as an array from the start, so that no downloads reads as [] and not as null; the same
  // goes for `files` below. The ordered JSON type keeps the keys in the order they are set.
  OrderedJson downloads = OrderedJson::array();
  for (const ActiveDownload& d : activity.downloads) {
    OrderedJson item = OrderedJson::object();
    item["name"] = d.name;
    item["peer"] = d.peer;
    item["sent"] = d.sent;
    item["length"] = d.length;
    item["archive"] = d.archive;
    downloads.push_back(std::move(item));
  }
  OrderedJson files = OrderedJson::array();
  for (const FileFetches& f : activity.files) {
    OrderedJson item = OrderedJson::object();
    item["name"] = f.name;
    item["fetched"] = f.fetched;
    files.push_back(std::move(item));
  }
  OrderedJson out = OrderedJson::object();
  out["downloads"] = std::move(downloads);
  out["files"] = std::move(files);
  OrderedJson connections = OrderedJson::object();
  connections["refused"] = activity.connections.refused;
  connections["evicted"] = activity.connections.evicted;
  out["connections"] = std::move(connections);
  return out;
}

// The launcher and the threads it starts hold `app` by reference and nothing joins them, so `app`
// has to outlive the last run.
RunLauncher detached_run_launcher(AppHandle& app) {
  return [&app](RunRequest request) {
    // The thread owns the request, and with it a share of the cancel flag, so the reference passed
    // as `*request.cancel` stays valid for the whole run. `mutable` lets the sources and the id be
    // moved out. When no thread can be had, the constructor throws std::system_error, which
    // start_extraction turns into an error.
    std::thread worker([&app, request = std::move(request)]() mutable {
      run_extraction(std::move(request.sources), request.output_dir, std::move(request.run_id),
                     *request.cancel, app, std::nullopt, request.rebuild, request.update);
    });
    // Destroying a std::thread that is still joinable would terminate the program.
    worker.detach();
  };
}

// ---- the commands ----

CommandResult CommandHandler::pick_source_files(const std::optional<std::string>& default_path) {
  OrderedJson paths = OrderedJson::array();
  // Entries without a path are skipped, so the answer can be shorter than the selection, down to
  // [].
  for (const auto& entry : dialogs_.pick_files(existing_directory(default_path))) {
    if (entry) paths.push_back(path_text(*entry));
  }
  return paths;
}

CommandResult CommandHandler::pick_output_directory(
    const std::optional<std::string>& default_path) {
  const auto folder = dialogs_.pick_folder(existing_directory(default_path));
  return folder ? OrderedJson(path_text(*folder)) : OrderedJson(nullptr);
}

// Not being a folder is an answer here (null) and not an error. A folder comes back as the very
// text that was sent, not normalized.
CommandResult CommandHandler::validate_directory(const std::string& path) {
  return is_folder(path) ? OrderedJson(path) : OrderedJson(nullptr);
}

CommandResult CommandHandler::check_sources(const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> ordered(paths.begin(), paths.end());
  // The rows follow this sorted order and not the order sent, so they are to be matched by `path`
  // and not by position.
  ordered = sort_sources(std::move(ordered));
  OrderedJson list = OrderedJson::array();
  for (const std::filesystem::path& path : ordered) {
    OrderedJson item = OrderedJson::object();
    item["path"] = path_text(path);
    // Opened for reading as a run opens it, so that what fails here would
    // fail there; without blocking, so that a pipe nobody writes yet passes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0) {
      item["problem"] = Status::from_errno(errno).message();
    } else if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      // Opening a directory read-only succeeds, so only the file type gives it away. EISDIR
      // supplies the text that reading from it would lead to.
      item["problem"] = Status::from_errno(EISDIR).message();
    } else {
      item["problem"] = nullptr;
    }
    if (fd >= 0) ::close(fd);
    list.push_back(std::move(item));
  }
  return list;
}

CommandResult CommandHandler::start_extraction(const std::vector<std::string>& source_paths,
                                               const std::string& output_dir,
                                               const std::string& run_id, bool rebuild,
                                               bool update) {
  // The two tests of the arguments need no shared state, so they come before any lock is taken.
  if (source_paths.empty())
    return Status::invalid_argument(std::string(failure_text::kNoSourcesSelected));
  if (!is_valid_run_id(run_id))
    return Status::invalid_argument(std::string(failure_text::kInvalidRunId));

  RunRegistry& registry = state_.run_registry();
  ShareSlot& share = state_.share_slot();
  // Held until the return, so that the tests, the launch and the registration are one step to
  // other commands that take this lock.
  MutexLock registry_lock(registry.mutex());
  {
    // Can be released right after the test: start_wifi_share needs the registry's lock first, so
    // it cannot slip a share in before the run is registered.
    MutexLock share_lock(share.mutex());
    if (share.busy_locked()) {
      return Status::failed_precondition(std::string(failure_text::kStopSharingFirst));
    }
  }
  if (registry.has_active_run_locked())
    return Status::failed_precondition(std::string(failure_text::kAlreadyRunning));

  // Owned jointly by the request, which goes to the worker, and by the registry, which sets it on
  // a cancel. Neither has to care which of them lets go first.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  RunRequest request;
  request.sources.assign(source_paths.begin(), source_paths.end());
  request.output_dir = output_dir;
  request.run_id = run_id;
  request.cancel = cancel;
  request.rebuild = rebuild;
  request.update = update;
  // The thread starts before the run is registered so that a refused thread
  // leaves the registry as it was. The worker cannot end the run before it is
  // registered: that needs the registry lock, held here until then.
  try {
    launch_run_(std::move(request));
  } catch (const std::system_error& e) {
    return Status::from_error_code(e.code());
  }
  registry.register_run_locked(run_id, std::move(cancel));
  // Null says that the run was started, not that it is done.
  return nullptr;
}

CommandResult CommandHandler::cancel_extraction(const std::string& run_id) {
  // The answer is null whatever the registry makes of the id, so the page cannot tell from it
  // whether a run was cancelled.
  state_.run_registry().cancel_run(run_id);
  return nullptr;
}

CommandResult CommandHandler::start_wifi_share(const std::string& run_id,
                                               const std::optional<std::string>& address,
                                               ShareScope scope, bool keep_address) {
  RunRegistry& registry = state_.run_registry();
  ShareSlot& share = state_.share_slot();
  // Kept until the share has started, so that no run can begin meanwhile. `finished` is bound by
  // reference and may only be read under this lock.
  MutexLock registry_lock(registry.mutex());
  if (registry.has_active_run_locked())
    return Status::failed_precondition(std::string(failure_text::kStillRunning));
  const auto& finished = registry.finished_run_locked();
  // A run that found all its files in the folder already wrote none, and its
  // folder can still be shared.
  if (!finished || finished->run_id != run_id ||
      (scope == ShareScope::Run && finished->files.empty())) {
    // Only the run that ended last can be shared: with "a" finished, a request for "b" ends here.
    // If "a" wrote no files, scope Run ends here too, while scope Folder goes on.
    return Status::failed_precondition(std::string(failure_text::kNoFinalizedFiles));
  }
  const std::filesystem::path output_dir = finished->output_dir;
  const std::vector<ExtractedFile> files =
      scope == ShareScope::Folder ? folder_files(output_dir) : finished->files;
  // Among the whole folder, the page marks what this run added or completed.
  std::vector<std::string> fresh;
  // With scope Run the list stays empty, as the files shared are then exactly those of the run and
  // there is nothing to set apart.
  if (scope == ShareScope::Folder) {
    for (const ExtractedFile& file : finished->files) fresh.push_back(file.name);
  }
  // Second in the lock order, after the registry's. start_locked expects the caller to hold it.
  MutexLock share_lock(share.mutex());
  StatusOr<WifiShareState> started = share.start_locked(
      output_dir, files, address, fresh,
      keep_address ? ShareAddressChoice::KeepWhenRunning : ShareAddressChoice::New);
  if (!started) return std::move(started).status();
  return wifi_share_state_json(*started);
}

CommandResult CommandHandler::stop_wifi_share() {
  // Called without the slot's mutex held, unlike the methods ending in _locked; the same goes for
  // state() below.
  return wifi_share_state_json(state_.share_slot().stop());
}

CommandResult CommandHandler::get_wifi_share_state() {
  return wifi_share_state_json(state_.share_slot().state());
}

CommandResult CommandHandler::get_share_addresses() {
  OrderedJson list = OrderedJson::array();
  for (const ShareAddressCandidate& c : state_.share_slot().address_candidates()) {
    OrderedJson item = OrderedJson::object();
    item["address"] = c.address;
    item["interface"] = c.interface;
    item["defaultRoute"] = c.default_route;
    list.push_back(std::move(item));
  }
  return list;
}

CommandResult CommandHandler::get_wifi_share_activity() {
  return share_activity_json(state_.share_slot().activity());
}

CommandResult CommandHandler::generate_qr(const std::string& url) {
  StatusOr<std::string> qr = generate_qr_data_url(url);
  if (!qr) return std::move(qr).status();
  return std::move(*qr);
}

CommandResult CommandHandler::open_path(const std::string& path) {
  if (Status s = opener_.open(path); !s) return s;
  return nullptr;
}

CommandResult CommandHandler::show_in_folder(const std::string& path) {
  if (Status s = opener_.show_in_folder(path); !s) return s;
  return nullptr;
}

CommandResult CommandHandler::get_app_version() { return std::string(app_version_text()); }

CommandResult CommandHandler::get_diagnostic_log_dir() {
  const std::filesystem::path dir = session_log_dir();
  // Created on demand, so that the path in the answer exists even if nothing has been logged yet.
  if (Status s = create_dir_all(dir); !s) return s;
  return path_text(dir);
}

CommandResult CommandHandler::read_incomplete_leftovers(const std::string& output_dir) {
  // Those of a killed run (its marks), then those the last report names.
  std::vector<ExtractedFile> files = incomplete_leftovers(output_dir);
  // Adds to the same list, so the marked files keep their place in front.
  add_reported_cut_files(output_dir, files);
  OrderedJson rows = OrderedJson::array();
  // extracted_file_to_json gives text. It is parsed again so that each row is an object in the
  // array and not a string holding JSON.
  for (const ExtractedFile& f : files)
    rows.push_back(OrderedJson::parse(extracted_file_to_json(f)));
  return rows;
}

CommandResult CommandHandler::folder_summary(const std::string& output_dir) {
  return folder_summary_json(output_dir);
}

// Three outcomes: null when there is no report, an error when there is one that cannot be read or
// is not UTF-8, and otherwise the file's text as one string, left for the caller to parse.
CommandResult CommandHandler::read_last_diagnostic_report(const std::string& output_dir) {
  const std::filesystem::path path = std::filesystem::path(output_dir) / kReportFileName;
  struct stat st {};
  // Anything that cannot be looked at (missing, a dangling link, a parent
  // that is a file) counts as no report.
  if (::stat(path.c_str(), &st) != 0) return nullptr;

  StatusOr<std::string> read = read_whole_file(path);
  if (!read) return std::move(read).status();
  std::string text = std::move(read).value();
  // Tested before the text becomes a JSON string, because the JSON library by default throws when
  // it has to write out invalid UTF-8.
  if (!is_valid_utf8(text)) return Status::io_error(std::string(failure_text::kReportNotUtf8));
  return text;
}

}  // namespace zarvin
