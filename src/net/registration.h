#pragma once
// Registration: asks the server for a new identity (a nine-digit ID and its
// 64-character secret). Storing the identity is the caller's part.
#include <string>
#include <string_view>

namespace morvanta {

struct Registration {
  bool ok = false;
  std::string id;      // as the server sent it (may not be nine digits; used for this run)
  std::string secret;  // in clear: the caller stores it protected and wipes this copy
  std::string error;   // "registration failed (HTTP " + status + ")" when !ok
};

// POST `httpBaseUrl` + "/register" with {"app_version":"0.7.4"} and reads the
// answer. Blocks for at most the request's time-outs. Logs nothing; on
// success the caller stores the identity, then logs "[app] registered new ID ".
Registration RegisterIdentity(std::string_view httpBaseUrl);

// The answer rules: status exactly 200 and a JSON object whose `id` and
// `secret` are both strings. Anything else is a failure that carries the
// status in its error text.
Registration ReadRegistrationAnswer(int status, std::string_view body);

}  // namespace morvanta
