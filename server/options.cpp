/*
 * Parses the morvanta-server command line into ServerOptions and checks ICE URLs and listen
 * addresses. ParseServerOptions walks the arguments once and accepts both `--name value` and
 * `--name=value`. It fills a local copy that is moved into `out` only after the checks across
 * options pass, so a failed parse leaves `out` untouched. Numbers go through ParseInt with a range
 * per option, and URLs through the same matcher the clients use. The TURN secret is settled last
 * because it may come from a flag or a file.
 */
#include "server/options.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace morvanta::server {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The grammar the clients use to read ICE server URLs:
//   ^(stuns?|turns?):([^:?]+)(?::(\d+))?(?:\?transport=(\w+))?$
// Returns the scheme, or empty when `url` does not match.
std::string_view MatchIceUrl(std::string_view url) {
  // The scheme ends at the first colon. For "turn:host:3478?transport=udp" the scheme is "turn"
  // and rest is "host:3478?transport=udp".
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view scheme = url.substr(0, colon);
  if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") return {};
  std::string_view rest = url.substr(colon + 1);
  // The host runs to the first ':' or '?'. hostEnd 0 means an empty host such as "stun::3478", and
  // an empty rest refuses "stun:".
  size_t hostEnd = rest.find_first_of(":?");
  if (hostEnd == 0 || rest.empty()) return {};
  // With no port and no query the whole rest is the host, as in "stun:example.org".
  if (hostEnd == std::string_view::npos) return scheme;
  rest.remove_prefix(hostEnd);
  if (rest.front() == ':') {
    // digits starts at 1 to skip the colon, so "host:" with no digits after it fails the next
    // check. The digits are not checked against the port range here.
    size_t digits = 1;
    while (digits < rest.size() && IsDigit(rest[digits])) ++digits;
    if (digits == 1) return {};
    rest.remove_prefix(digits);
  }
  if (rest.empty()) return scheme;
  constexpr std::string_view kTransport = "?transport=";
  // Whatever follows host and port must be "?transport=" plus at least one word character. So
  // "?foo=1" fails, and so does a bare "?transport=".
  if (rest.substr(0, kTransport.size()) != kTransport || rest.size() == kTransport.size()) return {};
  for (char c : rest.substr(kTransport.size())) {
    if (!IsWordChar(c)) return {};
  }
  return scheme;
}

// from_chars must consume the whole text, so "12x", " 12" and "+12" fail. Overflow sets ec and
// fails as well, and out is written only on success.
bool ParseInt(std::string_view text, int64_t min, int64_t max, int64_t& out) {
  if (text.empty()) return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < min || v > max) return false;
  out = v;
  return true;
}

bool ReadSecretFile(const std::string& path, std::string& secret, std::string& error) {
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
  // A secret that still holds a line break after trimming spans several lines. For example
  // "a\nb\n" trims to "a\nb" and is refused.
  if (secret.empty() || secret.find_first_of("\r\n") != std::string::npos) {
    error = "--turn-secret-file must hold the secret on one line";
    return false;
  }
  return true;
}

}  // namespace

bool IsIceUrl(std::string_view url) { return !MatchIceUrl(url).empty(); }

std::string IceUrlScheme(std::string_view url) { return std::string(MatchIceUrl(url)); }

bool ParseListenAddress(std::string_view text, std::string& address, uint16_t& port) {
  // The split is at the last colon, so "[::1]:8443" gives host "[::1]" and port "8443". Colon 0
  // means no host, as in ":8443".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  if (host.front() == '[') {
    // At least one character must sit between the brackets, which are stripped so that address
    // holds "::1".
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address needs brackets
  }
  int64_t p = 0;
  // Port 0 is accepted; the help text gives it the meaning of picking a free port.
  if (!ParseInt(portText, 0, 65535, p)) return false;
  address = std::string(host);
  port = static_cast<uint16_t>(p);
  return true;
}

std::string ServerHelpText() {
  return R"(Usage: morvanta-server [options]

Morvanta Remote signalling server: registration (POST /register), signalling
WebSocket (GET /ws?id=ID&role=host|viewer), ICE servers with TURN credentials,
GET /healthz and GET /metrics. Prints "listening on ADDR:PORT" when ready.

Options:
  --listen ADDR:PORT          address and port to listen on (default 0.0.0.0:8443;
                              port 0 picks a free port; IPv6 as [ADDR]:PORT)
  --cert FILE                 server certificate chain, PEM (required)
  --key FILE                  private key of the certificate, PEM (required)
  --ocsp-response FILE        OCSP response for the certificate (DER, as
                              `openssl ocsp -respout` writes it), stapled for
                              clients that ask; read again on SIGHUP
  --db FILE                   SQLite database of identities, created on first
                              start (default morvanta.db in the working folder)
  --stun URL                  STUN server handed to clients, e.g. stun:host:3478
                              (repeatable)
  --turn URL                  TURN server handed to clients with time-limited
                              credentials, e.g. turn:host:3478 (repeatable;
                              needs a TURN secret)
  --turn-secret SECRET        shared secret of the TURN server (coturn's
                              use-auth-secret / static-auth-secret). Visible to
                              other local users in the process list: prefer
                              --turn-secret-file in production
  --turn-secret-file FILE     read the TURN secret from FILE (one line)
  --turn-ttl SECONDS          lifetime of issued TURN credentials (default 86400)
  --files-stun URL            STUN server for the file-transfer connection only;
                              sent as filesIceServers (repeatable)
  --files-turn URL            TURN server for the file-transfer connection only
                              (repeatable)
  --threads N                 worker threads (default 2)
  --hello-timeout SECONDS     time a new socket has to send hello (default 10)
  --ping-interval SECONDS     ping an idle socket after this time and close it
                              when no answer comes within the same time (default 30)
  --handshake-limit N         WebSocket handshakes per client address and minute
                              before HTTP 429 (default 60)
  --register-limit N          registrations per client address and hour before
                              HTTP 429 (default 10)
  --flood-limit N             messages one socket may send in 10 seconds before
                              it is disconnected (default 200)
  --send-queue-limit BYTES    bytes waiting to be sent to one socket before that
                              socket is dropped as too slow (default 1048576)
  --wrong-password-limit N    wrong passwords by one viewer ID against one host
                              before further attempts are refused (default 3)
  --host-wrong-password-limit N
                              wrong passwords against one host from any viewer
                              before further attempts are refused (default 20)
  --wrong-password-block SECONDS
                              how long such attempts are refused (default 300)
  --max-connections N         open connections at most (default 50000)
  --help                      show this text
)";
}

