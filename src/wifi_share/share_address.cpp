/*
 * Finds the IPv4 addresses at which other devices on the local network are likely to reach this
 * host, best first. system_interface_addresses joins three sources by interface name: getifaddrs
 * for addresses and flags, rtnetlink for the kind of link, and /proc/net/route for default-route
 * metrics. share_address_candidates then filters and ranks that list without asking the system, so
 * it works equally on a hand-made one. choose_share_address takes its first entry, while
 * interface_ipv4_address looks up one named interface without the filters.
 */
#include "wifi_share/share_address.h"

// <net/if.h> before the kernel's headers, which then leave its names alone.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#ifdef __linux__
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "base/unique_fd.h"

namespace zarvin {

namespace {

std::string dotted(const uint8_t* bytes) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, bytes, text, sizeof text);
  return text;
}

// One link as rtnetlink describes it.
struct Link {
  std::string name;
  unsigned short type = ARPHRD_ETHER;  // ARPHRD_*
  std::string kind;                    // "bridge", "veth", ...; "" for a physical device
  int master = 0;                      // the bridge (or bond) it is a port of
  int index = 0;
};

// Every link of this network namespace, or nothing when rtnetlink cannot be
// asked. Physical devices carry no kind; virtual ones name theirs.
std::optional<std::vector<Link>> list_links() {
#ifndef __linux__
  return std::nullopt;  // no rtnetlink: every link counts as real
#else
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return std::nullopt;
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  // NLM_F_DUMP asks for all links, which come back as a run of messages that may fill several
  // reads.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return std::nullopt;

  std::vector<Link> links;
  std::vector<char> buffer(32768);
  // Reads until NLMSG_DONE; an error or an empty read drops the partial list, so the caller gets
  // the finished dump or nothing.
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto length = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, length);
         h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE) return links;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != RTM_NEWLINK) continue;
      auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      Link link;
      link.index = info->ifi_index;
      link.type = info->ifi_type;
      // RTA_NEXT takes each attribute's aligned size off `rest`, and RTA_OK stops the walk when no
      // whole attribute is left.
      int rest = static_cast<int>(IFLA_PAYLOAD(h));
      for (auto* a = IFLA_RTA(info); RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
        if (a->rta_type == IFLA_IFNAME) {
          link.name = static_cast<const char*>(RTA_DATA(a));
        } else if (a->rta_type == IFLA_MASTER && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
          uint32_t master = 0;
          std::memcpy(&master, RTA_DATA(a), sizeof master);
          link.master = static_cast<int>(master);
        } else if (a->rta_type == IFLA_LINKINFO) {
          int inner = static_cast<int>(RTA_PAYLOAD(a));
          // IFLA_LINKINFO is itself a list of attributes, walked with its own byte count; the kind
          // sits one level down.
          for (auto* i = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(i, inner);
               i = RTA_NEXT(i, inner)) {
            if (i->rta_type == IFLA_INFO_KIND) link.kind = static_cast<const char*>(RTA_DATA(i));
          }
        }
      }
      links.push_back(std::move(link));
    }
  }
#endif
}

// Only Ethernet-like links (wired and Wi-Fi alike) carry a phone's traffic;
// tunnels without a link layer (tun, WireGuard, PPP, GRE, SIT) do not. A
// bridge counts as real when a physical device is one of its ports (a host
// that bridges its own Ethernet for virtual machines), not when only virtual
// links hang off it (docker0, virbr0).
bool is_virtual(const Link& link, const std::vector<Link>& links) {
  if (link.type != ARPHRD_ETHER) return true;
  if (link.kind == "bridge") {
    // A port with an empty kind is a physical device. If eth0 has master 5 and no kind, the bridge
    // of index 5 is real; with only veth ports, or none, it is virtual.
    return std::none_of(links.begin(), links.end(), [&](const Link& port) {
      return port.master == link.index && port.kind.empty();
    });
  }
  // A physical device's empty kind is not in the list, so it counts as real, as does any other
  // kind the list lacks.
  return is_virtual_link_kind(link.kind);
}

// Interface name -> metric of its IPv4 default route, from /proc/net/route
// (this network namespace's table).
std::map<std::string, uint32_t> default_routes() {
  std::map<std::string, uint32_t> routes;
  std::ifstream table("/proc/net/route");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags_text, refcnt, use, metric_text, mask;
    if (!(fields >> name >> destination >> gateway >> flags_text >> refcnt >> use >> metric_text >>
          mask))
      continue;
    // The flags column is hexadecimal without a prefix, so "0003" has RTF_UP set; the metric below
    // is decimal.
    const unsigned long flags = std::stoul(flags_text, nullptr, 16);
    // Both must be zero: a zero destination with a narrower mask is not the default route.
    if (destination != "00000000" || mask != "00000000" || (flags & 0x1 /* RTF_UP */) == 0)
      continue;
    const auto metric = static_cast<uint32_t>(std::stoul(metric_text));
    auto [it, fresh] = routes.emplace(name, metric);
    // Several default routes on one interface count by the best: 600 and then 100 leaves 100.
    if (!fresh) it->second = std::min(it->second, metric);
  }
  return routes;
}

}  // namespace

