/*
 * Turns the server's command line into ServerOptions, with the checks it relies on: ICE URL
 * syntax, ADDR:PORT splitting, bounded integers and a private one-line secret file.
 * ParseServerOptions walks the arguments once and fills a local ServerOptions through its take,
 * takeInt and takeUrl helpers. After the loop it checks what can only be judged once every option
 * is seen: the source of the TURN secret, TURN URLs without a secret, and the required certificate
 * and key. The caller's options are written only when the result is Run. ServerHelpText describes
 * the same options for --help.
 */
#include "server/server_options.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace morvanta::server {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The \w class of the ICE URL grammar, ASCII only.
bool IsWordChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The grammar the clients use to read ICE server URLs:
//   ^(stuns?|turns?):([^:?]+)(?::(\d+))?(?:\?transport=(\w+))?$
// Returns the scheme, or empty when `url` does not match.
std::string_view MatchIceUrl(std::string_view url) {
  // The scheme ends at the first colon, so "stun" and the others must be followed directly by ':'.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view scheme = url.substr(0, colon);
  if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") return {};
  std::string_view rest = url.substr(colon + 1);
  // The host runs to the first ':' or '?', so it may hold any other character;
  // "turn:host:3478?transport=udp" gives the host "host".
  size_t hostEnd = rest.find_first_of(":?");
  // An empty host, as in "stun:" or "stun::3478", fails. When rest is empty hostEnd is npos, so
  // this test has to come before the npos return below.
  if (hostEnd == 0 || rest.empty()) return {};
  if (hostEnd == std::string_view::npos) return scheme;
  rest.remove_prefix(hostEnd);
  // digits starts at 1 to step over the colon, so digits == 1 means no digit followed, as in
  // "stun:host:" or "stun:host:x". The number of digits and the port's value are not bounded.
  if (rest.front() == ':') {
    size_t digits = 1;
    while (digits < rest.size() && IsDigit(rest[digits])) ++digits;
    if (digits == 1) return {};
    rest.remove_prefix(digits);
  }
  // Whatever remains must be exactly "?transport=" followed by at least one word character; a
  // second ':', a bare '?' or an empty transport fails.
  if (rest.empty()) return scheme;
  constexpr std::string_view kTransport = "?transport=";
  if (rest.substr(0, kTransport.size()) != kTransport || rest.size() == kTransport.size()) return {};
  for (char c : rest.substr(kTransport.size())) {
    if (!IsWordChar(c)) return {};
  }
  return scheme;
}

// std::from_chars accepts a leading '-' but no '+', spaces or base prefix, and the whole text must
// be consumed. A value beyond int64_t fails with an error code rather than wrapping. Both bounds
// are inclusive, and `out` is left unchanged on failure.
bool ParseInt(std::string_view text, int64_t min, int64_t max, int64_t& out) {
  if (text.empty()) return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < min || v > max) return false;
  out = v;
  return true;
}

// Any group or other permission bit refuses the file before it is read; mode 0640, for example,
// gives an error naming "0640" and the chmod to run.
bool ReadSecretFile(const std::string& path, std::string& secret, std::string& error) {
  // As ssh does for private keys: a secret other users can read is no secret.
  struct stat st {};
  // When stat itself fails the mode check is skipped, and the open below reports the file as
  // unreadable.
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = "--turn-secret-file " + path + " is accessible to other users (mode " + mode +
            "); make it private with: chmod 600 " + path;
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read --turn-secret-file " + path;
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  secret = ss.str();
  // One line; the trailing line break of an edited file is not part of the secret.
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  // After the trailing breaks are removed, a remaining '\r' or '\n' means more than one line, and
  // a file holding only line breaks is now empty; both are refused. On this failure `secret`
  // already holds the file's text.
  if (secret.empty() || secret.find_first_of("\r\n") != std::string::npos) {
    error = "--turn-secret-file must hold the secret on one line";
    return false;
  }
  return true;
}

}  // namespace

