#pragma once
// Keys under which the server counts clients. One IPv6 subscriber usually holds
// a whole /64, and one IPv4 subscriber one address; a neighbourhood of
// subscribers (one provider's block) is an IPv4 /24 or, again, an IPv6 /64.
#include <string>
#include <string_view>

namespace morvanta::server {

// The client: an IPv4 address as it is, an IPv6 address by its /64
// ("2001:db8:1:2::/64"). IPv4-mapped IPv6 counts as IPv4. Text that is not an
// address is returned unchanged.
std::string ClientKey(std::string_view address);

// The client's network: IPv4 /24 ("192.0.2.0/24"), IPv6 /64.
std::string NetworkKey(std::string_view address);

}  // namespace morvanta::server
