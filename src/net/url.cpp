/*
 * Parses and checks https URLs into host, port and request target, builds the Host header, turns
 * the signalling base URL into its HTTP form, percent-encodes query values and picks an HTTPS
 * proxy from environment variables. SplitAuthority serves both URL splitting and proxy parsing,
 * with 443 or 1080 as the default port. Each parser answers std::nullopt or false rather than a
 * partial result.
 */
#include "net/url.h"

#include <cstdlib>

#include "core/product.h"

namespace morvanta {

namespace {

// Lowers ASCII letters only, without the C locale, so scheme and host comparisons give the same
// answer everywhere.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool IsIpv6Char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.';
}

// Printable ASCII without blanks: nothing that could end the request line.
bool IsTargetChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  // At most five digits keeps v within uint32_t until the range check. "0" and "65536" are both
  // refused, so a port is 1..65535.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// "host[:port]" or "[v6][:port]"; fills host, port and ipv6Literal.
bool SplitAuthority(std::string_view authority, uint16_t defaultPort, HttpsUrl& out) {
  // An '@' anywhere in the authority (user info such as "user@host") fails the split.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8443", host becomes "::1" and rest ":8443"; the brackets stay out of host and
    // HostHeader adds them back.
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    for (char c : host) {
      if (!IsIpv6Char(c)) return false;
    }
    out.ipv6Literal = true;
  } else {
    // Without brackets the first ':' splits host from port, so an unbracketed IPv6 address fails:
    // "fe80::1" leaves ":1" as the port text.
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    for (char c : host) {
      if (!IsHostNameChar(c)) return false;
    }
  }
  if (host.empty() || host.size() > kHostMax) return false;
  out.port = defaultPort;
  if (!rest.empty()) {
    // Text after ']' must start with ':', so "[::1]x" is refused.
    if (rest.front() != ':') return false;
    auto port = ParsePort(rest.substr(1));
    if (!port) return false;
    out.port = *port;
  }
  out.host = std::string(host);
  return true;
}

}  // namespace

std::optional<HttpsUrl> SplitHttpsUrl(std::string_view url, size_t maxTarget) {
  constexpr std::string_view kScheme = "https://";
  if (!StartsWithNoCase(url, kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view target =
      authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  // The fragment never goes to the server.
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);

  HttpsUrl out;
  if (!SplitAuthority(authority, 443, out)) return std::nullopt;
  // This check runs after the fragment is cut, so bytes after '#' are neither checked nor sent.
  for (char c : target) {
    if (!IsTargetChar(c)) return std::nullopt;
  }
  if (target.empty()) {
    out.target.assign(1, '/');
  } else if (target.front() == '?') {
    out.target.reserve(target.size() + 1);
    out.target.append("/").append(target);
  } else {
    out.target = std::string(target);
  }
  // The limit applies to the final target, including a '/' added in front of a bare query.
  if (out.target.size() > maxTarget) return std::nullopt;
  return out;
}

std::string HostHeader(const HttpsUrl& url) {
  std::string host;
  if (url.ipv6Literal) {
    host.append("[").append(url.host).append("]");
  } else {
    host = url.host;
  }
  // Port 443 stays implicit; port 8443 on ::1 gives "[::1]:8443".
  if (url.port != 443) {
    host.push_back(':');
    host.append(std::to_string(url.port));
  }
  return host;
}

std::string HttpBaseUrlOf(std::string_view base) {
  if (base.substr(0, 2) == "ws") {
    std::string out = "http";
    out.append(base.substr(2));
    return out;
  }
  return std::string(base);
}

std::string HttpBaseUrl() { return HttpBaseUrlOf(SignallingBaseUrl()); }

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Unreserved characters pass through unchanged; "a/b c" becomes "a%2Fb%20c".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::optional<ProxyAddress> ProxyFromSettings(std::string_view proxyVar, std::string_view noProxyVar,
                                              std::string_view host) {
  if (proxyVar.empty()) return std::nullopt;
  // A remote proxy cannot reach this machine's loopback.
  if (EqualsNoCase(host, "localhost") || host == "127.0.0.1" || host == "::1") return std::nullopt;
  // no_proxy: comma-separated names; "*" matches all, "example.com" and
  // ".example.com" match the name and every name below it.
  size_t pos = 0;
  // The <= lets an empty no_proxy run once with an empty entry. The loop ends through the npos
  // break after the last entry.
  while (pos <= noProxyVar.size()) {
    size_t comma = noProxyVar.find(',', pos);
    std::string_view entry = noProxyVar.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry == "*") return std::nullopt;
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (!entry.empty()) {
      if (EqualsNoCase(host, entry)) return std::nullopt;
      // A suffix match needs a dot boundary: "example.com" matches "a.example.com" but not
      // "badexample.com".
      if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
          EqualsNoCase(host.substr(host.size() - entry.size()), entry)) {
        return std::nullopt;
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  std::string_view rest = proxyVar;
  if (StartsWithNoCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    return std::nullopt;  // only plain HTTP proxies speak CONNECT here
  }
  rest = rest.substr(0, rest.find('/'));
  HttpsUrl parsed;
  if (!SplitAuthority(rest, 1080, parsed)) return std::nullopt;
  return ProxyAddress{parsed.host, parsed.port};
}

std::optional<ProxyAddress> HttpsProxyFor(std::string_view host) {
  auto env = [](const char* lower, const char* upper) -> std::string_view {
    const char* v = std::getenv(lower);
    // An empty lowercase variable counts as unset and falls back to the uppercase one.
    if (!v || !*v) v = std::getenv(upper);
    return v ? std::string_view(v) : std::string_view{};
  };
  return ProxyFromSettings(env("https_proxy", "HTTPS_PROXY"), env("no_proxy", "NO_PROXY"), host);
}

}  // namespace morvanta
