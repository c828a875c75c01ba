// The native end of the page's bridge: which page may ask, what each message
// means, where its work runs and the reply text it gets. The shell hands
// every posted message here with the page's address and sends back whatever
// reply text comes out; the message box and the threads are behind a small
// interface, so the whole protocol runs without a window.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/core/commands.h"

namespace zarvin {

// Every front-end file is served under this origin; only its pages reach the
// bridge.
inline constexpr std::string_view kPageOrigin = "zarvin://app";

// Whether `uri` is one of the application's own pages.
bool is_own_page(std::string_view uri);

// URLs the page may hand to the system's default handler: http, https,
// mailto and tel, in any letter case.
bool is_openable_url(std::string_view url);

// {"ok": answer} or {"error": text}, as the page's bridge reads it.
std::string bridge_reply_text(const CommandResult& result);

// Sends one reply text to the page. Called exactly once per message, on the
// shell's main thread.
using BridgeReply = std::function<void(std::string reply_text)>;

// What the protocol needs from the window around it.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // Runs `work` on a thread of the given kind, then `done` with its result on
  // the main thread. Main runs both at once on the calling thread.
  virtual void run(CommandThread thread, std::function<CommandResult()> work,
                   std::function<void(CommandResult)> done) = 0;
  // Shows a native message box and calls `closed` on the main thread once
  // the user has closed it. `button`: the label of its one button, in the
  // page's language (the toolkit's own label otherwise).
  virtual void show_message(const std::string& text, const std::optional<std::string>& title,
                            const std::optional<std::string>& kind,
                            const std::optional<std::string>& button,
                            std::function<void()> closed) = 0;
};

class BridgeProtocol {
 public:
  BridgeProtocol(CommandHandler& commands, Opener& opener, BridgeHost& host,
                 std::vector<std::filesystem::path> launch_files)
      : commands_(commands), opener_(opener), host_(host), launch_files_(std::move(launch_files)) {}

  // Answers one message: `text` is what the page posted (nothing when it was
  // not a string), `page_uri` the address of the page that posted it
  // (nothing when unknown). Called on the main thread.
  void handle(const std::optional<std::string>& text, const std::optional<std::string>& page_uri,
              BridgeReply reply);

 private:
  CommandHandler& commands_;
  Opener& opener_;
  BridgeHost& host_;
  std::vector<std::filesystem::path> launch_files_;
};

}  // namespace zarvin
