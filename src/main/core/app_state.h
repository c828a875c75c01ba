// The application's managed state: which run is active or ended last, and the
// share server. Commands that need both take the registry's lock first, then
// the share slot's, then at most one lock inside the slot; never the other way.
#pragma once

#include "main/core/run_registry.h"
#include "wifi_share/share_slot.h"

namespace zarvin {

class AppState {
 public:
  explicit AppState(ShareOptions share_options = {}) : share_slot_(std::move(share_options)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  RunRegistry& run_registry() { return registry_; }
  ShareSlot& share_slot() { return share_slot_; }

 private:
  RunRegistry registry_;
  // Declared last so it goes first: discarding the state stops the share.
  ShareSlot share_slot_;
};

}  // namespace zarvin
