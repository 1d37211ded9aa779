#pragma once
// Two small blocking HTTPS requests, run on the calling thread. TLS 1.2 or
// newer; the server's certificate must chain to the system's trusted CAs or
// to MORVANTA_CA_FILE and name the host. An https_proxy / HTTPS_PROXY
// (http://host:port) is used through CONNECT unless no_proxy names the host.
#include <cstdint>
#include <string>
#include <string_view>

namespace morvanta {

// "MorvantaRemote/0.7.4", also sent by the signalling socket.
inline constexpr const char kUserAgent[] = "MorvantaRemote/0.7.4";

// The largest response body HttpsPostJson takes (registration answers are
// about 100 bytes).
inline constexpr uint64_t kPostResponseMax = 65536;

// POSTs `body` as application/json. Returns the response status, or 0 when
// no usable response arrived (bad or non-https URL, resolve, connect, TLS,
// send or time-out failure, a body over kPostResponseMax or one that broke
// off). The response body is appended to `response`.
// Time-outs: resolve 10 s, connect 10 s, TLS and send 15 s each, and 15 s for
// the whole response from the end of the request: at most 65 s in all.
int HttpsPostJson(std::string_view url, std::string_view body, std::string& response);

// GETs `url` without any cache. Returns the status; -1 when the body would
// exceed `maxBytes` (what was read stays in `body`); 0 when the request
// failed or a read failed in the middle of the body.
// Time-outs: resolve 10 s, connect 10 s, send 30 s, each receive 30 s.
int HttpsGet(std::string_view url, std::string& body, uint64_t maxBytes);

}  // namespace morvanta
