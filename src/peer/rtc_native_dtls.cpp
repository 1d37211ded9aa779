/*
 * Runs one OpenSSL DTLS 1.2 session over memory BIOs, so the owner moves datagrams in and out
 * itself. Receive writes each incoming datagram into the input BIO, then drives the handshake or
 * reads decrypted records. Every step that can produce output ends in Flush, which drains the
 * output BIO into the send callback. The peer's certificate is accepted only if its digests match
 * the fingerprints from SetRemoteFingerprints, checked in Verify and again when the handshake
 * completes. Status moves from Handshaking to Connected, Failed or Closed, and only the first
 * failure reason is kept.
 */
#include "peer/rtc_native_dtls.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace morvanta::rtc::native {
namespace {

constexpr size_t kRecordHeader = 13;  // type, version, epoch, sequence, length

// Takes the oldest queued OpenSSL error and empties the queue, so later messages do not report it
// again.
std::string OpenSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// Any other name yields nullptr, and CertificateDigest then returns an empty digest.
const EVP_MD* Digest(const std::string& algorithm) {
  if (algorithm == "sha-1") return EVP_sha1();
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

std::shared_ptr<const Certificate> MakeCertificate() {
  auto out = std::make_shared<Certificate>();
  out->key.reset(EVP_EC_gen("P-256"));
  out->x509.reset(X509_new());
  if (!out->key || !out->x509) return nullptr;
  X509* x = out->x509.get();
  uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) return nullptr;
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> bn(BN_new(), BN_free);
  // The random 64-bit serial is shifted right by one, so it stays below 2^63.
  if (!bn || !BN_set_word(bn.get(), serial >> 1) || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)))
    return nullptr;
  X509_NAME* name = X509_get_subject_name(x);
  // Version value 2 means X.509 v3; validity runs from one day back to thirty days ahead, and
  // issuer equals subject since the key signs its own certificate.
  if (X509_set_version(x, 2) != 1 || !X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(x), 30 * 24 * 3600) ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("morvanta"), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(x, name) != 1 || X509_set_pubkey(x, out->key.get()) != 1 ||
      X509_sign(x, out->key.get(), EVP_sha256()) == 0)
    return nullptr;
  // Kept as the local fingerprint; an empty digest counts as failure.
  out->sha256 = CertificateDigest(x, "sha-256");
  if (out->sha256.empty()) return nullptr;
  return out;
}

std::vector<uint8_t> CertificateDigest(X509* cert, const std::string& algorithm) {
  const EVP_MD* md = Digest(algorithm);
  if (!md || !cert) return {};
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, buf, &len) != 1) return {};
  return std::vector<uint8_t>(buf, buf + len);
}

std::unique_ptr<Dtls> Dtls::Create(std::shared_ptr<const Certificate> cert, bool client, Datagram send) {
  std::unique_ptr<Dtls> d(new Dtls());
  d->cert_ = std::move(cert);
  d->client_ = client;
  d->send_ = std::move(send);
  d->ctx_.reset(SSL_CTX_new(DTLS_method()));
  if (!d->ctx_ || !d->cert_) return nullptr;
  SSL_CTX* ctx = d->ctx_.get();
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, d->cert_->x509.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, d->cert_->key.get()) != 1 ||
      SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA") != 1 ||
      SSL_CTX_set1_groups_list(ctx, "P-256:X25519:P-384") != 1)
    return nullptr;
  // Self-signed certificates on both sides: the fingerprint is the check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &Dtls::Verify);
  // Renegotiation has no place under SCTP (RFC 8261).
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  d->ssl_.reset(SSL_new(ctx));
  if (!d->ssl_) return nullptr;
  SSL* ssl = d->ssl_.get();
  // Lets the static Verify callback find this Dtls from the SSL handle.
  SSL_set_app_data(ssl, d.get());
  d->in_ = BIO_new(BIO_s_mem());
  d->out_ = BIO_new(BIO_s_mem());
  if (!d->in_ || !d->out_) {
    BIO_free(d->in_);
    BIO_free(d->out_);
    return nullptr;
  }
  BIO_set_mem_eof_return(d->in_, -1);  // an empty input means "wait", not end of stream
  BIO_set_mem_eof_return(d->out_, -1);
  // SSL_set_bio hands both BIOs to ssl_, which frees them, so in_ and out_ are plain pointers.
  SSL_set_bio(ssl, d->in_, d->out_);
  SSL_set_mtu(ssl, kMtu);
  // Peers of the media world ask for SRTP keys; offering the profile costs
  // nothing and keeps such peers from refusing a session without it.
  SSL_set_tlsext_use_srtp(ssl, "SRTP_AES128_CM_SHA1_80");
  // The role is fixed before any handshake call: the client sends its hello in Start, and the
  // server answers the first datagram that Receive feeds it.
  if (client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return d;
}

Dtls::~Dtls() = default;

void Dtls::SetRemoteFingerprints(std::vector<Fingerprint> fingerprints) { remote_ = std::move(fingerprints); }

