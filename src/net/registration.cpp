/*
 * Posts the registration body to the base URL plus "/register" and turns the status and body into
 * a Registration. It then wipes the raw response, which holds the secret.
 */
#include "net/registration.h"

#include "core/crypto.h"
#include "net/https_client.h"
#include "net/messages.h"

namespace morvanta {

Registration RegisterIdentity(std::string_view httpBaseUrl) {
  std::string response;
  int status = HttpsPostJson(std::string(httpBaseUrl) + "/register", BuildRegisterRequest(), response);
  Registration r = ReadRegistrationAnswer(status, response);
  SecureWipe(response);
  return r;
}

}  // namespace morvanta
