/*
 * Table tests for the URL helpers. They cover what SplitHttpsUrl accepts and rejects, and its host
 * and target length limits. They also cover the Host header built from a split URL, the mapping
 * from WebSocket URLs to HTTP base URLs including the server override variable, percent-encoding,
 * and choosing a proxy from proxy and no-proxy settings. Each row gives an input and either the
 * expected parts or a rejection.
 */
#include <gtest/gtest.h>

#include "net/url.h"

namespace morvanta {
namespace {

// In rows with ok false, the other fields are left empty and are not checked.
struct SplitCase {
  const char* url;
  bool ok;
  const char* host;
  uint16_t port;
  const char* target;
};

TEST(SplitHttpsUrl, AcceptsAndRejects) {
  // Accepted: the scheme in any case, a default port of 443, "/" for a missing path or before a
  // bare query, a dropped fragment, and IPv6 brackets stripped from the host. Rejected: other
  // schemes, an empty host, port 0, ports above 65535, non-digit or empty ports, user info, an
  // unclosed bracket, and spaces or CR/LF in the host or target.
  const SplitCase cases[] = {
      {"https://signal.example.net", true, "signal.example.net", 443, "/"},
      {"https://signal.example.net/register", true, "signal.example.net", 443, "/register"},
      {"HTTPS://Example.NET:8443/a/b?x=1&y=2", true, "Example.NET", 8443, "/a/b?x=1&y=2"},
      {"https://host?id=1", true, "host", 443, "/?id=1"},
      {"https://host/p#fragment", true, "host", 443, "/p"},
      {"https://127.0.0.1:1/", true, "127.0.0.1", 1, "/"},
      {"https://[::1]:65535/ws", true, "::1", 65535, "/ws"},
      {"http://host/", false, "", 0, ""},
      {"wss://host/", false, "", 0, ""},
      {"https:/host", false, "", 0, ""},
      {"https://", false, "", 0, ""},
      {"https://:443/", false, "", 0, ""},
      {"https://host:0/", false, "", 0, ""},
      {"https://host:65536/", false, "", 0, ""},
      {"https://host:12a/", false, "", 0, ""},
      {"https://host:/", false, "", 0, ""},
      {"https://user:pw@host/", false, "", 0, ""},
      {"https://[::1/", false, "", 0, ""},
      {"https://ho st/", false, "", 0, ""},
      {"https://host/a b", false, "", 0, ""},
      {"https://host/a\r\nX-Injected: 1", false, "", 0, ""},
      {"https://host\r\nX: 1/", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    // Splits each case under the GET target limit.
    auto split = SplitHttpsUrl(c.url, kGetTargetMax);
    ASSERT_EQ(split.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(split->host, c.host) << c.url;
    EXPECT_EQ(split->port, c.port) << c.url;
    EXPECT_EQ(split->target, c.target) << c.url;
  }
}

TEST(SplitHttpsUrl, LengthLimits) {
  // A host of exactly kHostMax characters passes, and one character more is refused.
  std::string host(kHostMax, 'h');
  EXPECT_TRUE(SplitHttpsUrl("https://" + host + "/", kGetTargetMax));
  EXPECT_FALSE(SplitHttpsUrl("https://" + host + "h/", kGetTargetMax));

  // The target limits of a POST and a GET: 1023 and 2047 bytes.
  std::string postTarget = "/" + std::string(kPostTargetMax - 1, 'p');
  // postTarget is kPostTargetMax bytes long, a slash plus max − 1 letters. It passes the POST
  // limit, one byte more fails it, and that same longer target still passes the GET limit.
  EXPECT_TRUE(SplitHttpsUrl("https://h" + postTarget, kPostTargetMax));
  EXPECT_FALSE(SplitHttpsUrl("https://h" + postTarget + "p", kPostTargetMax));
  EXPECT_TRUE(SplitHttpsUrl("https://h" + postTarget + "p", kGetTargetMax));
  std::string getTarget = "/" + std::string(kGetTargetMax - 1, 'g');
  EXPECT_TRUE(SplitHttpsUrl("https://h" + getTarget, kGetTargetMax));
  EXPECT_FALSE(SplitHttpsUrl("https://h" + getTarget + "g", kGetTargetMax));
}

TEST(HostHeader, AddsPortAndBrackets) {
  // A port appears in the header only when the URL gave one, and an IPv6 host gets its brackets
  // back.
  EXPECT_EQ(HostHeader(*SplitHttpsUrl("https://a.example/", 100)), "a.example");
  EXPECT_EQ(HostHeader(*SplitHttpsUrl("https://a.example:8443/", 100)), "a.example:8443");
  EXPECT_EQ(HostHeader(*SplitHttpsUrl("https://[::1]:9/", 100)), "[::1]:9");
  EXPECT_EQ(HostHeader(*SplitHttpsUrl("https://[::1]/", 100)), "[::1]");
}

TEST(HttpBaseUrl, TurnsWebSocketSchemesIntoHttp) {
  EXPECT_EQ(HttpBaseUrlOf("wss://signal.morvanta.net"), "https://signal.morvanta.net");
  EXPECT_EQ(HttpBaseUrlOf("ws://signal.morvanta.net"), "http://signal.morvanta.net");
  EXPECT_EQ(HttpBaseUrlOf("wss://127.0.0.1:8443"), "https://127.0.0.1:8443");
  EXPECT_EQ(HttpBaseUrlOf("https://already.example"), "https://already.example");
  EXPECT_EQ(HttpBaseUrlOf("WSS://upper.example"), "WSS://upper.example");
  EXPECT_EQ(HttpBaseUrlOf(""), "");
}

TEST(HttpBaseUrl, FollowsTheServerOverride) {
  // With the variable set, its wss URL is mapped to https. It is unset before the second check,
  // which expects the built-in default.
  setenv("MORVANTA_SERVER", "wss://127.0.0.1:4443", 1);
  EXPECT_EQ(HttpBaseUrl(), "https://127.0.0.1:4443");
  unsetenv("MORVANTA_SERVER");
  EXPECT_EQ(HttpBaseUrl(), "https://signal.morvanta.net");
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  // Letters, digits and ~ . _ - stay. Every other byte, including each byte of a UTF-8 sequence,
  // becomes % plus two uppercase hex digits.
  EXPECT_EQ(PercentEncode("123456789"), "123456789");
  EXPECT_EQ(PercentEncode("1&role=viewer"), "1%26role%3Dviewer");
  EXPECT_EQ(PercentEncode("a b/\xC3\xA9~._-"), "a%20b%2F%C3%A9~._-");
}

TEST(ProxyFromSettings, ChoosesProxyUnlessExcluded) {
  struct Case {
    const char* proxy;
    const char* noProxy;
    const char* host;
    bool used;
    const char* proxyHost;
    uint16_t proxyPort;
  };
  const Case cases[] = {
      {"", "", "signal.example", false, "", 0},
      {"http://proxy.lan:3128", "", "signal.example", true, "proxy.lan", 3128},
      {"http://proxy.lan:3128/", "", "signal.example", true, "proxy.lan", 3128},
      {"proxy.lan:8080", "", "signal.example", true, "proxy.lan", 8080},
      {"http://proxy.lan", "", "signal.example", true, "proxy.lan", 1080},
      {"socks5://proxy.lan:1080", "", "signal.example", false, "", 0},
      {"http://user:pw@proxy.lan:3128", "", "signal.example", false, "", 0},
      {"http://proxy.lan:3128", "*", "signal.example", false, "", 0},
      {"http://proxy.lan:3128", "other.org, example", "signal.example", false, "", 0},
      {"http://proxy.lan:3128", ".example", "signal.example", false, "", 0},
      {"http://proxy.lan:3128", "signal.example", "SIGNAL.example", false, "", 0},
      {"http://proxy.lan:3128", "nal.example", "signal.example", true, "proxy.lan", 3128},
      {"http://proxy.lan:3128", "", "localhost", false, "", 0},
      {"http://proxy.lan:3128", "", "127.0.0.1", false, "", 0},
      {"http://proxy.lan:3128", "", "::1", false, "", 0},
  };
  for (const auto& c : cases) {
    auto p = ProxyFromSettings(c.proxy, c.noProxy, c.host);
    ASSERT_EQ(p.has_value(), c.used) << c.proxy << " / " << c.noProxy << " / " << c.host;
    if (!c.used) continue;
    EXPECT_EQ(p->host, c.proxyHost);
    EXPECT_EQ(p->port, c.proxyPort);
  }
}

}  // namespace
}  // namespace morvanta
