/*
 * Accepts connections on a listening socket until the share stops, and gives each admitted one a
 * thread that answers it. An accepted socket is prepared, admitted by the registry under a number,
 * then handed to a thread that runs handle_connection. That thread calls back into the registry
 * twice by the number: once to claim the right to answer, and at the end to remove its entry. The
 * registry's stop flag is shared by the listener and the download threads, and its mutex decides
 * races between admission, eviction and stop.
 */
#include "wifi_share/share_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace zarvin {

namespace {

// Pause between polls when no connection is pending; an idle listener notices a stop after about
// this long.
constexpr auto kIdlePause = std::chrono::milliseconds(10);
constexpr auto kErrorPause = std::chrono::milliseconds(50);
// 250000 microseconds: a thread blocked in recv or send returns about four times a second to look
// at the stop flag.
constexpr timeval kSocketTimeout{0, 250000};

// Accepts one connection marked close-on-exec; -1 with `error` set on failure.
int accept_connection(int listening_fd, sockaddr_storage& peer, int& error) {
  socklen_t len = sizeof peer;
#ifdef __linux__
  int fd = ::accept4(listening_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) error = errno;
  return fd;
#else
  int fd = ::accept(listening_fd, reinterpret_cast<sockaddr*>(&peer), &len);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
#endif
}

// Blocking mode (the accepted socket may inherit the listener's non-blocking
// mode), 250 ms receive and send time-outs, no SIGPIPE.
bool prepare_socket(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kSocketTimeout, sizeof kSocketTimeout) != 0)
    return false;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSocketTimeout, sizeof kSocketTimeout) != 0)
    return false;
#ifdef SO_NOSIGPIPE
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return false;
#endif
  return true;
}

// The registry must have admitted `number` already. The closures own the registry by shared
// pointer, so it outlives a thread that is still running after the listener has gone.
void start_download_thread(ListenerContext& listener, UniqueFd socket, uint64_t number) {
  ConnectionContext conn;
  conn.release =
      ReleaseGuard([registry = listener.registry, number] { registry->remove_connection(number); });
  conn.socket = std::move(socket);
  conn.token = listener.token;
  conn.share = listener.share;
  // This pointer aims at the flag but shares ownership of the whole registry, so the flag cannot
  // dangle.
  conn.stop =
      std::shared_ptr<const std::atomic<bool>>(listener.registry, &listener.registry->stop_flag());
  conn.begin_answer = [registry = listener.registry, number] {
    return registry->begin_answer(number);
  };
  // Set as the thread's last step, after handle_connection has returned, so joining a thread that
  // shows it hardly waits.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([conn = std::move(conn), finished]() mutable {
      set_current_thread_name(kClientThreadName);
      handle_connection(std::move(conn));
      finished->store(true);
    });
  } catch (const std::system_error&) {
    // The thread's copy of the context is gone with the failed start: its
    // guard has removed the connection and its socket is closed.
    return;
  }
  listener.downloads->add(std::move(thread), std::move(finished));
}

// Returns on a stop or on an accept error not listed as passing; run_listener then ends the share.
void accept_loop(ListenerContext& ctx) {
  ConnectionRegistry& registry = *ctx.registry;
  const int listening_fd = ctx.listening_socket.get();
  for (;;) {
    if (registry.stop_requested()) return;
    ctx.downloads->reap();

    sockaddr_storage peer{};
    int error = 0;
    int fd;
    do {
      fd = accept_connection(listening_fd, peer, error);
    } while (fd < 0 && error == EINTR);
    if (fd < 0) {
      if (error == EAGAIN || error == EWOULDBLOCK) {
        std::this_thread::sleep_for(kIdlePause);
        continue;
      }
      // These may pass: a peer gave up early, or descriptors ran out until some download ends.
      // Without the pause, a connection left pending by a lack of descriptors would make the loop
      // spin.
      if (error == ECONNRESET || error == ECONNABORTED || error == ENFILE || error == EMFILE) {
        std::this_thread::sleep_for(kErrorPause);
        continue;
      }
      return;
    }
    // Owns the descriptor from here on, so each `continue` or `return` below closes it; admit only
    // borrows the number.
    UniqueFd socket(fd);
    if (!prepare_socket(fd)) continue;

    ConnectionRegistry::AdmitResult admitted = registry.admit(fd, peer_address_of(peer));
    switch (admitted.outcome) {
      case ConnectionRegistry::Admission::Stopped:
        return;
      case ConnectionRegistry::Admission::OverLimit:
      case ConnectionRegistry::Admission::DuplicateFailed:
        continue;
      case ConnectionRegistry::Admission::Admitted:
        break;
    }
    start_download_thread(ctx, std::move(socket), admitted.number);
  }
}

}  // namespace

