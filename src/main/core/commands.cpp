#include "main/core/commands.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/path_text.h"
#include "base/file_io.h"
#include "base/utf8_text.h"
#include "base/version.h"
#include "extractor/natural_order.h"
#include "logging/diagnostic_report.h"
#include "logging/diagnostics_session.h"
#include "extractor/incomplete_marks.h"
#include "logging/extraction_event.h"
#include "main/core/extraction_worker.h"
#include "wifi_share/qr_image.h"

extern char** environ;

namespace zarvin {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::filesystem::path> existing_directory(const std::optional<std::string>& path) {
  if (path && is_directory(*path)) return std::filesystem::path(*path);
  return std::nullopt;
}

// ---- argument checking ----

enum class ArgType { String, StringOrNull, StringArray, OptionalBool };

struct ArgSpec {
  const char* key;
  ArgType type;
};

std::string string_arg(const Json& args, const char* key) { return args.at(key).get<std::string>(); }

std::optional<std::string> optional_string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_arg_or(const Json& args, const char* key, bool absent) {
  if (!args.is_object()) return absent;
  const auto it = args.find(key);
  return it == args.end() || it->is_null() ? absent : it->get<bool>();
}

std::vector<std::string> string_array_arg(const Json& args, const char* key) {
  return args.at(key).get<std::vector<std::string>>();
}

// One row per command: its name, thread, arguments and how its body is
// called once they are checked. The name is written here and nowhere else.
struct CommandSpec {
  std::string_view name;
  CommandThread thread;
  std::vector<ArgSpec> args;
  CommandResult (*run)(CommandHandler& handler, const Json& args);
};

const std::vector<CommandSpec>& command_specs() {
  using enum CommandThread;
  using H = CommandHandler;
  static const std::vector<CommandSpec> specs = {
      {"pick_source_files", Blocking, {{"defaultPath", ArgType::StringOrNull}},
       [](H& h, const Json& a) { return h.pick_source_files(optional_string_arg(a, "defaultPath")); }},
      {"pick_output_directory", Blocking, {{"defaultPath", ArgType::StringOrNull}},
       [](H& h, const Json& a) { return h.pick_output_directory(optional_string_arg(a, "defaultPath")); }},
      {"validate_directory", Main, {{"path", ArgType::String}},
       [](H& h, const Json& a) { return h.validate_directory(string_arg(a, "path")); }},
      {"check_sources", Task, {{"paths", ArgType::StringArray}},
       [](H& h, const Json& a) { return h.check_sources(string_array_arg(a, "paths")); }},
      {"start_extraction", Task,
       {{"sourcePaths", ArgType::StringArray},
        {"outputDir", ArgType::String},
        {"runId", ArgType::String},
        {"rebuild", ArgType::OptionalBool},
        {"update", ArgType::OptionalBool}},
       [](H& h, const Json& a) {
         return h.start_extraction(string_array_arg(a, "sourcePaths"), string_arg(a, "outputDir"),
                                   string_arg(a, "runId"), bool_arg_or(a, "rebuild", true),
                                   bool_arg_or(a, "update", false));
       }},
      {"cancel_extraction", Task, {{"runId", ArgType::String}},
       [](H& h, const Json& a) { return h.cancel_extraction(string_arg(a, "runId")); }},
      {"start_wifi_share", Blocking, {{"runId", ArgType::String}, {"address", ArgType::StringOrNull}},
       [](H& h, const Json& a) {
         return h.start_wifi_share(string_arg(a, "runId"), optional_string_arg(a, "address"));
       }},
      {"stop_wifi_share", Blocking, {}, [](H& h, const Json&) { return h.stop_wifi_share(); }},
      {"get_wifi_share_state", Blocking, {}, [](H& h, const Json&) { return h.get_wifi_share_state(); }},
      {"generate_qr", Task, {{"url", ArgType::String}},
       [](H& h, const Json& a) { return h.generate_qr(string_arg(a, "url")); }},
      {"open_path", Task, {{"path", ArgType::String}},
       [](H& h, const Json& a) { return h.open_path(string_arg(a, "path")); }},
      {"show_in_folder", Task, {{"path", ArgType::String}},
       [](H& h, const Json& a) { return h.show_in_folder(string_arg(a, "path")); }},
      {"get_app_version", Main, {}, [](H& h, const Json&) { return h.get_app_version(); }},
      {"get_diagnostic_log_dir", Task, {}, [](H& h, const Json&) { return h.get_diagnostic_log_dir(); }},
      {"read_last_diagnostic_report", Task, {{"outputDir", ArgType::String}},
       [](H& h, const Json& a) { return h.read_last_diagnostic_report(string_arg(a, "outputDir")); }},
      {"read_incomplete_leftovers", Task, {{"outputDir", ArgType::String}},
       [](H& h, const Json& a) { return h.read_incomplete_leftovers(string_arg(a, "outputDir")); }},
      {"get_share_addresses", Task, {}, [](H& h, const Json&) { return h.get_share_addresses(); }},
      {"get_wifi_share_activity", Blocking, {},
       [](H& h, const Json&) { return h.get_wifi_share_activity(); }},
  };
  return specs;
}

const CommandSpec* find_spec(std::string_view name) {
  for (const auto& spec : command_specs()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::string_view json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

// Refuses, with the bridge's text, arguments that do not fit.
Status check_args(const CommandSpec& spec, const Json& args) {
  const std::string command(spec.name);
  if (!args.is_object() && !args.is_null()) {
    return Status::invalid_argument("invalid arguments for command " + command +
                                    ": expected an object, found " + std::string(json_kind(args)));
  }
  for (const ArgSpec& arg : spec.args) {
    const std::string prefix =
        "invalid argument `" + std::string(arg.key) + "` for command " + command + ": ";
    const auto refuse = [&](const std::string& why) { return Status::invalid_argument(prefix + why); };
    const auto it = args.is_object() ? args.find(arg.key) : args.end();
    const bool present = args.is_object() && it != args.end();
    switch (arg.type) {
      case ArgType::String:
        if (!present) return refuse("missing required key");
        if (!it->is_string()) return refuse("expected a string, found " + std::string(json_kind(*it)));
        break;
      case ArgType::StringOrNull:
        if (present && !it->is_string() && !it->is_null()) {
          return refuse("expected a string or null, found " + std::string(json_kind(*it)));
        }
        break;
      case ArgType::OptionalBool:
        if (present && !it->is_boolean() && !it->is_null()) {
          return refuse("expected a boolean, found " + std::string(json_kind(*it)));
        }
        break;
      case ArgType::StringArray:
        if (!present) return refuse("missing required key");
        if (!it->is_array()) {
          return refuse("expected an array of strings, found " + std::string(json_kind(*it)));
        }
        for (const Json& item : *it) {
          if (!item.is_string()) {
            return refuse("expected an array of strings, found " + std::string(json_kind(item)) +
                          " in it");
          }
        }
        break;
    }
  }
  return Status::ok();
}


}  // namespace

std::optional<CommandThread> command_thread(std::string_view name) {
  if (const CommandSpec* spec = find_spec(name)) return spec->thread;
  return std::nullopt;
}

OrderedJson share_activity_json(const ShareActivitySnapshot& activity) {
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
  return out;
}

// ---- the opener ----

constexpr int kOpenerVerdictMs = 3000;

Status Opener::show_in_folder(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return open(folder.empty() ? std::string(".") : folder.string());
}

Status SpawnOpener::open(const std::string& target) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return Status::from_errno(rc);
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Status::from_errno(rc);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The handler may live long (a file manager): it must not keep the share
  // server's or the window's descriptors open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // The calling thread's signal mask and our handlers are no business of the
  // handler's.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = program_;
  std::string argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Status::from_errno(rc);

  // xdg-open hands the target on and ends at once; a non-zero end within a
  // moment means nothing could open it, which the user must be told. An
  // opener still running after that is taken to have succeeded.
  for (int waited_ms = 0; waited_ms < kOpenerVerdictMs; waited_ms += 20) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status::ok();
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return Status::unavailable("No application could open it (the opener ended with status " +
                                 std::to_string(code) + ")");
    }
    if (done < 0 && errno != EINTR) return Status::ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the child stays a zombie until we exit; the open
    // itself has happened.
  }
  return Status::ok();
}

