/*
 * Turns a command name and its JSON arguments into one call on CommandHandler. A table built once
 * holds a row per command; dispatch_command finds the row, check_args holds the arguments against
 * the row's specs, and the row's function then pulls out the values and calls the handler. That
 * order matters, since the functions that pull values out throw on a misfit instead of giving a
 * reply text. command_thread reads the same table, so a caller can choose the thread before it
 * dispatches.
 */
#include "main/core/commands.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace zarvin {

namespace {

using Json = nlohmann::json;

// The command table: each command's name, thread and arguments, checked
// before its body runs.

// ---- argument checking ----

enum class ArgType { String, StringOrNull, StringArray, OptionalBool, OptionalChoice };

// What check_args demands of one argument. It walks these specs and not the keys it was sent, so a
// key without a spec is ignored rather than refused.
struct ArgSpec {
  const char* key;
  ArgType type;
  // The texts an OptionalChoice takes; absent or null is the first.
  std::vector<std::string_view> choices = {};
};

// `at` and `get` throw on a missing key or another type, so use this only for a key whose spec
// says String: check_args has then proved it present and a string.
std::string string_arg(const Json& args, const char* key) {
  return args.at(key).get<std::string>();
}

// Absent arguments, an absent key and an explicit null all come out as nullopt. An empty string is
// still a value and is passed on as one.
std::optional<std::string> optional_string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// `absent` also stands in for an explicit null: with `absent` true, {"rebuild": null} gives true
// and only {"rebuild": false} gives false.
bool bool_arg_or(const Json& args, const char* key, bool absent) {
  if (!args.is_object()) return absent;
  const auto it = args.find(key);
  return it == args.end() || it->is_null() ? absent : it->get<bool>();
}

// Throws on an item that is not a string, which check_args has ruled out for a StringArray. An
// empty array passes both, so a command that needs at least one item tests for that itself, as
// start_extraction does.
std::vector<std::string> string_array_arg(const Json& args, const char* key) {
  return args.at(key).get<std::vector<std::string>>();
}

// One row per command: its name, thread, arguments and how its body is
// called once they are checked. The name is written here and nowhere else.
struct CommandSpec {
  std::string_view name;
  CommandThread thread;
  // Checked in this order; the first one that does not fit decides the error text.
  std::vector<ArgSpec> args;
  // A plain function pointer, so the lambdas in the table cannot capture anything and get the
  // handler passed in.
  CommandResult (*run)(CommandHandler& handler, const Json& args);
};

// Built on the first call and kept until the program ends, so pointers to its rows stay valid. The
// language makes that first construction safe when several threads arrive at once.
const std::vector<CommandSpec>& command_specs() {
  using enum CommandThread;
  using H = CommandHandler;
  static const std::vector<CommandSpec> specs = {
      {"pick_source_files",
       Blocking,
       {{"defaultPath", ArgType::StringOrNull}},
       [](H& h, const Json& a) {
         return h.pick_source_files(optional_string_arg(a, "defaultPath"));
       }},
      {"pick_output_directory",
       Blocking,
       {{"defaultPath", ArgType::StringOrNull}},
       [](H& h, const Json& a) {
         return h.pick_output_directory(optional_string_arg(a, "defaultPath"));
       }},
      {"validate_directory",
       Main,
       {{"path", ArgType::String}},
       [](H& h, const Json& a) { return h.validate_directory(string_arg(a, "path")); }},
      {"check_sources",
       Task,
       {{"paths", ArgType::StringArray}},
       [](H& h, const Json& a) { return h.check_sources(string_array_arg(a, "paths")); }},
      {"start_extraction",
       Task,
       {{"sourcePaths", ArgType::StringArray},
        {"outputDir", ArgType::String},
        {"runId", ArgType::String},
        {"rebuild", ArgType::OptionalBool},
        {"update", ArgType::OptionalBool}},
       [](H& h, const Json& a) {
         // The defaults for absent flags are set here and not in the specs: a page that sends
         // neither gets rebuild on and update off.
         return h.start_extraction(string_array_arg(a, "sourcePaths"), string_arg(a, "outputDir"),
                                   string_arg(a, "runId"), bool_arg_or(a, "rebuild", true),
                                   bool_arg_or(a, "update", false));
       }},
      {"cancel_extraction",
       Task,
       {{"runId", ArgType::String}},
       [](H& h, const Json& a) { return h.cancel_extraction(string_arg(a, "runId")); }},
      {"start_wifi_share",
       Blocking,
       {{"runId", ArgType::String},
        {"address", ArgType::StringOrNull},
        {"scope", ArgType::OptionalChoice, {"run", "folder"}},
        {"keepAddress", ArgType::OptionalBool}},
       [](H& h, const Json& a) {
         // An absent scope is nullopt, which never equals "folder", so it means Run, in line with
         // the first choice listed above. A further choice added to that list would also end up as
         // Run until it is mapped here.
         const ShareScope scope =
             optional_string_arg(a, "scope") == "folder" ? ShareScope::Folder : ShareScope::Run;
         return h.start_wifi_share(string_arg(a, "runId"), optional_string_arg(a, "address"), scope,
                                   bool_arg_or(a, "keepAddress", false));
       }},
      {"stop_wifi_share", Blocking, {}, [](H& h, const Json&) { return h.stop_wifi_share(); }},
      {"get_wifi_share_state",
       Blocking,
       {},
       [](H& h, const Json&) { return h.get_wifi_share_state(); }},
      {"generate_qr",
       Task,
       {{"url", ArgType::String}},
       [](H& h, const Json& a) { return h.generate_qr(string_arg(a, "url")); }},
      {"open_path",
       Task,
       {{"path", ArgType::String}},
       [](H& h, const Json& a) { return h.open_path(string_arg(a, "path")); }},
      {"show_in_folder",
       Task,
       {{"path", ArgType::String}},
       [](H& h, const Json& a) { return h.show_in_folder(string_arg(a, "path")); }},
      {"get_app_version", Main, {}, [](H& h, const Json&) { return h.get_app_version(); }},
      {"get_diagnostic_log_dir",
       Task,
       {},
       [](H& h, const Json&) { return h.get_diagnostic_log_dir(); }},
      {"read_last_diagnostic_report",
       Task,
       {{"outputDir", ArgType::String}},
       [](H& h, const Json& a) {
         return h.read_last_diagnostic_report(string_arg(a, "outputDir"));
       }},
      {"folder_summary",
       Task,
       {{"outputDir", ArgType::String}},
       [](H& h, const Json& a) { return h.folder_summary(string_arg(a, "outputDir")); }},
      {"read_incomplete_leftovers",
       Task,
       {{"outputDir", ArgType::String}},
       [](H& h, const Json& a) { return h.read_incomplete_leftovers(string_arg(a, "outputDir")); }},
      {"get_share_addresses", Task, {}, [](H& h, const Json&) { return h.get_share_addresses(); }},
      {"get_wifi_share_activity",
       Blocking,
       {},
       [](H& h, const Json&) { return h.get_wifi_share_activity(); }},
  };
  return specs;
}

// Exact, case-sensitive match; null when no row has the name.
const CommandSpec* find_spec(std::string_view name) {
  for (const auto& spec : command_specs()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Worded to follow "found " in the refusals of check_args, hence the articles.
std::string_view json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    // Binary values and the library's discarded marker end here; JSON text has no notation for
    // either.
    default:
      return "an unsupported value";
  }
}

// Refuses, with the bridge's text, arguments that do not fit.
Status check_args(const CommandSpec& spec, const Json& args) {
  const std::string command(spec.name);
  // Null is let through as "no arguments". A command with a required key still refuses it below,
  // as a missing key.
  if (!args.is_object() && !args.is_null()) {
    return Status::invalid_argument("invalid arguments for command " + command +
                                    ": expected an object, found " + std::string(json_kind(args)));
  }
  for (const ArgSpec& arg : spec.args) {
    const std::string prefix =
        "invalid argument `" + std::string(arg.key) + "` for command " + command + ": ";
    // Gives texts such as: invalid argument `path` for command open_path: expected a string, found
    // a number.
    const auto refuse = [&](const std::string& why) {
      return Status::invalid_argument(prefix + why);
    };
    const auto it = args.is_object() ? args.find(arg.key) : args.end();
    // Has to be tested before `it` is dereferenced: for null arguments or an absent key, `it` is
    // the end iterator.
    const bool present = args.is_object() && it != args.end();
    switch (arg.type) {
      case ArgType::String:
        if (!present) return refuse("missing required key");
        if (!it->is_string())
          return refuse("expected a string, found " + std::string(json_kind(*it)));
        break;
      case ArgType::StringOrNull:
        if (present && !it->is_string() && !it->is_null()) {
          return refuse("expected a string or null, found " + std::string(json_kind(*it)));
        }
        break;
      case ArgType::OptionalBool:
        // Nothing is converted: 1 and "true" are refused, while null counts as absent.
        if (present && !it->is_boolean() && !it->is_null()) {
          return refuse("expected a boolean, found " + std::string(json_kind(*it)));
        }
        break;
      case ArgType::OptionalChoice:
        if (present && !it->is_null()) {
          std::string expected;
          for (std::string_view choice : arg.choices) {
            // Joins the choices for the message: "run" and "folder" become "run" or "folder",
            // quotes included.
            expected += (expected.empty() ? "\"" : " or \"") + std::string(choice) + "\"";
          }
          if (!it->is_string())
            return refuse("expected " + expected + ", found " + std::string(json_kind(*it)));
          const std::string given = it->get<std::string>();
          if (std::find(arg.choices.begin(), arg.choices.end(), given) == arg.choices.end()) {
            return refuse("expected " + expected + ", found \"" + given + "\"");
          }
        }
        break;
      case ArgType::StringArray:
        if (!present) return refuse("missing required key");
        if (!it->is_array()) {
          return refuse("expected an array of strings, found " + std::string(json_kind(*it)));
        }
        // One wrong item refuses the whole array: ["a", 3] ends with "found a number in it".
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

// Nothing for an unknown name; the refusal text for that comes from dispatch_command.
std::optional<CommandThread> command_thread(std::string_view name) {
  if (const CommandSpec* spec = find_spec(name)) return spec->thread;
  return std::nullopt;
}

// ---- dispatch ----

CommandResult CommandHandler::dispatch_command(std::string_view name, const Json& args) {
  const CommandSpec* spec = find_spec(name);
  if (!spec) return Status::invalid_argument("command " + std::string(name) + " not found");
  if (Status s = check_args(*spec, args); !s) return s;

  // Runs on the calling thread. The row's `thread` is not consulted here, so moving the work to
  // the right thread is up to the caller.
  return spec->run(*this, args);
}

}  // namespace zarvin
