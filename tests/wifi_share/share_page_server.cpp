// A share of a whole folder for the page tests and the bench, without a run:
// every file folder_files finds, the ones named after --fresh marked as the
// last run's. Prints "Sharing at <url> (Ctrl-C to stop)" and serves until
// SIGINT or SIGTERM.
// Usage: zarvin-share-page-server --bind ADDRESS DIR [--fresh NAME]...
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "main/core/folder_files.h"
#include "wifi_share/share_address.h"
#include "wifi_share/share_slot.h"

int main(int argc, char** argv) {
  using namespace zarvin;
  std::string bind;
  std::string dir;
  std::vector<std::string> fresh;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bind" && i + 1 < argc) {
      bind = argv[++i];
    } else if (arg == "--fresh" && i + 1 < argc) {
      fresh.emplace_back(argv[++i]);
    } else {
      dir = arg;
    }
  }
  const std::optional<InterfaceAddress> address = ipv4_interface_address(bind, false);
  if (!address || dir.empty()) {
    std::fprintf(stderr, "usage: zarvin-share-page-server --bind ADDRESS DIR [--fresh NAME]...\n");
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ShareOptions options;
  options.interface_addresses = [address] {
    return std::optional<std::vector<InterfaceAddress>>(std::vector<InterfaceAddress>{*address});
  };
  ShareSlot slot(std::move(options));
  StatusOr<WifiShareState> started = slot.start(dir, folder_files(dir), bind, fresh);
  if (!started) {
    std::fprintf(stderr, "cannot share: %s\n", started.status().message().c_str());
    return 1;
  }
  std::printf("Sharing at %s (Ctrl-C to stop)\n", started->url->c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  slot.stop();
  return 0;
}