bool is_virtual_link_kind(const std::string& kind) {
  static constexpr std::string_view kVirtual[] = {
      "bridge", "dummy",  "tun",         "vxlan",     "geneve",    "wireguard", "ipip", "ip6tnl",
      "gre",    "gretap", "ip6gre",      "ip6gretap", "sit",       "vti",       "vti6", "ifb",
      "nlmon",  "vrf",    "openvswitch", "erspan",    "ip6erspan", "bareudp",   "gtp",  "xfrm"};
  return std::find(std::begin(kVirtual), std::end(kVirtual), kind) != std::end(kVirtual);
}

std::optional<InterfaceAddress> ipv4_interface_address(const std::string& text, bool loopback) {
  InterfaceAddress address;
  address.family = AF_INET;
  address.loopback = loopback;
  // inet_pton gives 1 only for a complete dotted address, so host names and short forms such as
  // "10.1" yield nothing.
  if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) != 1) return std::nullopt;
  return address;
}

std::optional<std::vector<InterfaceAddress>> system_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  // Without rtnetlink every non-loopback link counts as real, as before.
  const std::vector<Link> links = list_links().value_or(std::vector<Link>{});
  const std::map<std::string, uint32_t> routes = default_routes();
  std::vector<InterfaceAddress> addresses;
  // getifaddrs lists an interface once per address, so one name may give several entries.
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // An entry may carry no address, and the family below is read through this pointer.
    if (ifa->ifa_addr == nullptr) continue;
    InterfaceAddress address;
    address.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    // Copied into a string, as the list's own names die with freeifaddrs below.
    address.interface = ifa->ifa_name != nullptr ? ifa->ifa_name : "";
    address.up_and_running = (ifa->ifa_flags & IFF_UP) != 0 && (ifa->ifa_flags & IFF_RUNNING) != 0;
    for (const Link& link : links) {
      if (link.name == address.interface) address.virtual_link = is_virtual(link, links);
    }
    if (auto route = routes.find(address.interface); route != routes.end()) {
      address.default_route_metric = route->second;
    }
    if (ifa->ifa_addr->sa_family == AF_INET) {
      address.family = AF_INET;
      std::memcpy(address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      address.family = AF_INET6;
      std::memcpy(address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return addresses;
}

std::vector<ShareAddressCandidate> share_address_candidates(
    const std::optional<std::vector<InterfaceAddress>>& addresses) {
  struct Ranked {
    ShareAddressCandidate candidate;
    std::optional<uint32_t> metric;
  };
  std::vector<Ranked> ranked;
  if (addresses) {
    for (const InterfaceAddress& a : *addresses) {
      // IPv6 entries may be in the input but are not offered.
      if (a.family != AF_INET || a.loopback || !a.up_and_running || a.virtual_link) continue;
      std::string text = dotted(a.bytes.data());
      // An address held by two interfaces is offered once, under the interface listed first.
      if (std::any_of(ranked.begin(), ranked.end(),
                      [&](const Ranked& r) { return r.candidate.address == text; }))
        continue;
      ranked.push_back(
          {{text, a.interface, a.default_route_metric.has_value()}, a.default_route_metric});
    }
  }
  // Stable: equal ranks keep the system's order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) {
    // Having a default route beats having none, then the lower metric wins: none, 600, 100 becomes
    // 100, 600, none.
    if (x.metric.has_value() != y.metric.has_value()) return x.metric.has_value();
    // Here both have a metric or neither does; with neither the result is false both ways, which
    // makes them equal in rank.
    return x.metric && *x.metric < *y.metric;
  });
  std::vector<ShareAddressCandidate> candidates;
  for (Ranked& r : ranked) candidates.push_back(std::move(r.candidate));
  return candidates;
}

std::string choose_share_address(const std::optional<std::vector<InterfaceAddress>>& addresses) {
  std::vector<ShareAddressCandidate> candidates = share_address_candidates(addresses);
  // Falls back to loopback when no entry passed the filters or the interfaces could not be read,
  // so the caller still gets an address.
  return candidates.empty() ? "127.0.0.1" : candidates.front().address;
}

std::optional<std::string> interface_ipv4_address(
    const std::optional<std::vector<InterfaceAddress>>& addresses, const std::string& name) {
  if (!addresses) return std::nullopt;
  for (const InterfaceAddress& a : *addresses) {
    // Takes the first match without looking at its flags, so a loopback, virtual or stopped
    // interface is accepted when named.
    if (a.family == AF_INET && a.interface == name) return dotted(a.bytes.data());
  }
  return std::nullopt;
}

}  // namespace zarvin
