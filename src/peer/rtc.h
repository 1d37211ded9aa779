#pragma once
// Our small WebRTC interface, implemented by our own data-channel stack
// (rtc_native.h). Only src/peer/rtc*.cpp see libnice, usrsctp and the DTLS
// code; everything else uses these types. The shapes follow the calls the session and files connections
// make: a peer connection with description/candidate/state/channel callbacks
// and a data channel with open/closed/message/buffered-amount callbacks.
//
// Threading contract of every implementation:
// - Callbacks of one connection and of its channels are delivered one at a
//   time, in order, on a thread that is not the caller's and not the stack's
//   network thread, so a callback may call any method here (including the
//   blocking getSelectedCandidatePair) without deadlock.
// - Setting a callback is thread-safe; a callback set to an empty function is
//   no longer called once the setter returns. The setter waits for a running
//   call of that callback to end (unless called from inside it), so do not
//   hold a lock that the callback takes while setting it.
// - Every method may be called from any thread and never throws.
// - An incoming channel reaches onDataChannel before any of its own callbacks,
//   so handlers set inside onDataChannel see its open and first message.
//   onOpen and onClosed are delivered at most once per channel.
// - close() of a connection delivers the Closed state (once) unless it was
//   already delivered.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::rtc {

struct IceServer {
  enum class Type { Stun, Turn };
  enum class RelayType { TurnUdp, TurnTcp, TurnTls };
  std::string hostname;
  uint16_t port = 3478;
  Type type = Type::Stun;
  std::string username;
  std::string password;
  RelayType relayType = RelayType::TurnUdp;
};

enum class TransportPolicy { All, Relay };

struct Configuration {
  std::vector<IceServer> iceServers;
  TransportPolicy iceTransportPolicy = TransportPolicy::All;
  // The program calls setLocalDescription itself.
  bool disableAutoNegotiation = true;
  uint16_t portRangeBegin = 1024;
  uint16_t portRangeEnd = 65535;
  // Gathers host candidates on the loopback interface only, for tests and
  // benchmarks that run both peers on one machine. Off in the product.
  bool loopbackOnly = false;
  // How much sent data SCTP itself may hold beyond what the partner has
  // acknowledged. bufferedAmount() does not see these bytes, so a sender that
  // paces by bufferedAmount wants this small; bulk transfers want it large
  // enough for the link's bandwidth times its round trip. At least
  // 2 × kMaxMessageSize, so the largest message always fits.
  size_t transportSendBuffer = 4 * 1024 * 1024;
};

// The largest message `send` accepts and the size our descriptions announce
// (a=max-message-size); a partner that announces less gets no more than that.
inline constexpr size_t kMaxMessageSize = 256 * 1024;
// `send` refuses a message that would push bufferedAmount() past this, safely
// below the 16 MiB a standard stack queues before it closes the channel.
inline constexpr uint64_t kMaxBufferedAmount = 15ull * 1024 * 1024;

// Numbered as the "[pc] state N" log line shows them.
enum class PeerState : int { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };

struct Description {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};

struct Candidate {
  std::string candidate;  // the SDP attribute text, "candidate:..." (without "a=")
  std::string mid;        // media id, "0" by default
};

struct CandidateInfo {
  std::string type;     // "host", "srflx", "prflx", "relay" or "unknown"
  std::string address;  // "ip:port"
};

struct CandidatePair {
  CandidateInfo local;
  CandidateInfo remote;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  using OpenHandler = std::function<void()>;
  using ClosedHandler = std::function<void()>;
  // `data` is valid only during the call.
  using MessageHandler = std::function<void(std::string_view data, bool binary)>;
  using BufferedAmountLowHandler = std::function<void()>;

  virtual void onOpen(OpenHandler cb) = 0;
  virtual void onClosed(ClosedHandler cb) = 0;
  virtual void onMessage(MessageHandler cb) = 0;
  virtual void onBufferedAmountLow(BufferedAmountLowHandler cb) = 0;

  // False when the channel is not open, when the message is larger than
  // kMaxMessageSize or than the partner's announced size, or when it would push the send queue past
  // kMaxBufferedAmount (standard stacks close a channel whose queue
  // overflows; we refuse instead and the channel stays open).
  virtual bool send(std::string_view data, bool binary) = 0;
  virtual bool isOpen() const = 0;
  virtual std::string label() const = 0;
  virtual uint64_t bufferedAmount() const = 0;
  // Bytes of this channel's connection that the transport itself holds
  // unsent beyond bufferedAmount (SCTP's queue above its congestion window,
  // shared by the connection's channels). A sender that paces the picture
  // adds it: on a slow link most of the backlog waits there.
  virtual uint64_t transportQueuedAmount() const { return 0; }
  virtual void setBufferedAmountLowThreshold(uint64_t bytes) = 0;
  virtual void close() = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  using DescriptionHandler = std::function<void(const Description&)>;
  using CandidateHandler = std::function<void(const Candidate&)>;
  using StateHandler = std::function<void(PeerState)>;
  using DataChannelHandler = std::function<void(std::shared_ptr<DataChannel>)>;

  virtual void onLocalDescription(DescriptionHandler cb) = 0;
  virtual void onLocalCandidate(CandidateHandler cb) = 0;
  virtual void onStateChange(StateHandler cb) = 0;
  virtual void onDataChannel(DataChannelHandler cb) = 0;

  // Reliable, ordered, negotiated in-band. nullptr on failure.
  virtual std::shared_ptr<DataChannel> createDataChannel(const std::string& label) = 0;
  // Creates the offer (no remote description yet) or the answer (after a
  // remote offer); the result arrives through onLocalDescription. Both
  // description calls wait for the network thread (a few seconds at most) and return
  // whether it took the description.
  virtual bool setLocalDescription() = 0;
  virtual bool setRemoteDescription(const Description& d) = 0;
  // Candidates that arrive before the remote description are kept and added
  // once it is set.
  virtual bool addRemoteCandidate(const Candidate& c) = 0;
  virtual std::optional<Description> localDescription() const = 0;
  virtual std::optional<Description> remoteDescription() const = 0;
  // From the transport statistics' selected pair; waits at most about 1 s.
  virtual std::optional<CandidatePair> getSelectedCandidatePair() = 0;
  virtual void close() = 0;
};

// Creates a connection on the process-wide factory (started on first use).
// nullptr on failure.
std::shared_ptr<PeerConnection> CreatePeerConnection(const Configuration& config);

// Stops the process-wide factory and its threads. Connections still alive are
// closed first; the callback threads of connections that are gone have ended
// when it returns true. Returns false when the clean-up did not finish within
// `bound` (so do not call it from a callback).
bool Cleanup(std::chrono::milliseconds bound);

// Pure SDP helpers.
// The description without its "a=candidate:" and "a=end-of-candidates" lines.
std::string StripCandidates(std::string_view sdp);
// The type word after "typ" in a candidate line, or "unknown".
std::string CandidateTypeOf(std::string_view candidate);
// The description with "a=max-message-size:<bytes>" as the only such line of
// each data (m=application) section.
std::string AnnounceMaxMessageSize(std::string_view sdp, size_t bytes);
// The largest message the partner's description accepts, capped at
// kMaxMessageSize: 65536 when it announces nothing or something unreadable,
// kMaxMessageSize when it announces 0 (no limit).
size_t PartnerMaxMessageSize(std::string_view sdp);

}  // namespace morvanta::rtc
