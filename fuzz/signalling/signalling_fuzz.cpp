// Input from the signalling server and the update site. The first byte picks
// the parser, the rest is what the server sent:
//   0  a signalling message (and the ICE server lists it carries)
//   1  a registration answer: two bytes of HTTP status (little-endian), body
//   2  an update manifest, checked without a key, with our key and with a
//      configured key that is not a key
//   3  an update public key in text, and a signature in text
//   4  an ICE server list alone
// Beyond not crashing: what is parsed and written again the way the program
// writes it parses to the same value, and a manifest signed over its exact
// fields verifies while a changed signature does not.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/hex.h"
#include "core/json.h"
#include "fuzz_check.h"
#include "net/messages.h"
#include "net/registration.h"
#include "peer/ice_config.h"
#include "update/manifest.h"
#include "update/signature.h"

using namespace morvanta;

namespace {

constexpr std::string_view kSite = "https://updates.example.com:8443";

bool SameServers(const std::vector<rtc::IceServer>& a, const std::vector<rtc::IceServer>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].hostname != b[i].hostname || a[i].port != b[i].port || a[i].type != b[i].type ||
        a[i].username != b[i].username || a[i].password != b[i].password || a[i].relayType != b[i].relayType)
      return false;
  }
  return true;
}

// The list as a server would send it for these servers.
Json ServerList(const std::vector<rtc::IceServer>& servers) {
  Json list = Json::array();
  for (const auto& s : servers) {
    const bool turn = s.type == rtc::IceServer::Type::Turn;
    Json element{{"urls", std::string(turn ? "turn:" : "stun:") + s.hostname + ":" + std::to_string(s.port)}};
    if (turn) {
      element["username"] = s.username;
      element["credential"] = s.password;
    }
    list.push_back(std::move(element));
  }
  return list;
}

void CheckIceList(const Json& list) {
  const auto servers = ParseIceServers(list);
  if (!servers) return;
  for (const auto& s : *servers) {
    FUZZ_CHECK(!s.hostname.empty());
    FUZZ_CHECK(s.hostname.find_first_of(":?") == std::string::npos);
  }
  const auto again = ParseIceServers(ParseJson(DumpCompact(ServerList(*servers))).value_or(Json()));
  FUZZ_CHECK(again && SameServers(*servers, *again));
  const auto relays = MakeRtcConfiguration(list, /*relayOnly=*/true);
  FUZZ_CHECK(relays && relays->iceTransportPolicy == rtc::TransportPolicy::Relay);
}

// The message as this program's own writer spells it, for the kinds it writes.
std::optional<std::string> Rewritten(const SigMessage& m) {
  switch (m.type) {
    case SigType::AuthChallenge: return BuildAuthChallenge(m.nh);
    case SigType::AuthProof: return BuildAuthProof(m.nv, m.proof, m.relay);
    case SigType::Offer: return m.hasSdp ? std::optional(BuildOffer(m.sdp)) : std::nullopt;
    case SigType::Answer: return m.hasSdp ? std::optional(BuildAnswer(m.sdp)) : std::nullopt;
    case SigType::FilesOffer: return m.hasSdp ? std::optional(BuildFilesOffer(m.sdp, m.relay)) : std::nullopt;
    case SigType::FilesAnswer: return m.hasSdp ? std::optional(BuildFilesAnswer(m.sdp, m.relay)) : std::nullopt;
    case SigType::Candidate:
      return m.hasCandidate ? std::optional(BuildCandidate(m.candidate, m.mid)) : std::nullopt;
    case SigType::FilesCandidate:
      return m.hasCandidate ? std::optional(BuildFilesCandidate(m.candidate, m.mid)) : std::nullopt;
    case SigType::Notice:
    case SigType::Error:
      return DumpCompact(Json{{"message", m.message}, {"type", m.typeText}});
    default:
      return std::nullopt;
  }
}

void CheckSignalMessage(std::string_view text) {
  SigMessage m;
  if (!ParseSignalMessage(text, m)) return;
  FUZZ_CHECK(m.message.size() <= kNoticeTextMax);
  if (auto again = Rewritten(m)) {
    SigMessage n;
    FUZZ_CHECK(ParseSignalMessage(*again, n));
    FUZZ_CHECK(n.type == m.type && n.typeText == m.typeText);
    FUZZ_CHECK(n.nh == m.nh && n.nv == m.nv && n.proof == m.proof && n.relay == m.relay);
    FUZZ_CHECK(n.sdp == m.sdp && n.hasSdp == m.hasSdp);
    FUZZ_CHECK(n.candidate == m.candidate && n.hasCandidate == m.hasCandidate && n.mid == m.mid);
    FUZZ_CHECK(n.message == m.message);
  }
  CheckIceList(m.iceServers);
  if (!m.filesIceServers.is_null()) CheckIceList(m.filesIceServers);
  // Whether a message is acted upon, in every state either role can be in.
  for (int bits = 0; bits < 128; ++bits) {
    HostSignalState host{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) ? m.from : "123456789",
                         (bits & 16) != 0, (bits & 32) != 0, (bits & 64) != 0};
    const bool acts = HostShouldAct(m, host);
    if (acts && m.type == SigType::AuthProof) FUZZ_CHECK(IsHexDigits(m.nv, 32) && IsHexDigits(m.proof, 64));
    if (bits < 8) (void)ViewerShouldAct(m, {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0});
  }
}

