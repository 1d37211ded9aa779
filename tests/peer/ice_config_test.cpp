// GCC 12 warns about std::function inside <regex> when built with the
// sanitizers (a known false positive); the test uses std::regex as its oracle.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "peer/ice_config.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace morvanta {
namespace {

using rtc::IceServer;

// Parses JSON text; every test input here is well-formed JSON.
Json J(const char* text) { return Json::parse(text); }

// Renders a server as comparable text: type, host and port, and for TURN the credentials and
// whether the relay is UDP.
std::string Describe(const IceServer& s) {
  std::string out = s.type == IceServer::Type::Stun ? "stun " : "turn ";
  out += s.hostname + ":" + std::to_string(s.port);
  if (s.type == IceServer::Type::Turn) {
    out += " user=" + s.username + " pass=" + s.password;
    out += s.relayType == IceServer::RelayType::TurnUdp ? " udp" : " other";
  }
  return out;
}

// Returns a single "malformed" entry when the whole list is rejected, otherwise one line per
// accepted server, in order.
std::vector<std::string> Parse(const Json& j) {
  auto servers = ParseIceServers(j);
  if (!servers) return {"malformed"};
  std::vector<std::string> out;
  for (const auto& s : *servers) out.push_back(Describe(s));
  return out;
}

TEST(IceConfig, UrlTable) {
  struct Case {
    const char* json;
    std::vector<std::string> want;
  };
  // Missing ports default to 3478. TURN over TCP, stuns and turns are dropped, as are bracketed
  // IPv6 hosts and any query other than exactly ?transport= followed by a word. Ports are kept to
  // 16 bits, so 70000 becomes 4464 (70000 - 65536) and 65536 becomes 0. Values above 2147483647
  // reject the whole list, even on a URL that would otherwise be dropped.
  const Case cases[] = {
      {R"([{"urls":"stun:stun.example.org"}])", {"stun stun.example.org:3478"}},
      {R"([{"urls":["turn:t.example.org:3478?transport=udp","turn:t.example.org:3478?transport=tcp",
                    "turns:t.example.org:5349"],"username":"u","credential":"p"}])",
       {"turn t.example.org:3478 user=u pass=p udp"}},
      {R"([{"urls":"turn:t.example.org"}])", {"turn t.example.org:3478 user= pass= udp"}},
      // Any transport word but exactly "tcp" is TURN over UDP.
      {R"([{"urls":["turn:h?transport=sctp","turn:h?transport=TCP"],"username":"u","credential":"p"}])",
       {"turn h:3478 user=u pass=p udp", "turn h:3478 user=u pass=p udp"}},
      {R"([{"urls":"stun:h:19302?transport=tcp"}])", {"stun h:19302"}},
      {R"([{"urls":["turn:[::1]:3478","stun:[2001:db8::1]"]}])", {}},
      {R"([{"urls":["turn:h:3478?transport=udp&x=1","turn:h:3478?transport=udp?","turn:h:3478?transport="]}])", {}},
      {R"([{"urls":["stun:h:70000","stun:h:65536","stun:h:0","stun:h:00080","stun:h:2147483647"]}])",
       {"stun h:4464", "stun h:0", "stun h:0", "stun h:80", "stun h:65535"}},
      {R"([{"urls":["stuns:h","turns:h:443?transport=tcp"]}])", {}},
      {R"([{"urls":["STUN:h","stun:","stun::3478","stun:h:","stun:h:-1","stun:h:+1","turn:h:34 78","http://h",
                    "stun:h:1:2","stun:h?","stun:h?transport=a-b","stun:h?Transport=udp"," stun:h"]}])",
       {}},
      // Host text may hold anything but ':' and '?'.
      {R"([{"urls":"stun:h/x@y"}])", {"stun h/x@y:3478"}},
      // Order: elements, then URLs within an element.
      {R"([{"urls":["stun:a:1","turn:b:2"],"username":"x","credential":"y"},{"urls":"stun:c:3"}])",
       {"stun a:1", "turn b:2 user=x pass=y udp", "stun c:3"}},
      {R"([{"username":"u","credential":"p"},{"urls":null},{"urls":[]}])", {}},
      {R"([])", {}},
      {R"(null)", {}},
      // Malformed lists: the whole message goes.
      {R"([{"urls":"stun:a"}, 5])", {"malformed"}},
      {R"([{"urls":5}])", {"malformed"}},
      {R"([{"urls":{"a":"stun:a"}}])", {"malformed"}},
      {R"([{"urls":["stun:a", 7]}])", {"malformed"}},
      {R"([{"urls":"stun:a","username":1}])", {"malformed"}},
      {R"([{"urls":"stun:a","credential":null}])", {"malformed"}},
      {R"([{"urls":"stun:h:2147483648"}])", {"malformed"}},
      {R"([{"urls":"turn:h:99999999999?transport=tcp"}])", {"malformed"}},
      {R"({"urls":"stun:a"})", {"malformed"}},
      {R"("stun:a")", {"malformed"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(J(c.json)), c.want) << c.json;
  }
}

