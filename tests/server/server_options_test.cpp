/*
 * Tests the server's command-line parsing and the helpers it relies on. ParseServerOptions fills a
 * ServerOptions and returns Run, Help or Error, writing a message into the error string on Error.
 * IceUrlScheme and IsIceUrl judge STUN and TURN URLs, and ParseRedisUrl splits a redis URL into
 * host, port, password and database. ServerHelpText must mention every option. Most parses go
 * through WithTls, because a parse without a certificate and key is refused, so each case can
 * supply only the flags it is about.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "server/server_options.h"
#include "server/redis_store.h"

using namespace morvanta::server;

namespace {

// Appends the certificate and key flags after the caller's arguments. The Defaults test shows that
// these file names need not exist for the parse to return Run.
std::vector<std::string> WithTls(std::vector<std::string> args) {
  args.insert(args.end(), {"--cert", "c.pem", "--key", "k.pem"});
  return args;
}

// With only the required TLS flags, each value checked here is its default: every IPv4 address on
// port 8443, a TURN credential lifetime of 86400 seconds, and empty STUN, TURN and secret
// settings.
TEST(ServerOptions, Defaults) {
  ServerOptions o;
  std::string error;
  ASSERT_EQ(ParseServerOptions(WithTls({}), o, error), ParseResult::Run) << error;
  EXPECT_EQ(o.listenAddress, "0.0.0.0");
  EXPECT_EQ(o.listenPort, 8443);
  EXPECT_EQ(o.dbFile, "morvanta.db");
  EXPECT_EQ(o.turnTtlSeconds, 86400);
  EXPECT_EQ(o.helloTimeoutSeconds, 10);
  EXPECT_TRUE(o.stunUrls.empty() && o.turnUrls.empty() && o.turnSecret.empty());
}

TEST(ServerOptions, AllOptionsTakeTheirValues) {
  ServerOptions o;
  std::string error;
  // Both the "--opt value" and "--opt=value" forms appear. The two --stun flags accumulate in
  // order. A bracketed IPv6 listen address is stored without its brackets, and port 0 is accepted.
  ASSERT_EQ(ParseServerOptions(WithTls({"--listen", "[::1]:0", "--db", "/tmp/x.db", "--stun", "stun:s.example",
                                        "--stun=stun:s2.example:19302", "--turn", "turn:t.example:3478?transport=udp",
                                        "--turn-secret", "abc", "--turn-ttl", "600", "--files-stun", "stun:f",
                                        "--threads", "4", "--hello-timeout", "2", "--handshake-limit", "5",
                                        "--register-limit", "7", "--flood-limit", "9", "--wrong-password-limit",
                                        "4", "--wrong-password-block", "30"}),
                               o, error),
            ParseResult::Run)
      << error;
  EXPECT_EQ(o.listenAddress, "::1");
  EXPECT_EQ(o.listenPort, 0);
  EXPECT_EQ(o.stunUrls, (std::vector<std::string>{"stun:s.example", "stun:s2.example:19302"}));
  EXPECT_EQ(o.turnUrls.size(), 1u);
  EXPECT_EQ(o.turnSecret, "abc");
  EXPECT_EQ(o.turnTtlSeconds, 600);
  EXPECT_EQ(o.filesStunUrls.size(), 1u);
  EXPECT_EQ(o.threads, 4);
  EXPECT_EQ(o.helloTimeoutSeconds, 2);
  EXPECT_EQ(o.handshakeLimit, 5);
  EXPECT_EQ(o.registerLimit, 7);
  EXPECT_EQ(o.floodLimit, 9);
  EXPECT_EQ(o.wrongPasswordLimit, 4);
  EXPECT_EQ(o.wrongPasswordBlockSeconds, 30);
}

TEST(ServerOptions, MetricsAndConnectionLimits) {
  ServerOptions o;
  std::string error;
  ASSERT_EQ(ParseServerOptions(WithTls({}), o, error), ParseResult::Run) << error;
  // Metrics default to loopback port 9464, and metricsListenGiven stays false until
  // --metrics-listen is passed.
  EXPECT_EQ(o.metricsAddress, "127.0.0.1") << "metrics stay on loopback unless told otherwise";
  EXPECT_EQ(o.metricsPort, 9464);
  EXPECT_FALSE(o.metricsListenGiven);
  ASSERT_EQ(ParseServerOptions(WithTls({"--metrics-listen", "[::1]:0", "--max-pending", "10",
                                        "--max-pending-per-network", "3", "--handshake-timeout", "2",
                                        "--pairing-timeout", "7", "--network-wrong-password-limit", "4"}),
                               o, error),
            ParseResult::Run)
      << error;
  EXPECT_EQ(o.metricsAddress, "::1");
  EXPECT_EQ(o.metricsPort, 0);
  EXPECT_TRUE(o.metricsListenGiven);
  EXPECT_EQ(o.maxPending, 10);
  EXPECT_EQ(o.maxPendingPerNetwork, 3);
  EXPECT_EQ(o.handshakeTimeoutSeconds, 2);
  EXPECT_EQ(o.pairingTimeoutSeconds, 7);
  EXPECT_EQ(o.networkWrongPasswordLimit, 4);
  // "off" turns metrics off by leaving the address empty. A bare port such as "9464" has no host
  // and is an Error.
  ASSERT_EQ(ParseServerOptions(WithTls({"--metrics-listen", "off"}), o, error), ParseResult::Run);
  EXPECT_TRUE(o.metricsAddress.empty());
  EXPECT_EQ(ParseServerOptions(WithTls({"--metrics-listen", "9464"}), o, error), ParseResult::Error);
}

TEST(ServerOptions, Refusals) {
  // Each entry must fail with a message. The cases are an unknown flag, a missing value, a listen
  // value with no host or with port 70000 (above 65535), an unbracketed IPv6 address, a scheme on
  // the wrong flag, TURN without a secret, TURN with an IPv6 literal, an extra query key, a
  // non-numeric or negative TTL, zero threads, an empty secret, both secret sources at once, and
  // an unreadable secret file.
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"},
      {"--listen"},
      {"--listen", "8443"},
      {"--listen", "1.2.3.4:70000"},
      {"--listen", "::1:80"},
      {"--stun", "turn:t.example"},
      {"--turn", "stun:s.example", "--turn-secret", "x"},
      {"--turn", "turn:t.example"},  // no secret
      {"--turn", "turn:[::1]:3478", "--turn-secret", "x"},
      {"--stun", "stun:host:3478?transport=udp&x=1"},
      {"--turn-ttl", "abc"},
      {"--turn-ttl", "-5"},
      {"--threads", "0"},
      {"--turn-secret", ""},
      {"--turn-secret", "a", "--turn-secret-file", "/nonexistent"},
      {"--turn-secret-file", "/nonexistent/secret"},
  };
  for (const auto& args : bad) {
    ServerOptions o;
    std::string error;
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    // The TLS flags are appended, so the error can only come from the listed arguments.
    EXPECT_EQ(ParseServerOptions(WithTls(args), o, error), ParseResult::Error) << joined;
    EXPECT_FALSE(error.empty()) << joined;
  }
  ServerOptions o;
  std::string error;
  // --help returns Help even with no certificate or key and alongside other flags.
  EXPECT_EQ(ParseServerOptions({}, o, error), ParseResult::Error) << "certificate and key are required";
  EXPECT_EQ(ParseServerOptions({"--db", "x", "--help"}, o, error), ParseResult::Help);
}

TEST(ServerOptions, TurnSecretFromFile) {
  namespace fs = std::filesystem;
  // The process id in the name keeps parallel test runs from sharing the file.
  auto path = fs::temp_directory_path() / ("turn_secret_" + std::to_string(::getpid()));
  {
    // The temporary stream is destroyed at the end of the block, which flushes and closes the file
    // before it is parsed.
    std::ofstream(path) << "from-a-file\n";
  }
  ServerOptions o;
  std::string error;
  // A file other users can read or write is refused, as ssh refuses such keys.
  for (auto perms : {fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
                     fs::perms::owner_read | fs::perms::group_read, fs::perms::owner_read | fs::perms::group_write}) {
    fs::permissions(path, perms);
    EXPECT_EQ(ParseServerOptions(WithTls({"--turn", "turn:t", "--turn-secret-file", path.string()}), o, error),
              ParseResult::Error);
    EXPECT_NE(error.find("chmod 600 " + path.string()), std::string::npos) << error;
  }
  // Mode 600 is accepted. The trailing newline is dropped, so the file content "from-a-file\n"
  // yields the secret "from-a-file".
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ParseServerOptions(WithTls({"--turn", "turn:t", "--turn-secret-file", path.string()}), o, error),
            ParseResult::Run)
      << error;
  EXPECT_EQ(o.turnSecret, "from-a-file");
  {
    // Rewriting the existing file keeps mode 600, so the Error below comes from the two-line
    // content alone. No --turn is given, so the file is checked even when no TURN URL is set.
    std::ofstream(path) << "two\nlines\n";
  }
  EXPECT_EQ(ParseServerOptions(WithTls({"--turn-secret-file", path.string()}), o, error), ParseResult::Error);
  std::filesystem::remove(path);
}

// The scheme must be lowercase stun, stuns, turn or turns, followed by a non-empty host. An
// optional port made only of digits may follow; it is not range-checked, as "99999999999" passes.
// The only query allowed is transport=, and its value may contain letters, digits and '_' but not
// '-'.
TEST(ServerOptions, IceUrlGrammar) {
  struct Case {
    const char* url;
    const char* scheme;  // empty when the URL does not parse
  } cases[] = {
      {"stun:stun.example.org", "stun"},
      {"stun:1.2.3.4:3478", "stun"},
      {"turn:t.example:3478?transport=udp", "turn"},
      {"turn:t.example?transport=tcp", "turn"},
      {"turns:t.example:5349", "turns"},
      {"stuns:s.example", "stuns"},
      {"turn:[::1]:3478", ""},
      {"turn:t.example:3478?transport=udp&x", ""},
      {"turn:t.example:abc", ""},
      {"http://x", ""},
      {"stun:", ""},
      {"TURN:t.example", ""},
      {"stun:host:", ""},
      {"stun::3478", ""},
      {"stun:h:12a", ""},
      {"turn:h?transport=", ""},
      {"turn:h?x=udp", ""},
      {"turn:h?transport=u-dp", ""},
      {"turn:h:3478?transport=udp_2", "turn"},
      {"stun:h:99999999999", "stun"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IceUrlScheme(c.url), c.scheme) << c.url;
    // IsIceUrl must be true exactly when IceUrlScheme returns a non-empty scheme.
    EXPECT_EQ(IsIceUrl(c.url), *c.scheme != '\0') << c.url;
  }
}

// Each check is a substring search, so a short name such as "--turn" is also satisfied by
// "--turn-secret". The phrase "guesses per host" must appear as well.
TEST(ServerOptions, HelpNamesEveryOption) {
  std::string help = ServerHelpText();
  for (const char* name : {"--listen", "--cert", "--key", "--db", "--stun", "--turn", "--turn-secret",
                           "--turn-secret-file", "--turn-ttl", "--files-stun", "--files-turn", "--hello-timeout",
                           "--handshake-limit", "--register-limit", "--flood-limit", "--send-queue-limit",
                           "--wrong-password-limit", "--max-connections", "--help", "--metrics-listen",
                           "--network-wrong-password-limit", "--pairing-timeout", "--max-pending",
                           "--max-pending-per-network", "--handshake-timeout", "--redis", "--instance",
                           "--proxy-protocol", "guesses per host"}) {
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
}

}  // namespace

// The port defaults to 6379 and the database to 0. In "user:p@ss@host" the credentials end at the
// last '@' and the user name is dropped, giving the password "p@ss". Port 0, port 70000, a
// non-numeric database, an empty host and other schemes are refused.
TEST(ServerOptions, RedisAddresses) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    uint16_t port;
    const char* password;
    int db;
  } cases[] = {
      {"redis://127.0.0.1", true, "127.0.0.1", 6379, "", 0},
      {"redis://cache.example.org:6380/2", true, "cache.example.org", 6380, "", 2},
      {"redis://:s3cret@10.0.0.5:7000", true, "10.0.0.5", 7000, "s3cret", 0},
      {"redis://user:p@ss@host", true, "host", 6379, "p@ss", 0},
      {"redis://[::1]:6390", true, "::1", 6390, "", 0},
      {"redis://host:0", false, "", 0, "", 0},
      {"redis://host:70000", false, "", 0, "", 0},
      {"redis://host/x", false, "", 0, "", 0},
      {"redis://", false, "", 0, "", 0},
      {"http://host", false, "", 0, "", 0},
  };
  for (const auto& c : cases) {
    RedisAddress a;
    std::string error;
    EXPECT_EQ(ParseRedisUrl(c.url, a, error), c.ok) << c.url;
    if (!c.ok) {
      // Failure messages are checked not to contain the sample password.
      EXPECT_EQ(error.find("s3cret"), std::string::npos);
      continue;
    }
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
    EXPECT_EQ(a.password, c.password) << c.url;
    EXPECT_EQ(a.db, c.db) << c.url;
  }
}

TEST(ServerOptions, ScaleOutOptions) {
  ServerOptions o;
  std::string error;
  // A PostgreSQL URL is accepted for --db, and --proxy-protocol takes no value.
  ASSERT_EQ(ParseServerOptions({"--cert", "c", "--key", "k", "--db", "postgresql://m@127.0.0.1:5432/db", "--redis",
                                "redis://127.0.0.1:6379", "--instance", "s-1.a_b", "--proxy-protocol"},
                               o, error),
            ParseResult::Run)
      << error;
  EXPECT_EQ(o.redisUrl, "redis://127.0.0.1:6379");
  EXPECT_EQ(o.instance, "s-1.a_b");
  EXPECT_TRUE(o.proxyProtocol);
  // Refused: a redis address without its scheme, and instance names that are empty or contain a
  // space or '/'. The accepted "s-1.a_b" shows that letters, digits, '-', '.' and '_' are allowed.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--redis", "127.0.0.1:6379"},
                                       {"--instance", "a b"}, {"--instance", ""}, {"--instance", "x/y"}}) {
    // The certificate and key are appended after the bad pair, so the bad pair is the only reason
    // for the Error.
    bad.insert(bad.end(), {"--cert", "c", "--key", "k"});
    EXPECT_EQ(ParseServerOptions(bad, o, error), ParseResult::Error) << bad[0] << " " << bad[1];
  }
}
