// The PROXY protocol line at the start of a connection behind a load
// balancer: when to wait for more, when to give up, and which client address
// the line names.
#include "server/proxy_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace morvanta::server {
namespace {

TEST(ProxyProtocol, ScanWaitsOnlyForABeginningOfAProxyLine) {
  struct Case {
    std::string seen;
    ProxyScan scan;
    size_t lineEnd;  // Line only
  };
  const std::string longPartial = "PROXY TCP6 " + std::string(kProxyHeaderMax - 11, 'f');
  const Case cases[] = {
      {"", ProxyScan::Wait, 0},
      {"P", ProxyScan::Wait, 0},
      {"PROXY", ProxyScan::Wait, 0},
      {"PROXY TCP4 10.0.0.1", ProxyScan::Wait, 0},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r", ProxyScan::Wait, 0},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n", ProxyScan::Line, 30},
      {"PROXY UNKNOWN\r\n\x16\x03\x01", ProxyScan::Line, 13},
      {"\r\n", ProxyScan::Line, 0},  // the parser refuses it
      {"\x16\x03\x01\x02", ProxyScan::Close, 0},  // TLS without a PROXY line
      {"GET / HTTP/1.1", ProxyScan::Close, 0},
      {"proxy ", ProxyScan::Close, 0},
      {"PROXYTCP4", ProxyScan::Close, 0},
      {longPartial.substr(0, kProxyHeaderMax - 1), ProxyScan::Wait, 0},
      {longPartial, ProxyScan::Close, 0},  // the longest line without its CRLF
  };
  for (const auto& c : cases) {
    size_t end = 12345;
    EXPECT_EQ(ScanProxyHeader(c.seen, end), c.scan) << c.seen;
    if (c.scan == ProxyScan::Line) {
      EXPECT_EQ(end, c.lineEnd) << c.seen;
    }
  }
}

TEST(ProxyProtocol, LineNamesTheSourceAddressOfItsFamily) {
  struct Case {
    std::string line;
    std::optional<std::string> client;
  };
  const Case cases[] = {
      {"PROXY TCP4 203.0.113.7 10.0.0.2 51234 443", "203.0.113.7"},
      {"PROXY TCP6 2001:db8::1 2001:db8::2 51234 443", "2001:db8::1"},
      {"PROXY TCP6 ::ffff:203.0.113.7 ::1 1 2", "203.0.113.7"},  // IPv4-mapped: counted as IPv4
      {"PROXY UNKNOWN", ""},
      {"PROXY UNKNOWN anything at all", ""},
      {"PROXY TCP4 2001:db8::1 10.0.0.2 1 2", std::nullopt},  // family and address disagree
      {"PROXY TCP6 203.0.113.7 ::1 1 2", std::nullopt},
      {"PROXY TCP6 fe80::1%-3et0 ::1 1 2", std::nullopt},  // a zone, found by fuzzing: read back as another client
      {"PROXY TCP6 fe80::1%eth0 ::1 1 2", std::nullopt},
      {"PROXY TCP4 203.0.113.7 10.0.0.2 51234", std::nullopt},  // five words
      {"PROXY TCP4 203.0.113.7 10.0.0.2 1 2 3", std::nullopt},
      {"PROXY TCP4  203.0.113.7 10.0.0.2 1", std::nullopt},  // a double space is an empty word
      {"PROXY TCP4 203.0.113.256 10.0.0.2 1 2", std::nullopt},
      {"PROXY TCP4 host.example 10.0.0.2 1 2", std::nullopt},
      {"PROXY UDP4 203.0.113.7 10.0.0.2 1 2", std::nullopt},
      {"PROXY", std::nullopt},
      {"proxy TCP4 203.0.113.7 10.0.0.2 1 2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseProxyLine(c.line), c.client) << c.line;
}

}  // namespace
}  // namespace morvanta::server
