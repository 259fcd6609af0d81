// The address ranges a push is never sent to (see address_check.hpp).

#include "push/address_check.hpp"

#include <array>
#include <cstdint>

namespace wrenspeak::push {

namespace {

// Sorts an IP address into the range that decides whether a push may go to it. IPv4 is looked up
// in a table of prefixes; IPv6 runs through byte tests, and a mapped or NAT64 address is judged by
// the same table through its last four bytes. What matches nothing comes out as global, so a range
// missing here counts as reachable.
struct V4Range {
  std::uint32_t network;
  int prefix;
  AddressRange range;
};

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

// The ranges do not overlap, so their order is free. Each network must have its host bits zero, or
// the masked comparison could never match it.
constexpr V4Range v4_ranges[] = {
    {v4(0, 0, 0, 0), 8, AddressRange::unspecified},
    {v4(10, 0, 0, 0), 8, AddressRange::private_use},
    {v4(100, 64, 0, 0), 10, AddressRange::shared},
    {v4(127, 0, 0, 0), 8, AddressRange::loopback},
    {v4(169, 254, 0, 0), 16, AddressRange::link_local},
    {v4(172, 16, 0, 0), 12, AddressRange::private_use},
    {v4(192, 0, 0, 0), 24, AddressRange::reserved},
    {v4(192, 0, 2, 0), 24, AddressRange::reserved},
    {v4(192, 88, 99, 0), 24, AddressRange::reserved},
    {v4(192, 168, 0, 0), 16, AddressRange::private_use},
    {v4(198, 18, 0, 0), 15, AddressRange::reserved},
    {v4(198, 51, 100, 0), 24, AddressRange::reserved},
    {v4(203, 0, 113, 0), 24, AddressRange::reserved},
    {v4(224, 0, 0, 0), 4, AddressRange::multicast},
    {v4(240, 0, 0, 0), 4, AddressRange::reserved},  // broadcast included
};

AddressRange v4_range(std::uint32_t a) {
  for (const auto& r : v4_ranges) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - r.prefix);
    if ((a & mask) == r.network) return r.range;
  }
  return AddressRange::global;
}

}  // namespace

AddressRange address_range(const boost::asio::ip::address& address) {
  if (address.is_v4()) return v4_range(address.to_v4().to_uint());
  const auto b = address.to_v6().to_bytes();
  const auto zero_through = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  const auto embedded_v4 = [&] {
    return static_cast<std::uint32_t>(b[12]) << 24 | static_cast<std::uint32_t>(b[13]) << 16 |
           static_cast<std::uint32_t>(b[14]) << 8 | b[15];
  };
  if (zero_through(10) && b[10] == 0xff && b[11] == 0xff) return v4_range(embedded_v4());  // ::ffff:a.b.c.d
  // 64:ff9b::/96, the well-known NAT64 prefix, reaches the IPv4 address.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && [&] {
        // Bytes 4 to 11 must be zero for the /96. An address in 64:ff9b:1::/48 has 1 in byte 5,
        // fails here and reaches its own test further down.
        for (std::size_t i = 4; i < 12; ++i)
          if (b[i] != 0) return false;
        return true;
      }())
    return v4_range(embedded_v4());
  // Must come before the twelve-byte test below, which :: and ::1 would also pass and so be called
  // reserved.
  if (zero_through(15)) return b[15] == 0 ? AddressRange::unspecified
                               : b[15] == 1 ? AddressRange::loopback
                                            : AddressRange::reserved;
  if (zero_through(12)) return AddressRange::reserved;  // IPv4-compatible, deprecated
  if (b[0] == 0xff) return AddressRange::multicast;
  // The mask keeps the top two bits of the second byte: 0x80 to 0xbf is fe80::/10, 0xc0 to 0xff is
  // fec0::/10.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressRange::link_local;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return AddressRange::private_use;  // site-local, deprecated
  if ((b[0] & 0xfe) == 0xfc) return AddressRange::unique_local;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return AddressRange::reserved;  // 2001:db8::/32
  if (b[0] == 0x01 && b[1] == 0 && b[2] == 0 && b[3] == 0 && b[4] == 0 && b[5] == 0 && b[6] == 0 && b[7] == 0)
    return AddressRange::reserved;  // 100::/64, discard
  // 64:ff9b:1::/48, for local NAT64 set-ups.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0x00 && b[5] == 0x01)
    return AddressRange::private_use;
  return AddressRange::global;
}

std::string_view describe(AddressRange range) {
  switch (range) {
    case AddressRange::global: return "global";
    case AddressRange::unspecified: return "unspecified";
    case AddressRange::loopback: return "loopback";
    case AddressRange::private_use: return "private";
    case AddressRange::shared: return "shared (carrier-grade NAT)";
    case AddressRange::link_local: return "link-local";
    case AddressRange::unique_local: return "unique local";
    case AddressRange::multicast: return "multicast";
    case AddressRange::reserved: return "reserved";
  }
  // Reached only by a value that is none of the enumerators.
  return "reserved";
}

}  // namespace wrenspeak::push
