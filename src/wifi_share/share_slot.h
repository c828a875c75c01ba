// Sharing the last run's files with phones on the local network: starting a
// share (address, port, access token, listener), stopping it (cutting open
// downloads and waiting briefly for them), and its state as the window sees it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/status.h"
#include "logging/extraction_event.h"
#include "wifi_share/share_activity.h"
#include "wifi_share/share_address.h"
#include "wifi_share/share_checksums.h"
#include "wifi_share/share_listener.h"

namespace zarvin {

// What every share command answers.
struct WifiShareState {
  bool running = false;
  bool stopping = false;  // not running, but downloads are still registered
  std::optional<std::string> url;
  std::optional<uint16_t> port;

  bool operator==(const WifiShareState&) const = default;
};

// {"running":..,"stopping":..,"url":..,"port":..}, in that order.
nlohmann::ordered_json wifi_share_state_json(const WifiShareState& state);

// Fills the buffer from the secure random source, or says why it could not.
using RandomSource = std::function<Status(std::span<uint8_t>)>;
Status system_random_bytes(std::span<uint8_t> out);

// 32 lowercase hexadecimal characters from 16 random bytes.
StatusOr<std::string> make_access_token(const RandomSource& random);

// Whether a start that replaces a running share keeps its address.
enum class ShareAddressChoice {
  New,  // a new token (the port is the first free one)
  // The running share's token and port, when it runs on the same address:
  // what phones hold keeps working when only the files shared change.
  KeepWhenRunning,
};

struct ShareOptions {
  InterfaceAddressSource interface_addresses = system_interface_addresses;
  std::vector<uint16_t> ports{8080, 8081, 8082, 8083, 8084};
  RandomSource random = system_random_bytes;
  // Hears of every file download of every share this slot starts.
  DownloadObserver download_observer;
};

// The share part of the application state. The `_locked` operations are the
// ones for a caller that holds mutex() already (taken after the run
// registry's lock, never before); the others take it themselves. The
// annotations say which is which, and clang checks every caller.
class ShareSlot {
 public:
  explicit ShareSlot(ShareOptions options = {});
  // Stops the share: open downloads are cut and waited for at most 1.5 s.
  ~ShareSlot();
  ShareSlot(const ShareSlot&) = delete;
  ShareSlot& operator=(const ShareSlot&) = delete;

  Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

  // Stops any running share, then shares the files of `files` that still
  // resolve to regular files inside `output_dir`, on `address` when given
  // (one of the address candidates), else on the best candidate. The started
  // share's state, or why it could not start: an address that is not a
  // candidate is an invalid argument, a port that cannot be had (all of them
  // taken) is unavailable, missing files and downloads still stopping are
  // failed preconditions, and the system's refusals are I/O errors. The page
  // marks the files named in `fresh` (names as in `files`) as new.
  StatusOr<WifiShareState> start_locked(const std::filesystem::path& output_dir,
                                        const std::vector<ExtractedFile>& files,
                                        const std::optional<std::string>& address = std::nullopt,
                                        const std::vector<std::string>& fresh = {},
                                        ShareAddressChoice choice = ShareAddressChoice::New)
      REQUIRES(mutex_);
  StatusOr<WifiShareState> start(const std::filesystem::path& output_dir,
                                 const std::vector<ExtractedFile>& files,
                                 const std::optional<std::string>& address = std::nullopt,
                                 const std::vector<std::string>& fresh = {}) EXCLUDES(mutex_);

  // The addresses a share may listen on, best first; empty when phones can
  // reach none (a share then listens on 127.0.0.1).
  std::vector<ShareAddressCandidate> address_candidates() const;

  // Never fails; may wait up to 1.5 s for open downloads to end.
  WifiShareState stop_locked() REQUIRES(mutex_);
  WifiShareState stop() EXCLUDES(mutex_);

  WifiShareState state_locked() const REQUIRES(mutex_);
  WifiShareState state() const EXCLUDES(mutex_);

  // Running, or downloads still registered: extraction must wait.
  bool busy_locked() const REQUIRES(mutex_);
  bool busy() const EXCLUDES(mutex_);

  // What the phones are doing with the current (or last) share.
  ShareActivitySnapshot activity() const EXCLUDES(mutex_);

  // The current share's connection registry.
  std::shared_ptr<ConnectionRegistry> registry_locked() const REQUIRES(mutex_) { return registry_; }

 private:
  ShareOptions options_;
  mutable Mutex mutex_;
  std::shared_ptr<ShareStatus> status_ = std::make_shared<ShareStatus>();
  std::shared_ptr<ConnectionRegistry> registry_ GUARDED_BY(mutex_) =
      std::make_shared<ConnectionRegistry>();
  std::shared_ptr<DownloadThreads> downloads_ = std::make_shared<DownloadThreads>();
  std::optional<std::thread> listener_ GUARDED_BY(mutex_);
  // Takes the files' checksums for "download all" while the share runs.
  std::unique_ptr<ChecksumPass> checksum_pass_ GUARDED_BY(mutex_);
  std::shared_ptr<ShareActivity> activity_ GUARDED_BY(mutex_) =
      std::make_shared<ShareActivity>(std::vector<std::string>{});
  // The running share's address text and token (empty when none runs).
  std::string address_ GUARDED_BY(mutex_);
  std::string token_ GUARDED_BY(mutex_);
};

}  // namespace zarvin
