#pragma once
// The OCSP response that the server staples to its TLS handshakes for
// clients that ask for one (--ocsp-response). The operator fetches it from
// the certificate's CA (e.g. with `openssl ocsp`) and sends SIGHUP after
// replacing the file; a file that cannot be read keeps the previous response.
#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>

namespace morvanta::server {

class OcspStaple {
 public:
  // Reads the DER response from `path`. False with `error` when the file
  // cannot be read or holds no OCSP response; the previous one is kept then.
  bool Load(const std::string& path, std::string& error);
  // Staples the loaded response for every client of `ctx` that requests the
  // certificate status. The object must outlive `ctx`.
  void Install(SSL_CTX* ctx);

 private:
  static int OnStatusRequest(SSL* ssl, void* self);
  std::shared_ptr<const std::string> Current() const;

  mutable std::mutex mutex_;  // guards der_; handshakes read it on any thread
  std::shared_ptr<const std::string> der_;
};

}  // namespace morvanta::server