// The port is left out, so connections from one phone compare equal and count towards the same
// per-peer limit.
PeerAddress peer_address_of(const sockaddr_storage& address) {
  PeerAddress peer;
  peer.family = address.ss_family;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(peer.bytes.data(), &v4.sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(peer.bytes.data(), &v6.sin6_addr, 16);
  }
  return peer;
}

ConnectionRegistry::~ConnectionRegistry() {
  for (auto& [number, tracked] : connections_) ::close(tracked.duplicate_fd);
}

template <typename Counts>
std::map<uint64_t, ConnectionRegistry::Tracked>::iterator ConnectionRegistry::first_waiting(
    Counts counts) {
  // Numbers grow with admission, so the map's order is the order of waiting.
  return std::find_if(connections_.begin(), connections_.end(), [&](const auto& entry) {
    // A connection that has begun its answer is passed over, so a newcomer cannot break off a
    // running download.
    return !entry.second.answering && counts(entry.second);
  });
}

// The entry stays in the map until its own thread removes it, but no longer counts as holding a
// slot. Shutting down the duplicate acts on the connection itself, so the thread's pending recv
// ends at once.
void ConnectionRegistry::evict(Tracked& tracked) {
  tracked.evicted = true;
  ::shutdown(tracked.duplicate_fd, SHUT_RDWR);
  ++tally_.evicted;
}

ConnectionRegistry::AdmitResult ConnectionRegistry::refuse(int socket_fd) {
  ::shutdown(socket_fd, SHUT_RDWR);
  ++tally_.refused;
  return {Admission::OverLimit};
}

ConnectionRegistry::AdmitResult ConnectionRegistry::admit(int socket_fd, const PeerAddress& peer) {
  MutexLock lock(mutex_);
  // Re-checked under the lock: shut_down_all sets the flag before taking
  // it, so nothing admitted here can escape a stop.
  if (stop_.load()) return {Admission::Stopped};
  auto holds_slot = [](const Tracked& t) { return !t.evicted; };
  auto same_peer = [&](const Tracked& t) { return !t.evicted && t.peer == peer; };
  // Evicted entries count here too, since their threads may still be running; this bounds the
  // threads even when newcomers keep displacing waiting connections.
  if (connections_.size() >= kMaxTrackedConnections) return refuse(socket_fd);

  // The peer's own limit first: a phone whose three connections are all
  // waiting gives up its oldest one to its own newcomer, not another's.
  auto victim = connections_.end();
  if (static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                             [&](const auto& e) { return same_peer(e.second); })) >=
      kMaxConnectionsPerPeer) {
    // With a limit of three and a phone holding 4, 5 and 7, where 4 is answering, the newcomer
    // displaces 5. Were all three answering, it would be refused.
    victim = first_waiting(same_peer);
    if (victim == connections_.end()) return refuse(socket_fd);
  } else if (static_cast<std::size_t>(std::count_if(
                 connections_.begin(), connections_.end(),
                 [&](const auto& e) { return holds_slot(e.second); })) >= kMaxConnections) {
    victim = first_waiting(holds_slot);
    if (victim == connections_.end()) return refuse(socket_fd);
  }
  // The registry's own descriptor stays valid after the thread closes its socket, so a later
  // shutdown cannot hit a reused number. Duplicating comes before evicting, so a failure here
  // costs no waiting connection its slot. The 3 keeps the duplicate clear of the standard streams.
  int duplicate = ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 3);
  if (duplicate < 0) return {Admission::DuplicateFailed};
  const bool evicted = victim != connections_.end();
  if (evicted) evict(victim->second);
  uint64_t number = next_number_.fetch_add(1);
  connections_.emplace(number, Tracked{duplicate, peer, false, false});
  return {Admission::Admitted, number, evicted};
}