// Both wrappers rest on MatchIceUrl, so IceUrlScheme returns an empty string exactly when IsIceUrl
// is false.
bool IsIceUrl(std::string_view url) { return !MatchIceUrl(url).empty(); }

std::string IceUrlScheme(std::string_view url) { return std::string(MatchIceUrl(url)); }

// Splits at the last ':', so the port is whatever follows it and an IPv6 host has to be in
// brackets: "[::1]:443" gives "::1" and 443, while "::1:443" is refused. Port 0 is accepted.
// `address` and `port` are written only on success.
bool ParseListenAddress(std::string_view text, std::string& address, uint16_t& port) {
  size_t colon = text.rfind(':');
  // colon == 0 means there is no host, as in ":8443".
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  // host holds at least one character here because colon is above 0.
  if (host.front() == '[') {
    // "[]" has size 2 and is refused, so a bracketed host keeps at least one character once the
    // brackets are dropped.
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address needs brackets
  }
  int64_t p = 0;
  if (!ParseInt(portText, 0, 65535, p)) return false;
  address = std::string(host);
  port = static_cast<uint16_t>(p);
  return true;
}

// The figures in the closing paragraph follow from the defaults: 86400 / 300 = 288 windows a day,
// 288 × 40 = 11520 guesses, 8 partners × 3 × 288 = 6912, and 18432 / 7.9e17 ≈ 2.3e-14.
std::string ServerHelpText() {
  return R"(Usage: morvanta-server [options]

Morvanta Remote signalling server: registration (POST /register), signalling
WebSocket (GET /ws?id=ID&role=host|viewer), ICE servers with TURN credentials,
GET /healthz and GET /metrics. Prints "listening on ADDR:PORT" when ready.

Options:
  --metrics-listen ADDR:PORT  where GET /metrics is served, plain HTTP (default
                              127.0.0.1:9464, loopback only; "off" for none).
                              The public port does not serve it
  --listen ADDR:PORT          address and port to listen on (default 0.0.0.0:8443;
                              port 0 picks a free port; IPv6 as [ADDR]:PORT)
  --cert FILE                 server certificate chain, PEM (required)
  --key FILE                  private key of the certificate, PEM (required)
  --ocsp-response FILE        OCSP response for the certificate (DER, as
                              `openssl ocsp -respout` writes it), stapled for
                              clients that ask; read again on SIGHUP
  --db FILE|URL               where identities are kept: an SQLite file (a path
                              or sqlite:PATH; default morvanta.db in the working
                              folder) or PostgreSQL shared by several instances
                              (postgresql://USER@HOST:PORT/DB; keep the password
                              in ~/.pgpass or PGPASSFILE, not in the URL). The
                              table is created on first start
  --redis URL                 share presence, routing and counters with other
                              instances through Redis (redis://HOST:PORT[/DB]);
                              without it the instance works alone
  --instance NAME             this instance's name among several (letters,
                              digits, '.', '_', '-'; default: a random name)
  --proxy-protocol            every connection starts with a PROXY protocol v1
                              header from the load balancer (HAProxy send-proxy),
                              which names the client's address for the limits
  --stun URL                  STUN server handed to clients, e.g. stun:host:3478
                              (repeatable)
  --turn URL                  TURN server handed to clients with time-limited
                              credentials, e.g. turn:host:3478 (repeatable;
                              needs a TURN secret)
  --turn-secret SECRET        shared secret of the TURN server (coturn's
                              use-auth-secret / static-auth-secret). Visible to
                              other local users in the process list: prefer
                              --turn-secret-file in production
  --turn-secret-file FILE     read the TURN secret from FILE (one line); the file
                              must not be accessible to other users (chmod 600)
  --turn-ttl SECONDS          lifetime of issued TURN credentials (default 86400)
  --files-stun URL            STUN server for the file-transfer connection only;
                              sent as filesIceServers (repeatable)
  --files-turn URL            TURN server for the file-transfer connection only
                              (repeatable)
  --threads N                 worker threads (default 2)
  --hello-timeout SECONDS     time a new socket has to send hello (default 10)
  --ping-interval SECONDS     ping an idle socket after this time and close it
                              when no answer comes within the same time (default 30)
  --handshake-limit N         WebSocket handshakes per client and minute before
                              HTTP 429 (default 60). A client is an IPv4 address
                              or an IPv6 /64
  --register-limit N          registrations per client and hour before HTTP 429
                              (default 10)
  --flood-limit N             messages one socket may send in 10 seconds before
                              it is disconnected (default 200)
  --send-queue-limit BYTES    bytes waiting to be sent to one socket before that
                              socket is dropped as too slow (default 1048576)
  --wrong-password-limit N    wrong passwords by one viewer ID against one host
                              in the window before that ID is refused (default 3)
  --network-wrong-password-limit N
                              points of wrong passwords from one network (IPv4
                              /24, IPv6 /64) against one host in the window
                              before that network is refused (default 6)
  --host-wrong-password-limit N
                              points against one host in the window after which
                              only clean viewers may try; at twice this, no
                              stranger may (default 20)
  --wrong-password-block SECONDS
                              the sliding window of these counts (default 300)
  --pairing-timeout SECONDS   a viewer's attempt that the host has not accepted
                              within this time ends (default 40)
  --max-connections N         accepted sockets at most, in any phase (default
                              120000; lowered to fit the descriptor limit)
  --max-pending N             sockets before the WebSocket upgrade (TLS handshake
                              and HTTP request) at most; at the cap the oldest is
                              dropped (default 2000)
  --max-pending-per-network N the same per network, IPv4 /24 or IPv6 /64
                              (default 100)
  --handshake-timeout SECONDS time from the accept to a complete HTTP request,
                              TLS handshake included (default 5)
  --www DIR                   also serve the files under DIR (GET and HEAD, no
                              listings, nothing outside DIR), e.g. the update
                              manifest tools/remote/version.json and executables
  --help                      show this text

Wrong passwords (with the default limits). A wrong password is 1 point, 3
points when the viewer's ID was registered less than 24 hours ago. Against
one host, within the window: a viewer ID is refused after 3 wrong passwords,
a network after 6 points; up to 20 points every other viewer may try; from 20
to 40 points only clean viewers may (an ID at least 24 hours old whose ID and
network have not failed against this host in the window); at 40 no stranger
may. A viewer the host accepted within the last 30 days is trusted: only its
own ID's limit applies, so strangers cannot lock a host out for its partners.
Brute force: each wrong password costs at least one point, so strangers get
at most 40 guesses per host per 300 s, 11520 guesses per host a day (plus 3
per window for each of the host's at most 8 trusted partners, whose secrets
a stranger does not hold: 6912 more). A password is 12 characters out of 31
(31^12 = 7.9e17 passwords), so the chance of a hit stays below 2.4e-14 a day.
)";
}

