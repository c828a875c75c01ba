// `zarvin-extract --share`: after the run, the files it finalized are shared
// on the local network as the window shares them, with the address and its QR
// code in the terminal and a line for every download, until Ctrl-C.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "base/status.h"
#include "main/core/run_registry.h"
#include "wifi_share/share_slot.h"

namespace zarvin::cli {

// The address --bind stands for: a dotted-decimal IPv4 address as it is, or
// the first IPv4 address of the interface of that name among `interfaces`;
// nothing when it is neither.
std::optional<std::string> bind_address_of(const std::string& bind,
                                           const InterfaceAddressSource& interfaces);

// Ok when `bind` can stand in for the automatic address choice (an IPv4
// address, or an interface that has one); else an invalid argument that says
// why it cannot.
Status check_bind_address(const std::string& bind,
                          const InterfaceAddressSource& interfaces = system_interface_addresses);

// The machine's own settings, with the address of `bind` (already checked) in
// place of the automatic choice when given.
ShareOptions share_options_for(
    const std::optional<std::string>& bind,
    const InterfaceAddressSource& interfaces = system_interface_addresses);

struct ShareTerminal {
  std::FILE* out = stdout;  // the address, the QR code, the download lines
  std::FILE* err = stderr;  // why nothing is shared
  bool colours = false;     // `out` is a terminal: the QR code in black on white
  bool quiet = false;       // the address alone
};

// Shares the finished run of `registry` until SIGINT or SIGTERM arrives, then
// runs the stop procedure and returns. Says why and returns at once when the
// run finalized no file, when the share cannot start, or when `interrupted`
// tells that the user already pressed Ctrl-C during the run. Call it on the
// main thread while no other thread runs: it blocks both signals there (the
// share's threads inherit the block) and waits for them itself.
void share_finished_run(RunRegistry& registry, const std::optional<std::string>& bind,
                        const ShareTerminal& terminal, const std::function<bool()>& interrupted);

}  // namespace zarvin::cli
