// A DCEP message from the partner (an SCTP message of PPID 50). Property: a
// message read back writes out byte for byte as it came (the parser takes
// only the exact layout) and reads back with the same fields.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "peer/rtc_native_dcep.h"

using namespace morvanta::rtc::native;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const DcepParse parsed = ParseDcep(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.message) {
    FUZZ_CHECK(!parsed.error.empty());
    return 0;
  }
  const DcepMessage& in = *parsed.message;
  const std::string bytes = in.kind == DcepMessage::Kind::Ack ? BuildDcepAck() : BuildDcepOpen(in.open);
  FUZZ_CHECK(bytes == std::string_view(reinterpret_cast<const char*>(data), size));
  const DcepParse again = ParseDcep(bytes);
  FUZZ_CHECK(again.message && again.message->kind == in.kind);
  if (in.kind == DcepMessage::Kind::Open) {
    const DcepOpen& a = in.open;
    const DcepOpen& b = again.message->open;
    FUZZ_CHECK(a.channelType == b.channelType && a.priority == b.priority && a.reliability == b.reliability);
    FUZZ_CHECK(a.label == b.label && a.protocol == b.protocol);
  }
  return 0;
}
