// A partner's session description. Property: whatever is read back writes
// out as our own description and reads back the same (credentials, role,
// fingerprint, mid, SCTP port, message size, candidates).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "peer/rtc_native_sdp.h"

using namespace morvanta::rtc::native;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const SdpParse parsed = ParseSessionDescription(text);
  if (!parsed.session) {
    FUZZ_CHECK(!parsed.error.empty());
    return 0;
  }
  const RemoteSession& in = *parsed.session;
  FUZZ_CHECK(!in.fingerprints.empty());
  const Fingerprint* sha256 = nullptr;
  for (const auto& f : in.fingerprints)
    if (f.algorithm == "sha-256" && f.bytes.size() == 32) sha256 = &f;
  if (!sha256) return 0;  // we write SHA-256 only

  LocalSession out;
  out.type = "offer";
  out.sessionId = 7;
  out.iceUfrag = in.iceUfrag;
  out.icePwd = in.icePwd;
  out.sha256 = sha256->bytes;
  out.setup = in.setup;
  out.mid = in.mid.empty() ? "0" : in.mid;  // a section without one: we always name ours
  out.sctpPort = in.sctpPort;
  out.maxMessageSize = in.maxMessageSize.value_or(65536);
  out.candidates = in.candidates;
  const SdpParse again = ParseSessionDescription(BuildSessionDescription(out));
  FUZZ_CHECK(again.session);
  const RemoteSession& back = *again.session;
  FUZZ_CHECK(back.iceUfrag == in.iceUfrag && back.icePwd == in.icePwd);
  FUZZ_CHECK(back.setup == in.setup);
  FUZZ_CHECK(back.mid == out.mid);
  FUZZ_CHECK(back.sctpPort == in.sctpPort);
  FUZZ_CHECK(back.maxMessageSize == out.maxMessageSize);
  FUZZ_CHECK(back.candidates == in.candidates);
  FUZZ_CHECK(back.fingerprints.size() == 1 && back.fingerprints[0].bytes == sha256->bytes);
  return 0;
}
