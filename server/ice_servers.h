#pragma once
// ICE server lists handed to clients, with TURN credentials in the TURN REST
// form that coturn checks with use-auth-secret:
//   username   = expiry (seconds since 1970) + ":" + ID
//   credential = Base64(HMAC-SHA1(secret, username))
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace morvanta::server {

struct TurnCredential {
  std::string username;
  std::string credential;
};

// Base64 of HMAC-SHA1(key, data).
std::string HmacSha1Base64(std::string_view key, std::string_view data);

TurnCredential MakeTurnCredential(std::string_view secret, std::string_view id, int64_t nowUnix,
                                  int64_t ttlSeconds);

struct IceConfig {
  std::vector<std::string> stunUrls;
  std::vector<std::string> turnUrls;
  std::vector<std::string> filesStunUrls;
  std::vector<std::string> filesTurnUrls;
  std::string turnSecret;
  int64_t turnTtlSeconds = 86400;

  bool HasFilesServers() const { return !filesStunUrls.empty() || !filesTurnUrls.empty(); }
};

// [{"urls": [stun...]}, {"urls": [turn...], "username": ..., "credential": ...}],
// leaving out an entry without URLs. Credentials are issued for `id`.
Json BuildIceServers(const std::vector<std::string>& stunUrls, const std::vector<std::string>& turnUrls,
                     std::string_view turnSecret, int64_t ttlSeconds, std::string_view id, int64_t nowUnix);

}  // namespace morvanta::server
