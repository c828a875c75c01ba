/*
 * Runs one share at a time: a start first stops the previous share, then gathers files, address,
 * socket and token, publishes them and hands the socket to a listener thread. The slot, the
 * listener and the download threads meet only through shared objects (registry, status, thread
 * list), so a stop can join the listener while it holds the slot's mutex. Cutting goes through the
 * registry's stop flag. Its remaining entries tell whether downloads are still ending, which
 * blocks the next start.
 */
#include "wifi_share/share_slot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <system_error>

#include "base/text_pattern.h"
#include "wifi_share/failure_texts.h"
#include "wifi_share/listing_page.h"
#include "wifi_share/shared_path.h"

namespace zarvin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDrainLimit = std::chrono::milliseconds(1500);
constexpr auto kDrainPause = std::chrono::milliseconds(5);
constexpr int kListenBacklog = 128;
constexpr std::size_t kTokenBytes = 16;
// getentropy refuses requests above 256 bytes, so longer buffers are filled in pieces: 600 bytes
// take 256, 256 and 88.
constexpr std::size_t kRandomPiece = 256;

std::string dotted(const uint8_t* bytes) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, bytes, text, sizeof text);
  return text;
}

// A listening TCP socket on (address, port), or an invalid handle.
UniqueFd listen_on(const in_addr& address, uint16_t port) {
#ifdef SOCK_CLOEXEC
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd.valid() && ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return {};
#endif
  if (!fd.valid()) return {};
  int on = 1;
#ifdef SO_NOSIGPIPE
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return {};
#endif
  // Lets a restarted share bind its old port while closed connections of the previous one still
  // linger in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return {};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = address;
  // A taken port ends here with an invalid handle, which makes the caller try the next one.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return {};
  if (::listen(fd.get(), kListenBacklog) != 0) return {};
  return fd;
}

}  // namespace

nlohmann::ordered_json wifi_share_state_json(const WifiShareState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["running"] = state.running;
  out["stopping"] = state.stopping;
  // An absent value is written as null, so the key is there in every answer.
  out["url"] = state.url ? nlohmann::ordered_json(*state.url) : nlohmann::ordered_json(nullptr);
  out["port"] = state.port ? nlohmann::ordered_json(*state.port) : nlohmann::ordered_json(nullptr);
  return out;
}

Status system_random_bytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    std::size_t piece = std::min(out.size(), kRandomPiece);
#ifdef __linux__
    ssize_t n = ::getrandom(out.data(), piece, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::from_errno(errno);
    }
    // getrandom may deliver fewer bytes than asked for; only those delivered are skipped and the
    // loop fetches the rest.
    out = out.subspan(static_cast<std::size_t>(n));
#else
    if (::getentropy(out.data(), piece) != 0) return Status::from_errno(errno);
    out = out.subspan(piece);
#endif
  }
  return {};
}

StatusOr<std::string> make_access_token(const RandomSource& random) {
  std::array<uint8_t, kTokenBytes> bytes{};
  if (Status s = random(bytes); !s) return s;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (uint8_t b : bytes) {
    // High half first, and a leading zero is kept (0x0a gives "0a"), so the length never varies.
    token += kHex[b >> 4];
    token += kHex[b & 0x0f];
  }
  return token;
}

ShareSlot::ShareSlot(ShareOptions options) : options_(std::move(options)) {}

ShareSlot::~ShareSlot() { stop(); }

StatusOr<WifiShareState> ShareSlot::start(const std::filesystem::path& output_dir,
                                          const std::vector<ExtractedFile>& files,
                                          const std::optional<std::string>& address,
                                          const std::vector<std::string>& fresh) {
  MutexLock lock(mutex_);
  // No choice is passed, so this entry point always makes a new token; only callers of
  // start_locked can keep the old one.
  return start_locked(output_dir, files, address, fresh);
}

std::vector<ShareAddressCandidate> ShareSlot::address_candidates() const {
  return share_address_candidates(options_.interface_addresses());
}

