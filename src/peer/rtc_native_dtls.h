#pragma once
// DTLS 1.2 over the ICE component (OpenSSL, memory BIOs): a fresh ECDSA P-256
// certificate per connection, the partner's certificate checked against the
// fingerprints of its description during the handshake, retransmission timers
// driven by the owner, datagrams of at most 1200 bytes, close_notify on close.
// Internal to the rtc_native*.cpp files; used on the network thread only.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer/rtc_native_sdp.h"

namespace morvanta::rtc::native {

struct OpenSslFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};

struct Certificate {
  std::unique_ptr<X509, OpenSslFree> x509;
  std::unique_ptr<EVP_PKEY, OpenSslFree> key;
  std::vector<uint8_t> sha256;
};

// A self-signed certificate on a new P-256 key; nullptr on failure.
std::shared_ptr<const Certificate> MakeCertificate();

// The digest of `cert` by the named algorithm ("sha-256", ...); empty when the
// algorithm is unknown.
std::vector<uint8_t> CertificateDigest(X509* cert, const std::string& algorithm);

class Dtls {
 public:
  static constexpr int kMtu = 1200;
  using Datagram = std::function<void(const uint8_t* data, size_t size)>;

  enum class Status { Handshaking, Connected, Failed, Closed };

  // `send` gets each datagram to put on the wire. nullptr on failure.
  static std::unique_ptr<Dtls> Create(std::shared_ptr<const Certificate> cert, bool client, Datagram send);
  ~Dtls();
  Dtls(const Dtls&) = delete;
  Dtls& operator=(const Dtls&) = delete;

  // The partner's fingerprints; the handshake fails unless its certificate
  // matches every one of them.
  void SetRemoteFingerprints(std::vector<Fingerprint> fingerprints);
  // The client sends its hello; the server waits for one.
  Status Start();
  // One received datagram; `onData` gets each decrypted record.
  Status Receive(const uint8_t* data, size_t size, const Datagram& onData);
  // Encrypts `data` as one record; false unless connected.
  bool Send(const void* data, size_t size);
  // Retransmits when the handshake's timer has run out.
  Status HandleTimeout();
  // How long until HandleTimeout is due; nullopt when no timer runs.
  std::optional<std::chrono::milliseconds> NextTimeout() const;
  // Sends close_notify once.
  void Close();

  Status status() const { return status_; }
  const std::string& error() const { return error_; }

 private:
  Dtls() = default;
  static int Verify(int preverified, X509_STORE_CTX* store);
  bool Matches(X509* cert) const;
  Status AfterHandshakeStep(int ret);
  void Flush();
  Status Fail(std::string why);

  std::shared_ptr<const Certificate> cert_;
  std::unique_ptr<SSL_CTX, OpenSslFree> ctx_;
  std::unique_ptr<SSL, OpenSslFree> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  Datagram send_;
  std::vector<Fingerprint> remote_;
  Status status_ = Status::Handshaking;
  bool client_ = false;
  bool closeSent_ = false;
  std::string error_;
  std::vector<uint8_t> scratch_;
};

}  // namespace morvanta::rtc::native
