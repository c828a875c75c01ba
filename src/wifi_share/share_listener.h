// The accept loop of a running share, the registry of open download
// connections (what lets a stop cut them all at once), the live share status
// and the list of download threads.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "wifi_share/share_connection.h"

namespace zarvin {

inline constexpr std::size_t kMaxConnections = 8;
inline constexpr std::size_t kMaxConnectionsPerPeer = 3;
inline constexpr const char* kListenerThreadName = "zarvin-share-listener";
inline constexpr const char* kClientThreadName = "zarvin-share-client";

// A peer's IP address without its port.
struct PeerAddress {
  int family = AF_UNSPEC;           // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
  bool operator==(const PeerAddress&) const = default;
};

PeerAddress peer_address_of(const sockaddr_storage& address);

// Connections whose slots were taken, and which are shut down but whose
// threads have not ended yet, still hold a handle each: at most this many
// entries are tracked in all, whatever the limits above leave free.
inline constexpr std::size_t kMaxTrackedConnections = 2 * kMaxConnections;

// How many connections a share turned away, for the share screens.
struct ConnectionTally {
  uint64_t refused = 0;  // closed at once: every slot was answering
  uint64_t evicted = 0;  // gave their slot to a newer connection while still waiting for a head

  bool operator==(const ConnectionTally&) const = default;
};

// The open download connections of one share. A connection waits for its
// request head until the registry hears that it answers; while it waits, its
// slot is only lent: when a limit is reached, the newcomer takes the slot of
// the waiting connection admitted first (of the same peer when the peer's
// limit is the one reached), whose socket is then shut down. A connection
// that answers is never evicted, so the limits bind only the answering ones.
class ConnectionRegistry {
 public:
  enum class Admission { Admitted, Stopped, OverLimit, DuplicateFailed };
  struct AdmitResult {
    Admission outcome = Admission::Stopped;
    uint64_t number = 0;   // when admitted
    bool evicted = false;  // when admitted: another connection gave its slot
  };

  ConnectionRegistry() = default;
  ~ConnectionRegistry();
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Set once by a stop or by the listener's end; never cleared.
  std::atomic<bool>& stop_flag() { return stop_; }
  bool stop_requested() const { return stop_.load(); }

  // Under the map lock: refuses when stopped, or when 8 connections in all or
  // 3 from `peer` hold slots and none of the ones that count against the
  // limit is still waiting (the socket is then shut down); otherwise evicts
  // a waiting one if a limit demands it and records a duplicate of
  // `socket_fd` under a new number. The caller keeps `socket_fd` in every
  // case.
  AdmitResult admit(int socket_fd, const PeerAddress& peer) EXCLUDES(mutex_);

  // The connection `number` has its request head (or has given up reading
  // it) and is about to answer: from now on it keeps its slot. False when it
  // has been evicted meanwhile; it must then close without an answer.
  bool begin_answer(uint64_t number) EXCLUDES(mutex_);

  // Drops the entry; shuts down and closes its duplicate handle if present.
  void remove_connection(uint64_t number) EXCLUDES(mutex_);

  // Sets the stop flag and shuts down every tracked socket in both
  // directions; the handles stay open for their owners to close.
  void shut_down_all() EXCLUDES(mutex_);

  bool has_connections() const EXCLUDES(mutex_);
  // Every tracked entry, evicted ones whose threads have not ended included.
  std::size_t connection_count() const EXCLUDES(mutex_);
  ConnectionTally tally() const EXCLUDES(mutex_);

 private:
  struct Tracked {
    int duplicate_fd = -1;
    PeerAddress peer;
    bool answering = false;
    bool evicted = false;  // shut down; its slot is free already
  };

  // The waiting connection admitted first among those `counts`, or end().
  template <typename Counts>
  std::map<uint64_t, Tracked>::iterator first_waiting(Counts counts) REQUIRES(mutex_);
  void evict(Tracked& tracked) REQUIRES(mutex_);
  // Shuts the new socket down unanswered and counts it.
  AdmitResult refuse(int socket_fd) REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::map<uint64_t, Tracked> connections_ GUARDED_BY(mutex_);
  ConnectionTally tally_ GUARDED_BY(mutex_);
  std::atomic<uint64_t> next_number_{0};
  std::atomic<bool> stop_{false};
};

// What the share commands see of a running share.
class ShareStatus {
 public:
  struct Snapshot {
    std::optional<std::string> url;
    std::optional<uint16_t> port;
    bool running = false;
  };

  void set_running(std::string url, uint16_t port) EXCLUDES(mutex_);
  void clear() EXCLUDES(mutex_);
  Snapshot snapshot() const EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  Snapshot value_ GUARDED_BY(mutex_);
};

// Join handles of the download threads, one per admitted connection.
class DownloadThreads {
 public:
  DownloadThreads() = default;
  // Joins the finished threads and lets any unfinished one run on alone: a
  // download thread owns everything it touches.
  ~DownloadThreads();
  DownloadThreads(const DownloadThreads&) = delete;
  DownloadThreads& operator=(const DownloadThreads&) = delete;

  // Adds a thread that sets `finished` as its very last action.
  void add(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished) EXCLUDES(mutex_);
  // Joins and removes every finished thread; unfinished ones stay.
  void reap() EXCLUDES(mutex_);
  std::size_t size() const EXCLUDES(mutex_);

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<const std::atomic<bool>> finished;
  };
  mutable Mutex mutex_;
  std::vector<Entry> entries_ GUARDED_BY(mutex_);
};

struct ListenerContext {
  UniqueFd listening_socket;  // bound, listening, non-blocking
  std::string token;
  std::shared_ptr<const ShareContext> share;
  std::shared_ptr<ConnectionRegistry> registry;
  std::shared_ptr<DownloadThreads> downloads;
  std::shared_ptr<ShareStatus> status;
};

// The body of the listener thread: accepts, admits and hands each connection
// to its own download thread until the stop flag is set or accepting fails
// for good; then cuts every download, clears the status and closes the
// listening socket.
void run_listener(ListenerContext ctx);

}  // namespace zarvin