int Dtls::Verify(int /*preverified*/, X509_STORE_CTX* store) {
  // The chain of a self-signed certificate does not verify; only the peer's
  // own certificate counts, and it must be the one its description names.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  // The Dtls comes from the app data set in Create; without it the certificate is refused.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<Dtls*>(SSL_get_app_data(ssl)) : nullptr;
  if (!self) return 0;
  if (!self->Matches(X509_STORE_CTX_get_current_cert(store))) {
    self->error_ = "certificate does not match the fingerprint";
    return 0;
  }
  // Clears the self-signed error OpenSSL recorded, so the handshake goes on.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

bool Dtls::Matches(X509* cert) const {
  // No fingerprints means no match, so the handshake cannot complete before SetRemoteFingerprints.
  if (!cert || remote_.empty()) return false;
  return std::all_of(remote_.begin(), remote_.end(),
                     [&](const Fingerprint& f) { return CertificateDigest(cert, f.algorithm) == f.bytes; });
}

Dtls::Status Dtls::Start() {
  // A server, or a session past its handshake, only reports its status.
  if (!client_ || status_ != Status::Handshaking) return status_;
  return AfterHandshakeStep(SSL_do_handshake(ssl_.get()));
}

Dtls::Status Dtls::AfterHandshakeStep(int ret) {
  // Sends whatever the step wrote, alerts included, before the result is judged.
  Flush();
  if (ret == 1) {
    // The callback checked it already; check again that a certificate came.
    std::unique_ptr<X509, OpenSslFree> peer(SSL_get1_peer_certificate(ssl_.get()));
    if (!Matches(peer.get())) return Fail("certificate does not match the fingerprint");
    status_ = Status::Connected;
    return status_;
  }
  const int err = SSL_get_error(ssl_.get(), ret);
  // The handshake waits for another datagram or a timer, and status stays Handshaking.
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return status_;
  // Prefers the reason Verify recorded over the OpenSSL queue.
  return Fail(error_.empty() ? "handshake failed: " + OpenSslError() : error_);
}

Dtls::Status Dtls::Receive(const uint8_t* data, size_t size, const Datagram& onData) {
  if (status_ == Status::Failed || status_ == Status::Closed) return status_;
  // Empty or oversized datagrams are dropped without changing status.
  if (size == 0 || size > 65536) return status_;
  if (BIO_write(in_, data, static_cast<int>(size)) != static_cast<int>(size)) return Fail("cannot buffer a datagram");
  if (status_ == Status::Handshaking) {
    AfterHandshakeStep(SSL_do_handshake(ssl_.get()));
    // A datagram that completes the handshake falls through, so the loop below still reads any
    // application data behind it.
    if (status_ != Status::Connected) {
      // What the handshake did not use is stale once it fails or waits.
      (void)BIO_reset(in_);
      return status_;
    }
  }
  // One buffer per session, sized for the largest record a datagram can carry.
  if (scratch_.size() < 65536) scratch_.resize(65536);
  for (;;) {
    const int n = SSL_read(ssl_.get(), scratch_.data(), static_cast<int>(scratch_.size()));
    if (n > 0) {
      onData(scratch_.data(), static_cast<size_t>(n));
      continue;
    }
    const int err = SSL_get_error(ssl_.get(), n);
    Flush();  // alerts, retransmitted Finished
    // No further complete record is buffered, so the loop ends here.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    if (err == SSL_ERROR_ZERO_RETURN) {
      status_ = Status::Closed;  // close_notify from the partner
      return status_;
    }
    return Fail("read failed: " + OpenSslError());
  }
  (void)BIO_reset(in_);
  return status_;
}

bool Dtls::Send(const void* data, size_t size) {
  if (status_ != Status::Connected || size == 0) return false;
  const int n = SSL_write(ssl_.get(), data, static_cast<int>(size));
  Flush();
  // A partial write counts as failure; clearing the queue keeps a later OpenSslError from
  // reporting it.
  if (n != static_cast<int>(size)) {
    ERR_clear_error();
    return false;
  }
  return true;
}

Dtls::Status Dtls::HandleTimeout() {
  if (status_ != Status::Handshaking) return status_;
  const int r = DTLSv1_handle_timeout(ssl_.get());
  Flush();
  // A negative result from the timer step fails the session.
  if (r < 0) return Fail("handshake timed out");
  return status_;
}

std::optional<std::chrono::milliseconds> Dtls::NextTimeout() const {
  if (status_ != Status::Handshaking) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_.get(), &tv) != 1) return std::nullopt;
  // For example, 1 s and 500000 us give 1500 ms.
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

void Dtls::Close() {
  // Only a connected session sends close_notify, and only once; status becomes Closed without
  // waiting for the partner's reply.
  if (closeSent_ || status_ != Status::Connected) return;
  closeSent_ = true;
  SSL_shutdown(ssl_.get());
  Flush();
  ERR_clear_error();
  status_ = Status::Closed;
}

Dtls::Status Dtls::Fail(std::string why) {
  // Keeps the first reason; Flush still sends any alert OpenSSL queued.
  if (error_.empty()) error_ = std::move(why);
  ERR_clear_error();
  Flush();
  status_ = Status::Failed;
  return status_;
}

void Dtls::Flush() {
  // The memory BIO joins what OpenSSL wrote as separate datagrams; split it
  // into records again and pack whole records into datagrams up to the MTU.
  const size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return;
  std::vector<uint8_t> bytes(pending);
  const int n = BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
  if (n <= 0) return;
  bytes.resize(static_cast<size_t>(n));
  size_t start = 0, at = 0;
  while (at + kRecordHeader <= bytes.size()) {
    // The record's length field is in header bytes 11 and 12, and the full record is the header
    // plus that length.
    const size_t len = kRecordHeader + ((size_t{bytes[at + 11]} << 8) | bytes[at + 12]);
    // A truncated tail stays in the remaining bytes and goes out with the final send.
    if (at + len > bytes.size()) break;
    // With records of 800 and 600 bytes, the second would make 1400 > 1200, so the first 800 go
    // alone and the 600 start the next datagram. A single record over the MTU is still sent whole.
    if (at > start && at + len - start > static_cast<size_t>(kMtu)) {
      send_(bytes.data() + start, at - start);
      start = at;
    }
    at += len;
  }
  if (bytes.size() > start) send_(bytes.data() + start, bytes.size() - start);
}

}  // namespace morvanta::rtc::native
