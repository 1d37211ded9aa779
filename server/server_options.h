#pragma once
// Command line of morvanta-server.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::server {

struct ServerOptions {
  std::string listenAddress = "0.0.0.0";
  uint16_t listenPort = 8443;
  std::string certFile;
  std::string keyFile;
  std::string ocspResponseFile;  // DER OCSP response to staple; reloaded on SIGHUP
  std::string dbFile = "morvanta.db";  // an SQLite path, sqlite:PATH or a postgresql:// URL
  std::string redisUrl;                // empty: one instance alone, state in memory
  std::string instance;                // empty: a random name
  bool proxyProtocol = false;          // connections start with a PROXY v1 header
  std::vector<std::string> stunUrls;
  std::vector<std::string> turnUrls;
  std::vector<std::string> filesStunUrls;
  std::vector<std::string> filesTurnUrls;
  std::string turnSecret;  // from --turn-secret or --turn-secret-file
  int64_t turnTtlSeconds = 86400;
  int threads = 2;
  int helloTimeoutSeconds = 10;
  int pingIntervalSeconds = 30;
  int handshakeLimit = 60;      // WebSocket handshakes per client address per minute
  int registerLimit = 10;       // registrations per client address per hour
  int floodLimit = 200;         // messages per socket per 10 seconds
  int64_t sendQueueLimit = 1 << 20;  // bytes waiting to be sent to one socket
  int wrongPasswordLimit = 3;   // by one viewer ID against one host
  int networkWrongPasswordLimit = 6;  // points from one network against one host
  int hostWrongPasswordLimit = 20;  // points against one host, from any viewer
  int wrongPasswordBlockSeconds = 300;
  int pairingTimeoutSeconds = 40;  // viewer hello to the host's accept
  int maxConnections = 120000;     // every accepted socket: 100 000 hosts and their viewers
  // Connections that have not reached the WebSocket upgrade (TLS handshake,
  // HTTP request): at most this many, and this many per network (/24, /64);
  // beyond, the oldest is dropped. The handshake and request must be done
  // within handshakeTimeoutSeconds of the accept.
  int maxPending = 2000;
  int maxPendingPerNetwork = 100;
  int handshakeTimeoutSeconds = 5;
  // GET /metrics is served in plain HTTP on its own address; empty = off.
  std::string metricsAddress = "127.0.0.1";
  uint16_t metricsPort = 9464;
  bool metricsListenGiven = false;  // given on the command line (then a failure to listen is fatal)
  std::string wwwDir;  // --www: static files (update manifest and executables); empty: none
};

enum class ParseResult { Run, Help, Error };

// Parses argv (without argv[0]). On kError, `error` says what was wrong.
// Reads the file of --turn-secret-file, which must not be accessible to
// other users.
ParseResult ParseServerOptions(const std::vector<std::string>& args, ServerOptions& out, std::string& error);

std::string ServerHelpText();

// True when `url` is an ICE server URL of the form the clients parse:
// scheme stun, stuns, turn or turns, a host without ':' or '?', an optional
// decimal port and an optional "?transport=word".
bool IsIceUrl(std::string_view url);
// The scheme of an ICE URL ("stun", "turns", ...), empty when not one.
std::string IceUrlScheme(std::string_view url);

// Splits "ADDR:PORT" or "[V6ADDR]:PORT". False on anything else.
bool ParseListenAddress(std::string_view text, std::string& address, uint16_t& port);

}  // namespace morvanta::server
