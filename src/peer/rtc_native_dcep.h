#pragma once
// The Data Channel Establishment Protocol (RFC 8832) and the payload
// protocol identifiers of data channels (RFC 8831), as pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvanta::rtc::native {

// SCTP payload protocol identifiers.
enum Ppid : uint32_t {
  kPpidDcep = 50,
  kPpidString = 51,
  kPpidBinary = 53,
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

// Channel types of DATA_CHANNEL_OPEN.
enum ChannelType : uint8_t {
  kReliable = 0x00,
  kReliableUnordered = 0x80,
  kPartialRexmit = 0x01,
  kPartialRexmitUnordered = 0x81,
  kPartialTimed = 0x02,
  kPartialTimedUnordered = 0x82,
};

struct DcepOpen {
  uint8_t channelType = kReliable;
  uint16_t priority = 0;
  uint32_t reliability = 0;
  std::string label;
  std::string protocol;
};

struct DcepMessage {
  enum class Kind { Open, Ack } kind = Kind::Ack;
  DcepOpen open;  // for Open
};

struct DcepParse {
  std::optional<DcepMessage> message;
  std::string error;  // why not, when `message` is empty
};

// Labels and protocols are at most 65535 bytes (their 16-bit lengths); longer
// ones are cut there, so callers check them first.
std::string BuildDcepOpen(const DcepOpen& open);
std::string BuildDcepAck();
// Refuses an unknown message type, an unknown channel type, a message shorter
// than its header, lengths that do not add up to the message size exactly.
DcepParse ParseDcep(std::string_view message);

// The PPID of a user message and the bytes that go on the wire: an empty
// message travels as one zero byte under the "empty" PPIDs (RFC 8831 6.6).
uint32_t PpidFor(bool binary, bool empty);
// How a received user message is delivered: nullopt for a PPID that is not
// one of the four user PPIDs. `empty` means the payload is to be dropped.
struct UserPayload {
  bool binary = false;
  bool empty = false;
};
std::optional<UserPayload> ClassifyPpid(uint32_t ppid);

}  // namespace morvanta::rtc::native
