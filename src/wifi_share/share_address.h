// Which local address a share listens on. A phone on the Wi-Fi must reach it,
// so the candidates are the IPv4 addresses of interfaces that are up and
// running and are neither loopback nor a virtual bridge, tunnel or the like
// (Docker's docker0, a VM's virbr0, a VPN's tun0); the interface that holds
// the default route comes first, the others follow in the system's order.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zarvin {

// One address of a network interface, with what is known of its link.
struct InterfaceAddress {
  int family = AF_UNSPEC;           // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
  bool loopback = false;            // the interface is a loopback interface
  std::string interface;            // its name, "" when unknown
  bool up_and_running = true;       // the link is up and has carrier
  bool virtual_link = false;        // a bridge, tunnel, dummy or the like: no phone is behind it
  // The metric of the IPv4 default route through this interface, if any.
  std::optional<uint32_t> default_route_metric;
};

// An IPv4 interface address from dotted-decimal text, or nothing.
std::optional<InterfaceAddress> ipv4_interface_address(const std::string& dotted, bool loopback);

// The machine's interface addresses in the system's order, or nothing when
// they cannot be listed.
using InterfaceAddressSource = std::function<std::optional<std::vector<InterfaceAddress>>()>;
std::optional<std::vector<InterfaceAddress>> system_interface_addresses();

// One address a share may listen on.
struct ShareAddressCandidate {
  std::string address;  // dotted-decimal IPv4
  std::string interface;
  bool default_route = false;

  bool operator==(const ShareAddressCandidate&) const = default;
};

// The candidates, best first: the default route's interface (lowest metric
// first), then the rest in the system's order. Each address once.
std::vector<ShareAddressCandidate> share_address_candidates(
    const std::optional<std::vector<InterfaceAddress>>& addresses);

// The best candidate, else "127.0.0.1" (reachable from this machine only).
std::string choose_share_address(const std::optional<std::vector<InterfaceAddress>>& addresses);

// The first IPv4 address of the interface named `name` among `addresses`, as
// a candidate would be, or nothing.
std::optional<std::string> interface_ipv4_address(
    const std::optional<std::vector<InterfaceAddress>>& addresses, const std::string& name);

// Link kinds (as rtnetlink names them) that never lead to a phone.
bool is_virtual_link_kind(const std::string& kind);

}  // namespace zarvin
