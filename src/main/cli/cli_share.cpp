#include "main/cli/cli_share.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "wifi_share/listing_page.h"
#include "wifi_share/qr_text.h"

namespace zarvin::cli {

namespace {

// Everything the share prints goes through here: download threads and the
// main thread write lines at the same time, and once the share is stopped a
// straggling download thread must not write any more.
class ShareLog {
 public:
  explicit ShareLog(const ShareTerminal& terminal) : terminal_(terminal) {}

  void print(const std::string& text) {
    MutexLock lock(mutex_);
    if (closed_) return;
    std::fputs(text.c_str(), terminal_.out);
    std::fflush(terminal_.out);
  }

  void download_started(const DownloadNotice& n) {
    if (terminal_.quiet) return;
    std::string line = clock_text() + " download started: " + n.name + " (" + extent(n) + ")";
    print(line + to_peer(n) + "\n");
  }

  void download_ended(const DownloadNotice& n, uint64_t sent) {
    if (terminal_.quiet) return;
    std::string line = clock_text();
    if (sent == n.length) {
      line += " download finished: " + n.name + " (" + extent(n) + ")";
    } else {
      line += " download cut short: " + n.name + ", " + size_label(sent, false) + " of " +
              size_label(n.length, false) + " sent";
    }
    print(line + to_peer(n) + "\n");
  }

  // One line for the connections turned away since the last such line.
  void connections_turned_away(const ConnectionTally& since_last) {
    if (terminal_.quiet || since_last == ConnectionTally{}) return;
    std::string line = clock_text() + " connections turned away:";
    if (since_last.evicted > 0) {
      line += " " + std::to_string(since_last.evicted) + " closed while waiting for a request";
      if (since_last.refused > 0) line += ",";
    }
    if (since_last.refused > 0) {
      line += " " + std::to_string(since_last.refused) + " refused, every slot busy downloading";
    }
    print(line + "\n");
  }

  void close() {
    MutexLock lock(mutex_);
    closed_ = true;
  }

 private:
  static std::string clock_text() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char text[16];
    std::snprintf(text, sizeof text, "[%02d:%02d:%02d]", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
  }

  // "5 B", or for a range "bytes 6-9 of 10 B".
  static std::string extent(const DownloadNotice& n) {
    if (n.first_byte == 0 && n.length == n.size) return size_label(n.size, false);
    return "bytes " + std::to_string(n.first_byte) + "-" +
           std::to_string(n.first_byte + n.length - 1) + " of " + size_label(n.size, false);
  }

  static std::string to_peer(const DownloadNotice& n) {
    return n.peer.empty() ? std::string() : " to " + n.peer;
  }

  const ShareTerminal terminal_;
  Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
};

// Why the --bind address cannot carry a listening socket, when that is the
// reason all ports failed; ok when it can (or when that cannot be told).
Status bind_status(const std::string& address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Status::ok();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return Status::ok();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return Status::ok();
  return Status::from_errno(errno);
}

// Shares the files of the run that just ended, as the window's share command
// takes them: the registry lock first, then the slot's. Else the line that
// says why nothing is shared: "not sharing: ..." when the run left nothing to
// share, "cannot share: ..." when the share could not start.
StatusOr<WifiShareState> start_share(RunRegistry& registry, ShareSlot& slot,
                                     const std::optional<std::string>& bind) {
  std::optional<StatusOr<WifiShareState>> started;
  {
    MutexLock registry_lock(registry.mutex());
    const std::optional<FinishedRun>& finished = registry.finished_run_locked();
    if (registry.has_active_run_locked() || !finished || finished->files.empty()) {
      return Status::failed_precondition("not sharing: the run finalized no files");
    }
    const std::filesystem::path output_dir = finished->output_dir;
    const std::vector<ExtractedFile> files = finished->files;
    MutexLock share_lock(slot.mutex());
    started.emplace(slot.start_locked(output_dir, files));
  }
  if (started->is_ok()) return std::move(*started);
  Status why = started->status();
  // Every port failing on a --bind address usually means the address itself
  // cannot be bound; the system's reason says more than "no port".
  if (bind && why.kind() == Status::Kind::kUnavailable) {
    const std::string address = bind_address_of(*bind, system_interface_addresses).value_or(*bind);
    if (Status cause = bind_status(address); !cause) {
      why = cause.with_prefix("cannot listen on " + address + ": ");
    }
  }
  return why.with_prefix("cannot share: ");
}

}  // namespace

std::optional<std::string> bind_address_of(const std::string& bind,
                                           const InterfaceAddressSource& interfaces) {
  if (ipv4_interface_address(bind, false)) return bind;
  return interface_ipv4_address(interfaces(), bind);
}

Status check_bind_address(const std::string& bind, const InterfaceAddressSource& interfaces) {
  if (bind_address_of(bind, interfaces)) return Status::ok();
  return Status::invalid_argument(
      "--bind needs an IPv4 address such as 192.168.1.20, or the name of an interface that "
      "has one such as wlan0, not \"" +
      bind + "\"");
}

ShareOptions share_options_for(const std::optional<std::string>& bind,
                               const InterfaceAddressSource& interfaces) {
  ShareOptions options;
  if (bind) {
    std::optional<InterfaceAddress> address;
    if (std::optional<std::string> text = bind_address_of(*bind, interfaces)) {
      address = ipv4_interface_address(*text, false);
    }
    options.interface_addresses = [address] {
      std::vector<InterfaceAddress> list;
      if (address) list.push_back(*address);
      return std::optional<std::vector<InterfaceAddress>>(std::move(list));
    };
  }
  return options;
}

void share_finished_run(RunRegistry& registry, const std::optional<std::string>& bind,
                        const ShareTerminal& terminal, const std::function<bool()>& interrupted) {
  // From here on Ctrl-C waits for sigtimedwait below instead of running the
  // run's handler; an interrupt that came before is seen by `interrupted`.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  struct RestoreMask {
    sigset_t mask;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};

