#pragma once
// Splitting of the https:// URLs that the server link talks to, and the
// HTTPS form of the signalling base URL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvanta {

struct HttpsUrl {
  std::string host;    // name or IP literal, without brackets
  uint16_t port = 443;
  std::string target;  // path and query as sent in the request line; "/" when empty
  bool ipv6Literal = false;
};

// Target length limits of the two request kinds and of the signalling socket.
inline constexpr size_t kPostTargetMax = 1023;
inline constexpr size_t kGetTargetMax = 2047;
inline constexpr size_t kSocketTargetMax = 4094;
inline constexpr size_t kHostMax = 255;

// Splits "https://host[:port][/path][?query][#fragment]" (scheme case-insensitive).
// std::nullopt for any other scheme, user info, an empty or overlong host, a
// bad port, a target over `maxTarget` bytes, or characters that would change
// the request line or the Host header (controls, blanks, non-ASCII).
std::optional<HttpsUrl> SplitHttpsUrl(std::string_view url, size_t maxTarget);

// The Host header value: host, bracketed when IPv6, with ":port" unless 443.
std::string HostHeader(const HttpsUrl& url);

// `base` with a leading "ws" replaced by "http"; any other text unchanged.
std::string HttpBaseUrlOf(std::string_view base);
// HttpBaseUrlOf(SignallingBaseUrl()): the server of registration and signalling.
std::string HttpBaseUrl();

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (a query value).
std::string PercentEncode(std::string_view text);

// The http:// proxy for https requests from https_proxy / HTTPS_PROXY, unless
// no_proxy / NO_PROXY names `host`. Returns host and port of the proxy.
struct ProxyAddress {
  std::string host;
  uint16_t port = 0;
};
std::optional<ProxyAddress> HttpsProxyFor(std::string_view host);
// The pure rules of HttpsProxyFor, for the given variable values.
std::optional<ProxyAddress> ProxyFromSettings(std::string_view proxyVar, std::string_view noProxyVar,
                                              std::string_view host);

}  // namespace morvanta