void CheckRegistration(std::string_view input) {
  if (input.size() < 2) return;
  const int status = static_cast<uint8_t>(input[0]) | static_cast<uint8_t>(input[1]) << 8;
  const Registration r = ReadRegistrationAnswer(status, input.substr(2));
  FUZZ_CHECK(r.ok == r.error.empty());
  if (!r.ok) {
    FUZZ_CHECK(r.id.empty() && r.secret.empty());
    return;
  }
  FUZZ_CHECK(status == 200);
  const Registration again = ReadRegistrationAnswer(200, DumpCompact(Json{{"id", r.id}, {"secret", r.secret}}));
  FUZZ_CHECK(again.ok && again.id == r.id && again.secret == r.secret);
}

// A fixed Ed25519 key pair, so that the fuzzer can sign what it made up.
struct TestSigner {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  UpdatePublicKey publicKey{};
  TestSigner() {
    std::array<uint8_t, 32> seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
    key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    size_t len = publicKey.size();
    FUZZ_CHECK(key && EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &len) == 1 && len == 32);
  }
  std::string Sign(std::string_view text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    uint8_t sig[64];
    size_t len = sizeof sig;
    FUZZ_CHECK(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1);
    FUZZ_CHECK(EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const uint8_t*>(text.data()), text.size()) == 1);
    return Base64Encode(std::span<const uint8_t>(sig, len));
  }
};

const TestSigner& Signer() {
  static const TestSigner signer;
  return signer;
}

void CheckManifest(std::string_view text) {
  const auto object = ParseJsonObject(text);
  if (!object) return;
  UpdateManifest m = ReadManifest(*object);
  const UpdateKeySetting none{};
  const UpdateKeySetting ours{true, Signer().publicKey};
  const UpdateKeySetting broken{true, std::nullopt};
  const bool rulesHold = ManifestValid(m, kSite, none);
  if (rulesHold) {
    FUZZ_CHECK(m.url.rfind(std::string(kSite) + "/", 0) == 0);
    FUZZ_CHECK(IsLowerHex(m.sha256, 64));
  }
  FUZZ_CHECK(!ManifestValid(m, kSite, broken));
  const bool signedValid = ManifestValid(m, kSite, ours);
  FUZZ_CHECK(!signedValid || rulesHold);

  // Written again as the site would serve it, the manifest reads the same.
  const UpdateManifest again = ReadManifest(
      ParseJsonObject(DumpCompact(Json{{"sha256", m.sha256}, {"sig", m.sig}, {"url", m.url}, {"version", m.version}}))
          .value_or(Json::object()));
  FUZZ_CHECK(again.version == m.version && again.url == m.url && again.sha256 == m.sha256 && again.sig == m.sig);

  // Signed over its exact fields it verifies; with one byte of the signature
  // changed it does not.
  m.sig = Signer().Sign(ManifestSignedText(m.version, m.url, m.sha256));
  FUZZ_CHECK(ManifestValid(m, kSite, ours) == rulesHold);
  m.sig[0] = m.sig[0] == 'A' ? 'B' : 'A';
  FUZZ_CHECK(!ManifestValid(m, kSite, ours));
}

void CheckKeyAndSignature(std::string_view text) {
  if (const auto key = ParseUpdatePublicKey(text)) {
    FUZZ_CHECK(ParseUpdatePublicKey(ToHex(std::span<const uint8_t>(*key))) == key);
    FUZZ_CHECK(ParseUpdatePublicKey(Base64Encode(std::span<const uint8_t>(*key))) == key);
  }
  (void)VerifyManifestSignature(Signer().publicKey, "1.2.3\nhttps://x/y\n", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: CheckSignalMessage(rest); break;
    case 1: CheckRegistration(rest); break;
    case 2: CheckManifest(rest); break;
    case 3: CheckKeyAndSignature(rest); break;
    case 4:
      if (auto list = ParseJson(rest)) CheckIceList(*list);
      break;
  }
  return 0;
}