  if (interrupted()) {
    std::fprintf(terminal.err, "zarvin-extract: not sharing: the run was interrupted\n");
    return;
  }

  auto log = std::make_shared<ShareLog>(terminal);
  ShareOptions options = share_options_for(bind);
  // The observer may outlive this function on a download thread that has not
  // ended after the stop, so it holds the log itself.
  options.download_observer.started = [log](const DownloadNotice& n) { log->download_started(n); };
  options.download_observer.ended = [log](const DownloadNotice& n, uint64_t sent) {
    log->download_ended(n, sent);
  };
  ShareSlot slot(std::move(options));

  const StatusOr<WifiShareState> started = start_share(registry, slot, bind);
  if (!started) {
    std::fprintf(terminal.err, "zarvin-extract: %s\n", started.status().message().c_str());
    return;
  }

  const std::string url = *started->url;
  std::string intro = "Sharing the extracted files at\n  " + url + "\n";
  if (!bind && slot.address_candidates().empty()) {
    intro += "No network that phones can reach is up: this address works on this computer only.\n";
  }
  if (!terminal.quiet) {
    const StatusOr<std::string> qr = qr_terminal_text(
        url, terminal.colours ? QrTextColours::BlackOnWhite : QrTextColours::Plain);
    intro += "\n";
    intro += qr ? *qr : "(no QR code: " + qr.status().message() + ")\n";
    intro +=
        "\nOpen the address on a phone on the same network, or scan the code.\n"
        "Press Ctrl-C to stop sharing.\n";
  }
  log->print(intro);

  // Turned-away connections come in bursts (a browser's spare connections, a
  // flood): one line every few seconds at most says how many.
  constexpr int kTallyTurns = 10;
  ConnectionTally told;
  int turns_since_told = kTallyTurns;
  for (;;) {
    if (++turns_since_told >= kTallyTurns) {
      const ConnectionTally now = slot.activity().connections;
      if (now != told) {
        log->connections_turned_away({now.refused - told.refused, now.evicted - told.evicted});
        told = now;
        turns_since_told = 0;
      }
    }
    const timespec pause{0, 500'000'000};
    const int signal = ::sigtimedwait(&stop_signals, nullptr, &pause);
    if (signal == SIGINT || signal == SIGTERM) break;
    if (signal < 0 && errno != EAGAIN && errno != EINTR) break;
    if (!slot.state().running) {
      // The listener ended by itself (the socket failed for good).
      std::fprintf(terminal.err, "zarvin-extract: sharing ended: the listening socket failed\n");
      break;
    }
  }

  if (!terminal.quiet) log->print("Stopping the share...\n");
  const WifiShareState stopped = slot.stop();
  if (!terminal.quiet) {
    log->print(stopped.stopping ? "Sharing stopped; some downloads were still closing.\n"
                                : "Sharing stopped.\n");
  }
  log->close();
}

}  // namespace zarvin::cli
