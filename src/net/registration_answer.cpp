#include "core/crypto.h"
#include "core/json.h"
#include "net/registration.h"

namespace morvanta {

Registration ReadRegistrationAnswer(int status, std::string_view body) {
  Registration r;
  if (status == 200) {
    auto answer = ParseJsonObject(body);
    // An answer without a usable secret cannot sign in later, so it is a
    // failure too and nothing of it is kept.
    if (answer && HasString(*answer, "id") && HasString(*answer, "secret")) {
      r.ok = true;
      r.id = GetString(*answer, "id");
      r.secret = GetString(*answer, "secret");
      Json& secretValue = (*answer)["secret"];
      SecureWipe(secretValue.get_ref<std::string&>());
      return r;
    }
  }
  r.error = "registration failed (HTTP " + std::to_string(status) + ")";
  return r;
}

}  // namespace morvanta