ParseResult ParseServerOptions(const std::vector<std::string>& args, ServerOptions& out, std::string& error) {
  ServerOptions o;
  bool haveSecret = false;
  std::string secretFile;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inlineValue = false;
    // Only arguments starting with "--" are split, at the first '='. So "--turn-secret=a=b" gives
    // the value "a=b", while "-h=x" stays whole and is reported as unknown.
    if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    // Help takes effect where it appears. Earlier options are parsed and may fail first, and later
    // ones are ignored.
    if (name == "--help" || name == "-h") return ParseResult::kHelp;
    // An inline value is used even when empty. Otherwise the next argument is consumed even if it
    // starts with "--", so "--cert --key" takes "--key" as the certificate file.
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
    auto takeInt = [&](int64_t min, int64_t max, auto& field) {
      std::string v;
      if (!take(v)) return false;
      int64_t n = 0;
      if (!ParseInt(v, min, max, n)) {
        error = name + " needs a number from " + std::to_string(min) + " to " + std::to_string(max);
        return false;
      }
      // The field's type is deduced, so one lambda fills integer fields of different types from
      // the range-checked int64_t.
      field = static_cast<std::remove_reference_t<decltype(field)>>(n);
      return true;
    };
    auto takeUrl = [&](std::vector<std::string>& list, bool turn) {
      std::string v;
      if (!take(v)) return false;
      std::string scheme = IceUrlScheme(v);
      // The scheme must fit the option, so --turn and --files-turn refuse a stun: URL and --stun
      // refuses a turns: URL.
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
      // This records that the flag was given, so an empty `--turn-secret=` is caught below as an
      // empty secret and not as a missing one.
      haveSecret = true;
    } else if (name == "--turn-secret-file") {
      ok = take(secretFile);
    } else if (name == "--turn-ttl") {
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
      ok = takeInt(65536 + 1024, 1LL << 32, o.sendQueueLimit);
    } else if (name == "--wrong-password-limit") {
      ok = takeInt(1, 1000000, o.wrongPasswordLimit);
    } else if (name == "--host-wrong-password-limit") {
      ok = takeInt(1, 1000000, o.hostWrongPasswordLimit);
    } else if (name == "--wrong-password-block") {
      ok = takeInt(1, 86400 * 30, o.wrongPasswordBlockSeconds);
    } else if (name == "--max-connections") {
      ok = takeInt(1, 10000000, o.maxConnections);
    } else {
      // args[i] keeps any "=value" part in the message, unlike name.
      error = "unknown option " + args[i];
      ok = false;
    }
    if (!ok) return ParseResult::kError;
  }
  // The file is read only after all arguments, so the conflict with --turn-secret is found
  // whatever their order. A repeated --turn-secret-file keeps only the last path.
  if (!secretFile.empty()) {
    if (haveSecret) {
      error = "give either --turn-secret or --turn-secret-file, not both";
      return ParseResult::kError;
    }
    if (!ReadSecretFile(secretFile, o.turnSecret, error)) return ParseResult::kError;
    haveSecret = true;
  }
  // This catches an explicitly empty --turn-secret; ReadSecretFile already refuses an empty file.
  if (haveSecret && o.turnSecret.empty()) {
    error = "the TURN secret must not be empty";
    return ParseResult::kError;
  }
  // TURN URLs of either kind, main or file-transfer, need the secret to issue credentials; STUN
  // URLs do not.
  if ((!o.turnUrls.empty() || !o.filesTurnUrls.empty()) && !haveSecret) {
    error = "--turn needs --turn-secret or --turn-secret-file";
    return ParseResult::kError;
  }
  // This is checked after the TURN rules, so a command line with both faults reports the TURN one.
  if (o.certFile.empty() || o.keyFile.empty()) {
    error = "--cert and --key are required";
    return ParseResult::kError;
  }
  out = std::move(o);
  return ParseResult::kRun;
}

}  // namespace morvanta::server
