/*
 * Encodes and decodes the two DCEP messages as byte strings, and maps user-message flags to and
 * from PPIDs, all without state. An open message is a 12-byte header followed by the label and
 * protocol bytes. The header fields are in network byte order: Put16/Put32 write them and
 * Get16/Get32 read them back. ParseDcep returns a DcepParse that holds either a message with an
 * empty error or a reason with no message.
 */
#include "peer/rtc_native_dcep.h"

namespace morvanta::rtc::native {
namespace {

constexpr uint8_t kTypeOpen = 0x03;
constexpr uint8_t kTypeAck = 0x02;
// Bytes before the label: 1 type, 1 channel type, 2 priority, 4 reliability, 2 label length and 2
// protocol length.
constexpr size_t kOpenHeader = 12;

// Appends high byte first, so 0x1234 becomes 0x12 then 0x34.
void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}
// Reads s[at] and s[at+1] unchecked; ParseDcep calls it only inside the 12-byte header it has
// already length-checked.
uint16_t Get16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}
uint32_t Get32(std::string_view s, size_t at) { return (uint32_t{Get16(s, at)} << 16) | Get16(s, at + 2); }

bool KnownChannelType(uint8_t t) {
  switch (t) {
    case kReliable:
    case kReliableUnordered:
    case kPartialRexmit:
    case kPartialRexmitUnordered:
    case kPartialTimed:
    case kPartialTimedUnordered:
      return true;
    default:
      return false;
  }
}

DcepParse Fail(std::string why) { return DcepParse{std::nullopt, std::move(why)}; }

}  // namespace

std::string BuildDcepOpen(const DcepOpen& open) {
  // Cut to 65535 bytes so the length still fits the 16-bit field written below; a 70000-byte label
  // goes out as its first 65535 bytes.
  const std::string_view label = std::string_view(open.label).substr(0, 0xffff);
  const std::string_view protocol = std::string_view(open.protocol).substr(0, 0xffff);
  std::string out;
  out.reserve(kOpenHeader + label.size() + protocol.size());
  out += static_cast<char>(kTypeOpen);
  out += static_cast<char>(open.channelType);
  Put16(out, open.priority);
  Put32(out, open.reliability);
  Put16(out, static_cast<uint16_t>(label.size()));
  Put16(out, static_cast<uint16_t>(protocol.size()));
  out.append(label);
  out.append(protocol);
  return out;
}

std::string BuildDcepAck() { return std::string(1, static_cast<char>(kTypeAck)); }

DcepParse ParseDcep(std::string_view m) {
  if (m.empty()) return Fail("empty message");
  const auto type = static_cast<uint8_t>(m[0]);
  if (type == kTypeAck) {
    // An acknowledgement is exactly one byte.
    if (m.size() != 1) return Fail("acknowledgement with trailing bytes");
    return DcepParse{DcepMessage{DcepMessage::Kind::Ack, {}}, {}};
  }
  if (type != kTypeOpen) return Fail("unknown message type");
  if (m.size() < kOpenHeader) return Fail("open message shorter than its header");
  DcepMessage out{DcepMessage::Kind::Open, {}};
  out.open.channelType = static_cast<uint8_t>(m[1]);
  if (!KnownChannelType(out.open.channelType)) return Fail("unknown channel type");
  out.open.priority = Get16(m, 2);
  out.open.reliability = Get32(m, 4);
  const size_t labelLen = Get16(m, 8);
  const size_t protocolLen = Get16(m, 10);
  // The sizes must add up exactly: with labelLen 3 and protocolLen 0 the message must be 15 bytes,
  // and 14 or 16 fail.
  if (m.size() != kOpenHeader + labelLen + protocolLen) return Fail("lengths do not match the message size");
  out.open.label = std::string(m.substr(kOpenHeader, labelLen));
  out.open.protocol = std::string(m.substr(kOpenHeader + labelLen, protocolLen));
  return DcepParse{std::move(out), {}};
}

// Each binary/string and empty/non-empty combination gets its own PPID; ClassifyPpid below turns
// those four back into the flags.
uint32_t PpidFor(bool binary, bool empty) {
  if (binary) return empty ? kPpidBinaryEmpty : kPpidBinary;
  return empty ? kPpidStringEmpty : kPpidString;
}

std::optional<UserPayload> ClassifyPpid(uint32_t ppid) {
  switch (ppid) {
    case kPpidString:
      return UserPayload{false, false};
    case kPpidBinary:
      return UserPayload{true, false};
    case kPpidStringEmpty:
      return UserPayload{false, true};
    case kPpidBinaryEmpty:
      return UserPayload{true, true};
    default:
      return std::nullopt;
  }
}

}  // namespace morvanta::rtc::native
