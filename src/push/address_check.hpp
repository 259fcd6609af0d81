#pragma once
// Which addresses a push may be sent to: a push endpoint is named by a
// client, so without this check a client could make the server post to
// anything the server can reach and the internet cannot (its own loopback,
// the private network, a cloud's metadata address).

#include <boost/asio/ip/address.hpp>

#include <string_view>

namespace wrenspeak::push {

enum class AddressRange {
  global,        // reachable from the internet: allowed
  unspecified,   // 0.0.0.0/8, ::
  loopback,      // 127/8, ::1
  private_use,   // 10/8, 172.16/12, 192.168/16, fec0::/10
  shared,        // 100.64/10 (carrier-grade NAT)
  link_local,    // 169.254/16, fe80::/10
  unique_local,  // fc00::/7
  multicast,     // 224/4, ff00::/8
  reserved,      // documentation, benchmarking, protocol assignments, 240/4, broadcast, discard
};

// An IPv4-mapped or -translated IPv6 address is judged as the IPv4 address
// it carries.
AddressRange address_range(const boost::asio::ip::address& address);

std::string_view describe(AddressRange range);

}  // namespace wrenspeak::push