// Eviction happens under the same lock, so a connection is either evicted or answering, whichever
// comes first, and never both.
bool ConnectionRegistry::begin_answer(uint64_t number) {
  MutexLock lock(mutex_);
  auto it = connections_.find(number);
  if (it == connections_.end() || it->second.evicted) return false;
  it->second.answering = true;
  return true;
}

void ConnectionRegistry::remove_connection(uint64_t number) {
  MutexLock lock(mutex_);
  auto it = connections_.find(number);
  if (it == connections_.end()) return;
  ::shutdown(it->second.duplicate_fd, SHUT_RDWR);
  ::close(it->second.duplicate_fd);
  connections_.erase(it);
}

// Entries are left in place: each download thread wakes, ends and removes its own. Calling this
// again does no harm.
void ConnectionRegistry::shut_down_all() {
  stop_.store(true);
  MutexLock lock(mutex_);
  for (auto& [number, tracked] : connections_) ::shutdown(tracked.duplicate_fd, SHUT_RDWR);
}

bool ConnectionRegistry::has_connections() const {
  MutexLock lock(mutex_);
  return !connections_.empty();
}

std::size_t ConnectionRegistry::connection_count() const {
  MutexLock lock(mutex_);
  return connections_.size();
}

ConnectionTally ConnectionRegistry::tally() const {
  MutexLock lock(mutex_);
  return tally_;
}

// Address, port and running flag change under one lock, so a snapshot never mixes old and new
// values.
void ShareStatus::set_running(std::string url, uint16_t port) {
  MutexLock lock(mutex_);
  value_ = {std::move(url), port, true};
}

void ShareStatus::clear() {
  MutexLock lock(mutex_);
  value_ = {};
}

ShareStatus::Snapshot ShareStatus::snapshot() const {
  MutexLock lock(mutex_);
  return value_;
}

DownloadThreads::~DownloadThreads() {
  for (Entry& entry : entries_) {
    if (entry.finished->load()) {
      entry.thread.join();
    } else {
      // A running thread is let go instead of waited for; destroying a joinable std::thread would
      // terminate the process.
      entry.thread.detach();
    }
  }
}

void DownloadThreads::add(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished) {
  MutexLock lock(mutex_);
  entries_.push_back({std::move(thread), std::move(finished)});
}

void DownloadThreads::reap() {
  MutexLock lock(mutex_);
  for (std::size_t i = 0; i < entries_.size();) {
    if (entries_[i].finished->load()) {
      // The index stays put because the entry swapped in is unchecked. From A done, B running, C
      // done: A is joined, then C in its place, and B remains.
      std::swap(entries_[i], entries_.back());
      entries_.back().thread.join();
      entries_.pop_back();
    } else {
      ++i;
    }
  }
}

// Includes finished threads that reap has not joined yet.
std::size_t DownloadThreads::size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

void run_listener(ListenerContext ctx) {
  set_current_thread_name(kListenerThreadName);
  try {
    accept_loop(ctx);
  } catch (...) {
    // Out of memory while admitting: end the share like any other failure.
  }
  // A listener that failed by itself cuts its downloads too.
  ctx.registry->shut_down_all();
  ctx.status->clear();
  ctx.listening_socket.reset();
}

}  // namespace zarvin
