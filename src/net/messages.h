#pragma once
// Every signalling message the program sends or receives. Senders call a
// Build* function and hand the text to SigSocket::Send; receivers call
// ParseSignalMessage once and then ask HostShouldAct / ViewerShouldAct
// whether the message may be acted upon in their current state.
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace morvanta {

// ---- Sent messages: compact JSON, keys in ascending byte order. ----

// POST /register body: {"app_version":"0.7.4"}.
std::string BuildRegisterRequest();
// First message on every socket (app: own ID and secret; viewer: the app's).
std::string BuildHello(std::string_view dev, std::string_view secret);
std::string BuildAuthChallenge(std::string_view nh);
std::string BuildAuthFail();
std::string BuildAccept();
std::string BuildReject();
std::string BuildAuthProof(std::string_view nv, std::string_view proof, bool relay);
std::string BuildOffer(std::string_view sdp);
std::string BuildAnswer(std::string_view sdp);
std::string BuildCandidate(std::string_view candidate, std::string_view mid);
std::string BuildFilesOffer(std::string_view sdp, bool relay);
std::string BuildFilesAnswer(std::string_view sdp, bool relay);
std::string BuildFilesCandidate(std::string_view candidate, std::string_view mid);
// Fixed text {"type":"path","path":"DIRECT"} or ...:"RELAY"}.
std::string BuildPath(bool relay);

// ---- Received messages. ----

// Received messages of at most this many bytes are parsed; longer ones dropped.
inline constexpr size_t kMaxSignalMessageBytes = 65536;
// Receipt limits of the user-visible texts, cut on a character boundary.
inline constexpr size_t kNoticeTextMax = 300;
inline constexpr size_t kErrorTextMax = 200;

enum class SigType {
  Other,  // no `type`, a type this program does not receive, or not a string
  Registered,
  AuthRequest,
  AuthProof,
  Ice,
  Notice,
  AuthChallenge,
  Accept,
  Offer,
  Answer,
  Candidate,
  FilesOffer,
  FilesAnswer,
  FilesCandidate,
  Error,
  PeerLeft,
};

// One received message with the fields the program uses; absent fields and
// fields of another JSON type read as the listed default.
struct SigMessage {
  std::string typeText;  // `type` as received ("" when absent)
  SigType type = SigType::Other;
  bool isFilesType = false;  // typeText begins with "f-": for the file-transfer connection only

  // `filesIceServers` when it is a non-empty array; else null.
  Json filesIceServers;
  // `iceServers` of `ice` and `accept` as received (the ICE list parser
  // refuses what is not a list of servers), or an empty array when absent.
  Json iceServers = Json::array();

  std::string from;     // auth-request, auth-proof ("")
  std::string nh;       // auth-challenge
  std::string nv;       // auth-proof
  std::string proof;    // auth-proof
  bool relay = false;   // auth-proof, f-offer, f-answer
  std::string sdp;      // offer, answer, f-offer, f-answer
  bool hasSdp = false;  // `sdp` was a string
  std::string candidate;
  bool hasCandidate = false;  // `candidate` was a string
  std::string mid = "0";
  // notice: first 300 bytes, error: first 200 bytes of `message` ("").
  std::string message;
};

// Parses one received text: at most 65536 bytes, JSON, an object. Anything
// else gives false and leaves `out` unspecified. Never throws.
bool ParseSignalMessage(std::string_view text, SigMessage& out);

// The app's state that decides whether a message is acted upon.
struct HostSignalState {
  bool incomingSession = false;    // an accepted attempt or a running session
  bool promptOpen = false;         // the incoming-connection prompt is showing
  bool challengePending = false;   // an auth-challenge was sent and not yet answered
  std::string pendingFrom;         // `from` of the pending auth-request
  bool awaitingIce = false;        // accepted, waiting for `ice`
  bool sessionConnection = false;  // the session peer connection exists
  bool filesConnection = false;    // the file-transfer connection exists
};

// The viewer's state for the same decision.
struct ViewerSignalState {
  bool sessionConnection = false;
  bool proofSent = false;  // the verification context holds a host nonce
  bool filesConnection = false;
};

// True when the app acts on `m`. registered, notice, error and peer-left are
// always acted upon; message kinds the app does not handle give false.
bool HostShouldAct(const SigMessage& m, const HostSignalState& s);
// True when the viewer acts on `m`; same rules for the viewer's kinds.
bool ViewerShouldAct(const SigMessage& m, const ViewerSignalState& s);

// True when `text` is exactly `length` hexadecimal digits of either case.
bool IsHexDigits(std::string_view text, size_t length);

// What a dispatcher logs when something other than the message failed (a
// missing handler or another wiring fault), so that such a fault is never
// taken for a malformed message: "[sig] handler fault on <type>: <what>".
void LogSignalHandlerFault(std::string_view type, const std::exception& fault);

}  // namespace morvanta
