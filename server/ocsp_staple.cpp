/*
 * Loads a DER OCSP response from disk and hands a copy to OpenSSL whenever a TLS client asks for
 * certificate status. Load checks the size and the parse, then swaps the shared pointer under the
 * mutex. OnStatusRequest, which Install registers on the context, takes a snapshot through
 * Current. A reload during a handshake therefore leaves the old buffer alive until that handshake
 * has copied it.
 */
#include "server/ocsp_staple.h"

#include <openssl/crypto.h>
#include <openssl/ocsp.h>

#include <cstring>
#include <fstream>

namespace morvanta::server {

namespace {
// Real responses are a few kB; anything much larger is not one.
constexpr std::streamoff kMaxResponseBytes = 65536;
}  // namespace

bool OcspStaple::Load(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read OCSP response " + path;
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A failed tellg returns -1, so an unreadable size ends here too, as does a zero-byte file.
  if (size <= 0 || size > kMaxResponseBytes) {
    error = "OCSP response " + path + " is empty or too large";
    return false;
  }
  in.seekg(0);
  auto der = std::make_shared<std::string>(static_cast<size_t>(size), '\0');
  if (!in.read(der->data(), size)) {
    error = "cannot read OCSP response " + path;
    return false;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  OCSP_RESPONSE* parsed = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der->size()));
  // The parse must consume every byte. d2i advances p past what it read, so a valid response
  // followed by trailing data is also refused.
  const bool whole = parsed && p == reinterpret_cast<const unsigned char*>(der->data()) + der->size();
  OCSP_RESPONSE_free(parsed);
  if (!whole) {
    error = "OCSP response " + path + " is not a DER OCSP response";
    return false;
  }
  // The lock is taken only for the swap, so reading and parsing the file never block a handshake.
  std::lock_guard lock(mutex_);
  der_ = std::move(der);
  return true;
}

void OcspStaple::Install(SSL_CTX* ctx) {
  SSL_CTX_set_tlsext_status_cb(ctx, &OcspStaple::OnStatusRequest);
  SSL_CTX_set_tlsext_status_arg(ctx, this);
}

std::shared_ptr<const std::string> OcspStaple::Current() const {
  std::lock_guard lock(mutex_);
  return der_;
}

int OcspStaple::OnStatusRequest(SSL* ssl, void* self) {
  auto der = static_cast<OcspStaple*>(self)->Current();
  // NOACK sends no staple and lets the handshake go on without one. This happens before any
  // response is loaded and when the client asked for another status type.
  if (!der || SSL_get_tlsext_status_type(ssl) != TLSEXT_STATUSTYPE_ocsp) return SSL_TLSEXT_ERR_NOACK;
  // OpenSSL takes ownership of a copy made with its own allocator.
  auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(der->size()));
  if (!copy) return SSL_TLSEXT_ERR_NOACK;
  std::memcpy(copy, der->data(), der->size());
  if (!SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(der->size()))) {
    OPENSSL_free(copy);
    return SSL_TLSEXT_ERR_NOACK;
  }
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace morvanta::server
