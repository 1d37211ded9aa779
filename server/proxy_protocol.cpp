#include "server/proxy_protocol.h"

#include <algorithm>
#include <vector>

namespace morvanta::server {

ProxyScan ScanProxyHeader(std::string_view seen, size_t& lineEnd) {
  const size_t end = seen.find("\r\n");
  if (end == std::string_view::npos) {
    // A partial line waits for more (the caller's deadline bounds the wait).
    constexpr std::string_view kStart = "PROXY ";
    const size_t k = std::min(kStart.size(), seen.size());
    if (seen.size() >= kProxyHeaderMax || seen.substr(0, k) != kStart.substr(0, k)) return ProxyScan::Close;
    return ProxyScan::Wait;
  }
  lineEnd = end;
  return ProxyScan::Line;
}

std::optional<std::string> ParseProxyLine(std::string_view line) {
  std::vector<std::string_view> parts;
  while (!line.empty()) {
    const size_t sp = line.find(' ');
    parts.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  if (parts.size() < 2 || parts[0] != "PROXY") return std::nullopt;
  if (parts[1] == "UNKNOWN") return std::string();
  if ((parts[1] != "TCP4" && parts[1] != "TCP6") || parts.size() != 6) return std::nullopt;
  // A zone ("fe80::1%eth0") is no part of the line's address form; the
  // address library would turn an unknown one into a number that reads back
  // as another client.
  if (parts[2].find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(parts[2]), ec);
  if (ec || a.is_v4() != (parts[1] == "TCP4")) return std::nullopt;
  return AddressText(a);
}

std::string AddressText(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4().to_string();
  return a.to_string();
}

}  // namespace morvanta::server