// Whatever can be refused is tried before the slot's members are replaced. The old share is
// stopped first, though, so a start that fails leaves none running.
StatusOr<WifiShareState> ShareSlot::start_locked(const std::filesystem::path& output_dir,
                                                 const std::vector<ExtractedFile>& files,
                                                 const std::optional<std::string>& requested,
                                                 const std::vector<std::string>& fresh,
                                                 ShareAddressChoice choice) {
  // Taken before stop_locked, which clears the status, the address and the token that the choice
  // to keep them needs.
  const ShareStatus::Snapshot before = status_->snapshot();
  const bool was_running = before.running;
  const std::optional<uint16_t> old_port = before.port;
  const std::string old_address = address_;
  const std::string old_token = token_;
  stop_locked();
  // The registry is replaced further down. Doing that while it has entries would hide the old
  // downloads from busy_locked and from the stopping state.
  if (registry_->has_connections())
    return Status::failed_precondition(std::string(failure_text::kDownloadsStillStopping));

  auto share = std::make_shared<ShareContext>();
  share->output_dir = output_dir;

  std::set<std::string> fresh_names;
  for (const std::string& name : fresh) fresh_names.insert(display_name(name));
  for (const ExtractedFile& file : files) {
    std::optional<std::filesystem::path> path = resolve_shared_path(output_dir, file.name);
    struct stat st;
    if (path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Files and facts grow together, so the same index means the same file in both.
      share->files.push_back(file);
      share->facts.push_back(
          {static_cast<int64_t>(st.st_mtim.tv_sec), fresh_names.contains(display_name(file.name))});
    }
  }
  if (share->files.empty())
    return Status::failed_precondition(std::string(failure_text::kNoFilesToShare));
  std::vector<std::string> shared_names;
  for (const ExtractedFile& file : share->files) shared_names.push_back(display_name(file.name));
  // Held locally until the start is sure of its parts: after an earlier failure, activity() still
  // shows the last share.
  auto activity = std::make_shared<ShareActivity>(shared_names);
  share->observer =
      both_observers(ShareActivity::observer_of(activity), options_.download_observer);

  const std::optional<std::vector<InterfaceAddress>> interfaces = options_.interface_addresses();
  std::string address_text = choose_share_address(interfaces);
  if (requested) {
    const std::vector<ShareAddressCandidate> candidates = share_address_candidates(interfaces);
    if (std::none_of(candidates.begin(), candidates.end(),
                     [&](const ShareAddressCandidate& c) { return c.address == *requested; })) {
      return Status::invalid_argument(fill_pattern(failure_text::kAddressNotUp, {*requested}));
    }
    address_text = *requested;
  }
  in_addr address{};
  ::inet_pton(AF_INET, address_text.c_str(), &address);

  // A share whose status was already cleared does not count as running, and another address also
  // forces a new token.
  const bool keep = choice == ShareAddressChoice::KeepWhenRunning && was_running &&
                    address_text == old_address && !old_token.empty();
  std::vector<uint16_t> ports = options_.ports;
  if (keep && old_port) {
    // The old socket is closed: its port comes first.
    std::erase(ports, *old_port);
    // With 8082 as the old port, the order becomes 8082, 8080, 8081, 8083, 8084. If 8082 has been
    // taken meanwhile, the token is still kept but the URL changes.
    ports.insert(ports.begin(), *old_port);
  }
  UniqueFd listening;
  for (uint16_t port : ports) {
    listening = listen_on(address, port);
    if (listening.valid()) break;
  }
  if (!listening.valid()) return Status::unavailable(std::string(failure_text::kNoSharePort));

  // A listener blocked in accept could not look at the stop flag, and stop_locked would wait in
  // its join.
  int flags = ::fcntl(listening.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listening.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return Status::from_errno(errno);

  sockaddr_in bound{};
  socklen_t bound_len = sizeof bound;
  // The port is read back from the socket, so the URL is right even if the options list port 0 and
  // the system picks one.
  if (::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0)
    return Status::from_errno(errno);
  const uint16_t port = ntohs(bound.sin_port);

  StatusOr<std::string> token =
      keep ? StatusOr<std::string>(old_token) : make_access_token(options_.random);
  if (!token) return token.status();

  std::string url = "http://" + dotted(reinterpret_cast<const uint8_t*>(&bound.sin_addr)) + ":" +
                    std::to_string(port) + "/?t=" + *token;

  auto checksums = std::make_shared<ShareChecksums>(share->files.size());
  share->checksums = checksums;
  try {
    // If this throws, no member has been replaced yet and the listening socket closes on return.
    checksum_pass_ = std::make_unique<ChecksumPass>(output_dir, share->files, std::move(checksums));
  } catch (const std::system_error& e) {
    return Status::from_error_code(e.code());
  }

  // A registry's stop flag is never cleared, so each share needs a new one. The activity is
  // replaced along with it because activity() reports the two as one share.
  registry_ = std::make_shared<ConnectionRegistry>();
  activity_ = std::move(activity);
  // Must come before the listener starts: the listener clears the status when it ends, and a later
  // set_running could overwrite that and show a dead share as running.
  status_->set_running(url, port);
  address_ = address_text;
  token_ = *token;

  ListenerContext listener;
  listener.listening_socket = std::move(listening);
  listener.token = *token;
  listener.share = std::move(share);
  listener.registry = registry_;
  listener.downloads = downloads_;
  listener.status = status_;
  try {
    listener_.emplace(
        [listener = std::move(listener)]() mutable { run_listener(std::move(listener)); });
  } catch (const std::system_error& e) {
    // No thread was stored, so there is nothing to join; this drops the checksum pass and takes
    // back the published status, address and token.
    stop_locked();
    return Status::from_error_code(e.code());
  }
  return state_locked();
}

WifiShareState ShareSlot::stop() {
  MutexLock lock(mutex_);
  return stop_locked();
}

WifiShareState ShareSlot::stop_locked() {
  // Counted from before the cut, so time spent joining the listener shortens the wait for
  // downloads.
  const auto deadline = Clock::now() + kDrainLimit;
  // Must precede the join: the listener ends only once the stop flag is set or accepting fails.
  registry_->shut_down_all();
  checksum_pass_.reset();
  if (listener_) {
    std::thread listener = std::move(*listener_);
    listener_.reset();
    if (listener.joinable()) listener.join();
  }
  // Skipped when nothing is registered, else at most about 300 rounds of 5 ms. Connections left at
  // the deadline stay registered and show as stopping.
  while (registry_->has_connections() && Clock::now() < deadline) {
    downloads_->reap();
    std::this_thread::sleep_for(kDrainPause);
  }
  // A connection can leave the registry shortly before its thread is finished; such a thread waits
  // for a later reap.
  downloads_->reap();
  status_->clear();
  address_.clear();
  token_.clear();
  return state_locked();
}

WifiShareState ShareSlot::state() const {
  MutexLock lock(mutex_);
  return state_locked();
}

WifiShareState ShareSlot::state_locked() const {
  ShareStatus::Snapshot status = status_->snapshot();
  WifiShareState state;
  state.running = status.running;
  state.url = std::move(status.url);
  state.port = status.port;
  // Derived anew on each call, so it turns false by itself when the last download leaves the
  // registry.
  state.stopping = !state.running && registry_->has_connections();
  return state;
}

ShareActivitySnapshot ShareSlot::activity() const {
  MutexLock lock(mutex_);
  ShareActivitySnapshot snapshot = activity_->snapshot();
  snapshot.connections = registry_->tally();
  return snapshot;
}

bool ShareSlot::busy() const {
  MutexLock lock(mutex_);
  return busy_locked();
}

bool ShareSlot::busy_locked() const {
  // The same as running or stopping: an open download keeps the slot busy even after the share has
  // stopped.
  return status_->snapshot().running || registry_->has_connections();
}

}  // namespace zarvin
