/*
 * Turns the signalling server's ICE list into rtc::IceServer entries and wraps them in the fixed
 * peer configuration. Each element's URLs are matched by hand, then AddUrl decides per URL whether
 * it is kept, skipped or makes the whole list malformed. ParseIceServers stops at the first
 * malformed piece and returns nothing, so a caller never receives a partial list.
 */
#include "peer/ice_config.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvanta {
namespace {

// Skip drops one URL and parsing goes on; Malformed rejects the whole list.
enum class UrlStatus { Skip, Ok, Malformed };

struct ParsedUrl {
  std::string_view scheme;
  std::string_view host;
  std::optional<std::string_view> port;
  std::optional<std::string_view> transport;
};

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Matches the whole URL against
//   (stuns?|turns?):([^:?]+)(?::(\d+))?(?:\?transport=(\w+))?
// by hand: linear time and no recursion, whatever the server sends.
std::optional<ParsedUrl> MatchUrl(std::string_view url) {
  ParsedUrl out;
  // The scheme runs to the first ':', so "turn:relayhost:3478" splits into "turn" and
  // "relayhost:3478".
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  out.scheme = url.substr(0, colon);
  if (out.scheme != "stun" && out.scheme != "stuns" && out.scheme != "turn" && out.scheme != "turns") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  // find_first_of gives npos when neither ':' nor '?' follows; min turns that into the end, so in
  // "stun:relayhost" the whole rest is the host.
  const size_t hostEnd = std::min(rest.find_first_of(":?"), rest.size());
  // An empty host, as in "turn::3478", does not match.
  if (hostEnd == 0) return std::nullopt;
  out.host = rest.substr(0, hostEnd);
  rest.remove_prefix(hostEnd);
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && IsDigit(rest[n])) ++n;
    // A ':' must be followed by at least one digit; any non-digit after them is left for the query
    // check.
    if (n == 0) return std::nullopt;
    out.port = rest.substr(0, n);
    rest.remove_prefix(n);
  }
  if (!rest.empty()) {
    constexpr std::string_view kQuery = "?transport=";
    // What remains after host and port must be exactly "?transport=" plus one or more word
    // characters, or the URL does not match.
    if (!rest.starts_with(kQuery)) return std::nullopt;
    rest.remove_prefix(kQuery.size());
    if (rest.empty()) return std::nullopt;
    for (char c : rest) {
      if (!IsWordChar(c)) return std::nullopt;
    }
    out.transport = rest;
  }
  return out;
}

// The port as a signed 32-bit number kept in 16 bits; nullopt beyond 32 bits.
std::optional<uint16_t> PortOf(std::string_view digits) {
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The cast keeps the low 16 bits: "3478" stays 3478 and "70000" becomes 4464, while "3000000000"
  // is out of range for from_chars and gives nullopt.
  return static_cast<uint16_t>(value);
}

UrlStatus AddUrl(std::string_view url, const std::string& username, const std::string& credential,
                 std::vector<rtc::IceServer>& out) {
  const auto m = MatchUrl(url);
  if (!m) return UrlStatus::Skip;
  // 3478 is used when the URL names no port.
  uint16_t port = 3478;
  if (m->port) {
    const auto p = PortOf(*m->port);
    if (!p) return UrlStatus::Malformed;
    port = *p;
  }
  rtc::IceServer server;
  server.hostname = std::string(m->host);
  server.port = port;
  if (m->scheme == "stun") {
    // STUN entries carry no username or credential, and any transport word on them is ignored.
    server.type = rtc::IceServer::Type::Stun;
  } else if (m->scheme == "turn") {
    // TURN with transport=tcp is skipped; any other transport word, or none, becomes a UDP relay.
    if (m->transport && *m->transport == "tcp") return UrlStatus::Skip;
    server.type = rtc::IceServer::Type::Turn;
    server.username = username;
    server.password = credential;
    server.relayType = rtc::IceServer::RelayType::TurnUdp;
  } else {
    return UrlStatus::Skip;  // stuns, turns
  }
  out.push_back(std::move(server));
  return UrlStatus::Ok;
}

// A string member, "" when absent; nullopt when present with another type.
std::optional<std::string> OptionalString(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  // Absent gives an empty string, so an element with only STUN URLs needs neither field.
  if (it == obj.end()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::vector<rtc::IceServer>> ParseIceServers(const Json& list) {
  std::vector<rtc::IceServer> out;
  // A null list (absent field) is an empty server list, not an error.
  if (list.is_null()) return out;
  if (!list.is_array()) return std::nullopt;
  for (const auto& element : list) {
    if (!element.is_object()) return std::nullopt;
    std::vector<std::string_view> urls;
    const auto it = element.find("urls");
    // An element without "urls", or with null, adds no server, but its username and credential
    // types are still checked.
    if (it != element.end() && !it->is_null()) {
      if (it->is_string()) {
        // These views point into `list`, which outlives them because they are used only within
        // this element's loop.
        urls.push_back(it->get_ref<const std::string&>());
      } else if (it->is_array()) {
        for (const auto& u : *it) {
          if (!u.is_string()) return std::nullopt;
          urls.push_back(u.get_ref<const std::string&>());
        }
      } else {
        return std::nullopt;
      }
    }
    const auto username = OptionalString(element, "username");
    const auto credential = OptionalString(element, "credential");
    if (!username || !credential) return std::nullopt;
    for (const auto url : urls) {
      // Servers added from earlier URLs are discarded as well: one port beyond 32 bits rejects
      // everything.
      if (AddUrl(url, *username, *credential, out) == UrlStatus::Malformed) return std::nullopt;
    }
  }
  return out;
}

std::optional<rtc::Configuration> MakeRtcConfiguration(const Json& list, bool relayOnly) {
  auto servers = ParseIceServers(list);
  if (!servers) return std::nullopt;
  rtc::Configuration config;
  config.iceServers = std::move(*servers);
  config.iceTransportPolicy = relayOnly ? rtc::TransportPolicy::Relay : rtc::TransportPolicy::All;
  // With auto negotiation off, the local description is made only when
  // NegotiatedConnection::CreateLocalDescription asks for it.
  config.disableAutoNegotiation = true;
  // Local ports are taken from 1024 to 65535.
  config.portRangeBegin = 1024;
  config.portRangeEnd = 65535;
  return config;
}

}  // namespace morvanta