// The URL grammar, written as the regular expression it is defined by. The
// parser must accept exactly the same strings.
std::vector<std::string> Oracle(const std::string& url) {
  // stuns and turns match here but give no server below. The port is optional digits and the
  // transport a single word.
  static const std::regex re("^(stuns?|turns?):([^:?]+)(?::(\\d+))?(?:\\?transport=(\\w+))?$");
  std::smatch m;
  if (!std::regex_match(url, m, re)) return {};
  const std::string digits = m[3].str();
  // Counts significant digits past leading zeros. More than 10 rejects the list, as with
  // 99999999999, and the cap also keeps stoll within range.
  const size_t first = std::min(digits.find_first_not_of('0'), digits.size());
  if (digits.size() - first > 10) return {"malformed"};
  const long long port = m[3].matched ? std::stoll(digits) : 3478;
  // Ports over INT32_MAX reject the list; the rest are truncated to 16 bits, so 2147483647 gives
  // 65535.
  if (port > INT32_MAX) return {"malformed"};
  const std::string where = m[2].str() + ":" + std::to_string(static_cast<uint16_t>(port));
  if (m[1] == "stun") return {"stun " + where};
  // An unmatched transport compares as empty, so only an explicit tcp drops a TURN URL. The
  // credentials are the ones the property test supplies.
  if (m[1] == "turn" && m[4] != "tcp") return {"turn " + where + " user=u pass=p udp"};
  return {};
}

TEST(IceConfig, AcceptsExactlyWhatTheUrlGrammarAccepts) {
  // Fragments include separators, brackets, spaces and a newline, so random joins produce both
  // valid and invalid URLs.
  const std::vector<std::string> parts = {"stun", "stuns", "turn", "turns", "tun", ":", "?", "h", "10.0.0.1",
                                          "[", "]", "3478", "0", "-", "?transport=", "udp", "tcp", "_", "x y",
                                          "=", "&", "\n"};
  // A fixed seed makes the 20000 generated URLs the same on every run.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::string url;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) url += parts[rng() % parts.size()];
    Json list = Json::array({Json{{"urls", url}, {"username", "u"}, {"credential", "p"}}});
    ASSERT_EQ(Parse(list), Oracle(url)) << "url: " << url;
  }
}

TEST(IceConfig, LongUrlsAreHandledWithoutTrouble) {
  // The server is outside our control: a huge host must neither crash nor stall.
  const std::string host(1 << 20, 'a');
  // The second URL ends in ':' with no port, so it is dropped, and only the 1 MiB host survives,
  // at full length.
  Json list = Json::array({Json{{"urls", Json::array({"stun:" + host, "stun:" + host + ":"})}}});
  auto servers = ParseIceServers(list);
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].hostname.size(), host.size());
}

TEST(IceConfig, ConfigurationFollowsTheRelayFlag) {
  const Json list = J(R"([{"urls":["stun:s:1","turn:t:2"],"username":"u","credential":"p"}])");
  for (bool relay : {false, true}) {
    // The relay flag switches only the transport policy. Both servers, the 1024 to 65535 port
    // range, disabled auto negotiation and non-loopback use are the same either way.
    auto c = MakeRtcConfiguration(list, relay);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->iceServers.size(), 2u);
    EXPECT_EQ(c->iceTransportPolicy, relay ? rtc::TransportPolicy::Relay : rtc::TransportPolicy::All);
    EXPECT_TRUE(c->disableAutoNegotiation);
    EXPECT_EQ(c->portRangeBegin, 1024);
    EXPECT_EQ(c->portRangeEnd, 65535);
    EXPECT_FALSE(c->loopbackOnly);
  }
  // A null list gives a configuration with no servers; a malformed list gives no configuration at
  // all.
  auto empty = MakeRtcConfiguration(Json(), false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->iceServers.empty());
  EXPECT_FALSE(MakeRtcConfiguration(J(R"([1])"), true));
}

}  // namespace
}  // namespace morvanta
