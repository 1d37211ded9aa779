#pragma once
// The PROXY protocol (version 1) line a load balancer in TCP mode puts before
// every connection it forwards: "PROXY TCP4 <src> <dst> <sport> <dport>\r\n"
// (TCP6 alike), or "PROXY UNKNOWN ...\r\n" for its own health checks. The
// server reads the client's address from it. Pure functions; the socket work
// stays in the network layer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace morvanta::server {

// The longest PROXY protocol v1 line, CRLF included.
inline constexpr size_t kProxyHeaderMax = 107;

// What the first bytes of a connection (at most kProxyHeaderMax of them, as
// far as they have arrived) say about its PROXY line.
enum class ProxyScan {
  Wait,   // a beginning of "PROXY " without its CRLF yet: wait for more
  Close,  // not a PROXY line, or too long without a CRLF
  Line,   // a CRLF at `lineEnd`: the line is seen.substr(0, lineEnd)
};
ProxyScan ScanProxyHeader(std::string_view seen, size_t& lineEnd);

// "PROXY TCP4 src dst sport dport" (or TCP6): the source address as text;
// "PROXY UNKNOWN ...": empty (the load balancer's own checks); std::nullopt
// when malformed (wrong word count, an address that is not of the named
// family). Only the source address is checked.
std::optional<std::string> ParseProxyLine(std::string_view line);

// An address as the server logs and counts it: IPv4-mapped IPv6 addresses in
// their IPv4 form.
std::string AddressText(const boost::asio::ip::address& a);

}  // namespace morvanta::server