// Options come as "--name value" or "--name=value". The loop stops at the first faulty argument,
// so --help or -h yields Help only when it comes before any error. Arguments after the help option
// are not examined.
ParseResult ParseServerOptions(const std::vector<std::string>& args, ServerOptions& out, std::string& error) {
  ServerOptions o;
  bool haveSecret = false;
  std::string secretFile;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inlineValue = false;
    // The value is split off at the first '=' only for arguments that start with "--", so "-h=x"
    // ends as an unknown option.
    if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    if (name == "--help" || name == "-h") return ParseResult::Help;
    // Takes the inline value, or else consumes the following argument by advancing i, so a value
    // that itself starts with "--" is still taken as the value.
    auto take = [&](std::string& v) {
      if (inlineValue) {
        v = value;
        return true;
      }
      if (i + 1 >= args.size()) {
        error = name + " needs a value";
        return false;
      }
      v = args[++i];
      return true;
    };
    // Range-checks with ParseInt and then casts to the field's own type, so each range has to fit
    // its field. The error names both bounds, for example "--threads needs a number from 1 to 64".
    auto takeInt = [&](int64_t min, int64_t max, auto& field) {
      std::string v;
      if (!take(v)) return false;
      int64_t n = 0;
      if (!ParseInt(v, min, max, n)) {
        error = name + " needs a number from " + std::to_string(min) + " to " + std::to_string(max);
        return false;
      }
      field = static_cast<std::remove_reference_t<decltype(field)>>(n);
      return true;
    };
    // The scheme kind has to match the option, so a turns: URL given to --stun is refused.
    // Repeated URL options append, while scalar options keep the last value given.
    auto takeUrl = [&](std::vector<std::string>& list, bool turn) {
      std::string v;
      if (!take(v)) return false;
      std::string scheme = IceUrlScheme(v);
      bool ok = turn ? (scheme == "turn" || scheme == "turns") : (scheme == "stun" || scheme == "stuns");
      if (!ok) {
        error = name + ": not a " + (turn ? "turn:" : "stun:") + " URL: " + v;
        return false;
      }
      list.push_back(v);
      return true;
    };
    bool ok = true;
    if (name == "--listen") {
      std::string v;
      ok = take(v);
      if (ok && !ParseListenAddress(v, o.listenAddress, o.listenPort)) {
        error = "--listen needs ADDR:PORT, got " + v;
        ok = false;
      }
    } else if (name == "--cert") {
      ok = take(o.certFile);
    } else if (name == "--key") {
      ok = take(o.keyFile);
    } else if (name == "--ocsp-response") {
      ok = take(o.ocspResponseFile);
    } else if (name == "--db") {
      ok = take(o.dbFile);
    } else if (name == "--stun") {
      ok = takeUrl(o.stunUrls, false);
    } else if (name == "--turn") {
      ok = takeUrl(o.turnUrls, true);
    } else if (name == "--files-stun") {
      ok = takeUrl(o.filesStunUrls, false);
    } else if (name == "--files-turn") {
      ok = takeUrl(o.filesTurnUrls, true);
    } else if (name == "--turn-secret") {
      ok = take(o.turnSecret);
      // Set even when the value is empty, so the check after the loop refuses "--turn-secret=".
      haveSecret = true;
    } else if (name == "--turn-secret-file") {
      // Only the path is kept here. The file is read once after the loop, and only the last
      // --turn-secret-file given counts.
      ok = take(secretFile);
    } else if (name == "--turn-ttl") {
      // From 60 seconds up to 365 days (31536000 seconds).
      ok = takeInt(60, 365LL * 86400, o.turnTtlSeconds);
    } else if (name == "--threads") {
      ok = takeInt(1, 64, o.threads);
    } else if (name == "--hello-timeout") {
      ok = takeInt(1, 3600, o.helloTimeoutSeconds);
    } else if (name == "--ping-interval") {
      ok = takeInt(1, 3600, o.pingIntervalSeconds);
    } else if (name == "--handshake-limit") {
      ok = takeInt(1, 100000000, o.handshakeLimit);
    } else if (name == "--register-limit") {
      ok = takeInt(1, 100000000, o.registerLimit);
    } else if (name == "--flood-limit") {
      ok = takeInt(1, 100000000, o.floodLimit);
    } else if (name == "--send-queue-limit") {
      // The lower bound, 66560 bytes, equals kMessageLimit plus kReadChunk from server_limits.h.
      ok = takeInt(65536 + 1024, 1LL << 32, o.sendQueueLimit);
    } else if (name == "--wrong-password-limit") {
      ok = takeInt(1, 1000000, o.wrongPasswordLimit);
    } else if (name == "--network-wrong-password-limit") {
      ok = takeInt(1, 1000000, o.networkWrongPasswordLimit);
    } else if (name == "--pairing-timeout") {
      ok = takeInt(1, 3600, o.pairingTimeoutSeconds);
    } else if (name == "--max-pending") {
      ok = takeInt(1, 10000000, o.maxPending);
    } else if (name == "--max-pending-per-network") {
      ok = takeInt(1, 10000000, o.maxPendingPerNetwork);
    } else if (name == "--handshake-timeout") {
      ok = takeInt(1, 600, o.handshakeTimeoutSeconds);
    } else if (name == "--metrics-listen") {
      std::string v;
      ok = take(v);
      // Recorded for "off" as well; "off" leaves an empty address and port 0.
      o.metricsListenGiven = true;
      if (ok && v == "off") {
        o.metricsAddress.clear();
        o.metricsPort = 0;
      } else if (ok && !ParseListenAddress(v, o.metricsAddress, o.metricsPort)) {
        error = "--metrics-listen needs ADDR:PORT or off, got " + v;
        ok = false;
      }
    } else if (name == "--host-wrong-password-limit") {
      ok = takeInt(1, 1000000, o.hostWrongPasswordLimit);
    } else if (name == "--wrong-password-block") {
      // At most 30 days (2592000 seconds).
      ok = takeInt(1, 86400 * 30, o.wrongPasswordBlockSeconds);
    } else if (name == "--max-connections") {
      ok = takeInt(1, 10000000, o.maxConnections);
    } else if (name == "--redis") {
      ok = take(o.redisUrl);
      if (ok && o.redisUrl.rfind("redis://", 0) != 0) {
        error = "--redis needs a redis:// URL";
        ok = false;
      }
    } else if (name == "--instance") {
      ok = take(o.instance);
      // plain starts false for an empty name or one longer than 64 characters, and each character
      // can only clear it. It is reported only when take succeeded, because a failed take already
      // carries its own error.
      bool plain = !o.instance.empty() && o.instance.size() <= 64;
      for (char ch : o.instance) {
        plain = plain && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                          ch == '.' || ch == '_' || ch == '-');
      }
      if (ok && !plain) {
        error = "--instance needs a name of letters, digits, '.', '_' or '-' (at most 64)";
        ok = false;
      }
    } else if (name == "--proxy-protocol") {
      // A flag that takes no separate argument: the argument after it is parsed as an option.
      o.proxyProtocol = true;
    } else if (name == "--www") {
      ok = take(o.wwwDir);
      // An empty folder name, as in "--www=", is refused.
      if (ok && o.wwwDir.empty()) {
        error = "--www needs a folder";
        ok = false;
      }
    } else {
      // Positional arguments end here too; the message shows the argument as typed, including any
      // "=value".
      error = "unknown option " + args[i];
      ok = false;
    }
    if (!ok) return ParseResult::Error;
  }
  // Both sources are checked before the file is read, so the file is never opened when
  // --turn-secret was also given.
  if (!secretFile.empty()) {
    if (haveSecret) {
      error = "give either --turn-secret or --turn-secret-file, not both";
      return ParseResult::Error;
    }
    if (!ReadSecretFile(secretFile, o.turnSecret, error)) return ParseResult::Error;
    haveSecret = true;
  }
  // Refuses an empty --turn-secret; an empty secret file was already refused in ReadSecretFile.
  if (haveSecret && o.turnSecret.empty()) {
    error = "the TURN secret must not be empty";
    return ParseResult::Error;
  }
  // TURN URLs for either connection, --turn or --files-turn, are refused without a secret, with
  // the same message for both.
  if ((!o.turnUrls.empty() || !o.filesTurnUrls.empty()) && !haveSecret) {
    error = "--turn needs --turn-secret or --turn-secret-file";
    return ParseResult::Error;
  }
  // Checked last, so a TURN secret problem is reported before a missing certificate or key.
  if (o.certFile.empty() || o.keyFile.empty()) {
    error = "--cert and --key are required";
    return ParseResult::Error;
  }
  // The only write to `out`; on Help or Error the caller's options keep their earlier values.
  out = std::move(o);
  return ParseResult::Run;
}

}  // namespace morvanta::server
