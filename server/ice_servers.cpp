/*
 * Builds the ICE server list handed to a client: one STUN entry, and a TURN entry with credentials
 * when TURN URLs are configured. BuildIceServers calls MakeTurnCredential, which signs the
 * username with HmacSha1Base64 using the shared secret.
 */
#include "server/ice_servers.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/base64.h"

namespace morvanta::server {

std::string HmacSha1Base64(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), mac, &len)) {
    // An HMAC failure yields an empty credential string rather than an error, so the TURN entry is
    // still built.
    return {};
  }
  return Base64Encode(std::span<const uint8_t>(mac, len));
}

TurnCredential MakeTurnCredential(std::string_view secret, std::string_view id, int64_t nowUnix,
                                  int64_t ttlSeconds) {
  TurnCredential c;
  // The expiry comes first, not the issue time: nowUnix 1000 with ttl 86400 gives "87400:"
  // followed by the ID.
  c.username = std::to_string(nowUnix + ttlSeconds) + ":" + std::string(id);
  c.credential = HmacSha1Base64(secret, c.username);
  return c;
}

Json BuildIceServers(const std::vector<std::string>& stunUrls, const std::vector<std::string>& turnUrls,
                     std::string_view turnSecret, int64_t ttlSeconds, std::string_view id, int64_t nowUnix) {
  Json list = Json::array();
  if (!stunUrls.empty()) list.push_back(Json{{"urls", stunUrls}});
  if (!turnUrls.empty()) {
    TurnCredential c = MakeTurnCredential(turnSecret, id, nowUnix, ttlSeconds);
    list.push_back(Json{{"urls", turnUrls}, {"username", c.username}, {"credential", c.credential}});
  }
  return list;
}

}  // namespace morvanta::server
