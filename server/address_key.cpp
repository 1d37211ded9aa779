/*
 * Maps an address to the text the server counts it under: inet_pton parses it, IPv4-mapped IPv6
 * folds into IPv4, and the key is the IPv4 address, its /24, or the IPv6 /64.
 */
#include "server/address_key.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

namespace morvanta::server {
namespace {

struct Parsed {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // v4: the first four
};

bool Parse(std::string_view text, Parsed& out) {
  // Empty text and text over 64 characters are not parsed; the copy gives inet_pton a terminated
  // string.
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) {
    out.v4 = true;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) != 1) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), out.bytes.begin())) {
    std::copy(out.bytes.begin() + 12, out.bytes.end(), out.bytes.begin());
    out.v4 = true;
  }
  return true;
}

std::string V4Text(const Parsed& p, bool network) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    if (i) s += '.';
    s += std::to_string(network && i == 3 ? 0 : p.bytes[static_cast<size_t>(i)]);
  }
  return network ? s + "/24" : s;
}

// Works on a copy and zeroes the last eight bytes: "2001:db8:1:2:aa::1" becomes
// "2001:db8:1:2::/64".
std::string V6Prefix(Parsed p) {
  std::fill(p.bytes.begin() + 8, p.bytes.end(), uint8_t{0});
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, p.bytes.data(), buf, sizeof buf);
  return std::string(buf) + "/64";
}

}  // namespace

std::string ClientKey(std::string_view address) {
  Parsed p;
  if (!Parse(address, p)) return std::string(address);
  return p.v4 ? V4Text(p, false) : V6Prefix(p);
}

std::string NetworkKey(std::string_view address) {
  Parsed p;
  if (!Parse(address, p)) return std::string(address);
  return p.v4 ? V4Text(p, true) : V6Prefix(p);
}

}  // namespace morvanta::server