RunLauncher detached_run_launcher(AppHandle& app) {
  return [&app](RunRequest request) {
    std::thread worker([&app, request = std::move(request)]() mutable {
      run_extraction(std::move(request.sources), std::move(request.output_dir),
                     std::move(request.run_id), std::move(request.cancel), app, std::nullopt,
                     request.rebuild, request.update);
    });
    worker.detach();
  };
}

// ---- dispatch ----

CommandResult CommandHandler::dispatch_command(std::string_view name, const Json& args) {
  const CommandSpec* spec = find_spec(name);
  if (!spec) return Status::invalid_argument("command " + std::string(name) + " not found");
  if (Status s = check_args(*spec, args); !s) return s;

  return spec->run(*this, args);
}

// ---- the commands ----

CommandResult CommandHandler::pick_source_files(const std::optional<std::string>& default_path) {
  OrderedJson paths = OrderedJson::array();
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

CommandResult CommandHandler::validate_directory(const std::string& path) {
  return is_directory(path) ? OrderedJson(path) : OrderedJson(nullptr);
}

CommandResult CommandHandler::check_sources(const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> ordered(paths.begin(), paths.end());
  ordered = sort_sources(std::move(ordered));
  OrderedJson list = OrderedJson::array();
  for (const std::filesystem::path& path : ordered) {
    OrderedJson item = OrderedJson::object();
    item["path"] = path_text(path);
    // Opened for reading as a run opens it, so that what fails here would
    // fail there; without blocking, so that a pipe nobody writes yet passes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st{};
    if (fd < 0) {
      item["problem"] = Status::from_errno(errno).message();
    } else if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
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
  if (source_paths.empty()) return Status::invalid_argument("No source files selected");
  if (!is_valid_run_id(run_id)) return Status::invalid_argument("Invalid extraction run ID");

  RunRegistry& registry = state_.run_registry();
  ShareSlot& share = state_.share_slot();
  std::lock_guard registry_lock(registry.mutex());
  {
    std::lock_guard share_lock(share.mutex());
    if (share.busy_locked()) {
      return Status::failed_precondition(
          "Stop Wi-Fi sharing and finish active downloads before extracting");
    }
  }
  if (registry.has_active_run_locked()) return Status::failed_precondition("Extraction already running");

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
  return nullptr;
}

CommandResult CommandHandler::cancel_extraction(const std::string& run_id) {
  state_.run_registry().cancel_run(run_id);
  return nullptr;
}

CommandResult CommandHandler::start_wifi_share(const std::string& run_id,
                                              const std::optional<std::string>& address) {
  RunRegistry& registry = state_.run_registry();
  ShareSlot& share = state_.share_slot();
  std::lock_guard registry_lock(registry.mutex());
  if (registry.has_active_run_locked()) return Status::failed_precondition("Extraction is still running");
  const auto& finished = registry.finished_run_locked();
  if (!finished || finished->run_id != run_id || finished->files.empty()) {
    return Status::failed_precondition("No finalized files for this extraction");
  }
  const std::filesystem::path output_dir = finished->output_dir;
  const std::vector<ExtractedFile> files = finished->files;
  std::lock_guard share_lock(share.mutex());
  StatusOr<WifiShareState> started = share.start_locked(output_dir, files, address);
  if (!started) return std::move(started).status();
  return wifi_share_state_json(*started);
}

CommandResult CommandHandler::stop_wifi_share() {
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

CommandResult CommandHandler::get_app_version() {
  return std::string(app_version_text());
}

CommandResult CommandHandler::get_diagnostic_log_dir() {
  const std::filesystem::path dir = session_log_dir();
  if (Status s = create_dir_all(dir); !s) return s;
  return path_text(dir);
}

CommandResult CommandHandler::read_incomplete_leftovers(const std::string& output_dir) {
  OrderedJson rows = OrderedJson::array();
  for (const ExtractedFile& f : incomplete_leftovers(output_dir)) {
    rows.push_back(OrderedJson::parse(extracted_file_to_json(f)));
  }
  return rows;
}

CommandResult CommandHandler::read_last_diagnostic_report(const std::string& output_dir) {
  const std::filesystem::path path = std::filesystem::path(output_dir) / kReportFileName;
  struct stat st{};
  // Anything that cannot be looked at (missing, a dangling link, a parent
  // that is a file) counts as no report.
  if (::stat(path.c_str(), &st) != 0) return nullptr;

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::from_errno(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return Status::from_errno(err);
    }
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return Status::io_error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace zarvin
