/*
 * Answers one posted message at a time: the sender's address is checked first, then the text is
 * parsed and its "op" is looked up in a table of functions. The chosen function either replies at
 * once or hands work to the host and replies from the completion callback. The reply callback is
 * shared so that it outlives the call, and answers and refusals alike pass through one text
 * builder, so the page reads a single format.
 */
#include "main/core/bridge_protocol.h"

#include <memory>

#include <nlohmann/json.hpp>

namespace zarvin {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A text shorter than the prefix just compares unequal, since substr cuts the count to what is
// there.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A missing key, a null and a value of another type all read as nothing, so callers need no type
// checks of their own.
std::optional<std::string> optional_text(const Json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What one operation needs to answer a message.
struct OpContext {
  CommandHandler& commands;
  Opener& opener;
  BridgeHost& host;
  const std::vector<std::filesystem::path>& launch_files;
  // Refers to a local of handle(), so it is good only until the operation returns; work given to
  // the host must copy what it needs.
  const Json& message;
  // Shared, so that it may travel through another thread's job.
  std::shared_ptr<BridgeReply> reply;

  void send(const CommandResult& result) const { (*reply)(bridge_reply_text(result)); }
};

void invoke(const OpContext& c) {
  const std::string command = optional_text(c.message, "command").value_or("");
  Json args = c.message.contains("args") ? c.message["args"] : Json(nullptr);
  // An unknown command is refused on the spot, with the dispatcher's text.
  const CommandThread thread = command_thread(command).value_or(CommandThread::Main);
  // The job captures the handler itself, not `c`, which may be gone by the time another thread
  // runs it.
  CommandHandler& commands = c.commands;
  auto reply = c.reply;
  c.host.run(
      thread,
      [&commands, command, args = std::move(args)] {
        return commands.dispatch_command(command, args);
      },
      [reply](const CommandResult& result) { (*reply)(bridge_reply_text(result)); });
}

// The page's promise stays pending until the box is closed, then resolves with null.
void message(const OpContext& c) {
  auto reply = c.reply;
  c.host.show_message(optional_text(c.message, "text").value_or(""),
                      optional_text(c.message, "title"), optional_text(c.message, "kind"),
                      optional_text(c.message, "button"),
                      [reply] { (*reply)(bridge_reply_text(CommandResult(nullptr))); });
}

void open(const OpContext& c) {
  const std::string url = optional_text(c.message, "url").value_or("");
  if (!is_openable_url(url)) {
    c.send(Status::invalid_argument("opener: only http, https, mailto and tel URLs can be opened"));
    return;
  }
  Opener& opener = c.opener;
  auto reply = c.reply;
  c.host.run(
      CommandThread::Task,
      [&opener, url]() -> CommandResult {
        if (Status s = opener.open(url); !s) return s;
        return nullptr;
      },
      [reply](const CommandResult& result) { (*reply)(bridge_reply_text(result)); });
}

void launch_files(const OpContext& c) {
  OrderedJson paths = OrderedJson::array();
  for (const std::filesystem::path& path : c.launch_files) paths.push_back(path.string());
  c.send(std::move(paths));
}

void set_focus(const OpContext& c) {
  c.send(Status::invalid_argument("window.setFocus is not allowed for this window"));
}

// The operations of the page's bridge object; each name written once.
struct Op {
  std::string_view name;
  void (*answer)(const OpContext&);
};
constexpr Op kOps[] = {
    {"invoke", invoke},      {"message", message}, {"open", open}, {"launchFiles", launch_files},
    {"setFocus", set_focus},
};

}  // namespace

bool is_own_page(std::string_view uri) {
  return starts_with(uri, kPageOrigin) && uri.size() > kPageOrigin.size() &&
         uri[kPageOrigin.size()] == '/';
}

bool is_openable_url(std::string_view url) {
  std::string lower;
  for (char ch : url.substr(0, 8))
    lower += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  return starts_with(lower, "http://") || starts_with(lower, "https://") ||
         starts_with(lower, "mailto:") || starts_with(lower, "tel:");
}

std::string bridge_reply_text(const CommandResult& result) {
  OrderedJson reply = OrderedJson::object();
  if (result.is_ok()) {
    reply["ok"] = *result;
  } else {
    reply["error"] = result.status().message();
  }
  // Invalid UTF-8, as a file name may hold, becomes U+FFFD; with the default handler dump would
  // throw and no reply would be sent.
  return reply.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void BridgeProtocol::handle(const std::optional<std::string>& text,
                            const std::optional<std::string>& page_uri, BridgeReply reply) {
  auto shared_reply = std::make_shared<BridgeReply>(std::move(reply));
  const auto refuse = [&](std::string why) {
    (*shared_reply)(bridge_reply_text(Status::invalid_argument(std::move(why))));
  };
  if (!page_uri || !is_own_page(*page_uri)) {
    refuse("the bridge answers only the application's own pages");
    return;
  }
  // With exceptions off, bad JSON gives a discarded value and a missing text gives null. Neither
  // is an object, so the next check refuses both.
  const Json message = text ? Json::parse(*text, nullptr, false) : Json();
  if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) {
    refuse("malformed bridge message");
    return;
  }
  const std::string op = message["op"];
  for (const Op& candidate : kOps) {
    if (candidate.name != op) continue;
    candidate.answer(OpContext{commands_, opener_, host_, launch_files_, message, shared_reply});
    return;
  }
  refuse("unknown bridge operation " + op);
}

}  // namespace zarvin
