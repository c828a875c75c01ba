/*
 * Builds lists of network interface addresses by hand and checks which of them a share would
 * offer, and in what order. A table of cases runs through both the full candidate list and the
 * single chosen address, so the two can't drift apart. Separate tests cover which link kinds count
 * as virtual and the lookup of an address by interface name. No real interface is read.
 */
#include "wifi_share/share_address.h"

#include <gtest/gtest.h>

namespace zarvin {
namespace {

// Defaults describe a real link that is up and has no default route, so each case spells out only
// what differs.
InterfaceAddress link(const std::string& dotted, const std::string& name, bool is_virtual = false,
                      std::optional<uint32_t> default_metric = std::nullopt, bool running = true) {
  // The result is dereferenced directly, so dotted must be a valid IPv4 address.
  InterfaceAddress a = *ipv4_interface_address(dotted, false);
  a.interface = name;
  a.virtual_link = is_virtual;
  a.default_route_metric = default_metric;
  a.up_and_running = running;
  return a;
}

// Filtering comes before ordering: loopback, virtual and down links drop out, then links with a
// default route go first by rising metric, and the rest keep their place in the list. Metrics 100
// and 50 therefore put wlan0 ahead of eth0, with eth1 last.
TEST(ShareAddressCandidates, RealLinksOnlyDefaultRouteFirstThenSystemOrder) {
  using List = std::vector<InterfaceAddress>;
  using C = ShareAddressCandidate;
  InterfaceAddress lo = *ipv4_interface_address("127.0.0.1", true);
  lo.interface = "lo";
  struct Case {
    const char* what;
    // Empty when there is no list at all, which must give the same result as a list without usable
    // links.
    std::optional<List> addresses;
    std::vector<C> candidates;
  } cases[] = {
      {"docker0 and tun0 first in the list, Wi-Fi after",
       List{lo, link("172.17.0.1", "docker0", true), link("10.8.0.2", "tun0", true),
            link("192.168.1.20", "wlan0")},
       {{"192.168.1.20", "wlan0", false}}},
      {"the default route's interface before an earlier one",
       List{link("192.168.56.1", "eth0"), link("192.168.1.20", "wlan0", false, 600)},
       {{"192.168.1.20", "wlan0", true}, {"192.168.56.1", "eth0", false}}},
      {"two default routes: the lower metric first",
       List{link("10.0.0.5", "eth0", false, 100), link("192.168.1.20", "wlan0", false, 50),
            link("10.1.1.1", "eth1")},
       {{"192.168.1.20", "wlan0", true}, {"10.0.0.5", "eth0", true}, {"10.1.1.1", "eth1", false}}},
      {"without a default route the system's order",
       List{link("10.1.1.1", "eth1"), link("10.0.0.5", "eth0")},
       {{"10.1.1.1", "eth1", false}, {"10.0.0.5", "eth0", false}}},
      {"a link that is down or has no carrier is passed over",
       List{link("10.0.0.5", "eth0", false, std::nullopt, false), link("10.1.1.1", "wlan0")},
       {{"10.1.1.1", "wlan0", false}}},
      {"a default route through a VPN tunnel does not make it a candidate",
       List{link("10.8.0.2", "tun0", true, 0), link("192.168.1.20", "wlan0")},
       {{"192.168.1.20", "wlan0", false}}},
      {"one address on two links counts once",
       List{link("10.1.1.1", "eth0"), link("10.1.1.1", "eth0")},
       {{"10.1.1.1", "eth0", false}}},
      {"loopback and virtual links only", List{lo, link("172.17.0.1", "docker0", true)}, {}},
      {"no list", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(share_address_candidates(c.addresses), c.candidates) << c.what;
    // The single choice is the first candidate's address, or the loopback address when there is no
    // candidate.
    EXPECT_EQ(choose_share_address(c.addresses),
              c.candidates.empty() ? "127.0.0.1" : c.candidates.front().address)
        << c.what;
  }
}

TEST(ShareAddressCandidates, VirtualLinkKindsAreKnownAndRealOnesAreNot) {
  for (const char* kind : {"bridge", "tun", "dummy", "wireguard", "vxlan", "gre", "sit"}) {
    EXPECT_TRUE(is_virtual_link_kind(kind)) << kind;
  }
  // No kind is a physical device; veth, bond and VLANs may well reach a phone.
  for (const char* kind : {"", "veth", "bond", "vlan", "macvlan"}) {
    // The empty kind must stay on this side: treating it as virtual would drop physical devices
    // from the candidates.
    EXPECT_FALSE(is_virtual_link_kind(kind)) << kind;
  }
}

TEST(ShareAddressCandidates, InterfaceNameGivesItsFirstIpv4Address) {
  std::vector<InterfaceAddress> list = {link("10.0.0.5", "eth0"), link("192.168.1.20", "wlan0"),
                                        link("192.168.1.21", "wlan0")};
  // wlan0 has two addresses and the one earlier in the list wins.
  EXPECT_EQ(interface_ipv4_address(list, "wlan0"), "192.168.1.20");
  // An unknown name gives no address rather than that of another interface.
  EXPECT_EQ(interface_ipv4_address(list, "wlan1"), std::nullopt);
  EXPECT_EQ(interface_ipv4_address(std::nullopt, "wlan0"), std::nullopt);
}

}  // namespace
}  // namespace zarvin
