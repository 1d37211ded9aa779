#pragma once
// One negotiated peer connection, as both the session link and the files
// link use it: made from the ICE configuration under the relay-only policy,
// its local description and candidates going out (filtered by that policy),
// the partner's coming in, its state changes mapped to what the links act
// on, the selected-path report, the DTLS fingerprints the channel proofs are
// made over, and a close that silences every callback first.
//
// The owner's channels and protocols stay with the owner; this class knows
// nothing of signalling message formats or sessions.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/role.h"
#include "peer/negotiation.h"
#include "peer/rtc.h"
#include "peer/verifier.h"

namespace morvanta {

// How connections are made; the default one uses the ICE configuration and
// our own stack, tests give their own.
struct PeerBackend {
  // std::nullopt when the ICE server list is malformed.
  std::function<std::optional<rtc::Configuration>(const Json& iceServers, bool relayOnly)> makeConfiguration;
  // nullptr on failure.
  std::function<std::shared_ptr<rtc::PeerConnection>(const rtc::Configuration& config)> createConnection;
};

// What a state change means to the links: Disconnected, Failed and Closed
// are the ends of a connection.
enum class ConnectionEvent { Connecting, Connected, Disconnected, Failed, Closed };
ConnectionEvent EventOf(rtc::PeerState state);
// Disconnected, Failed or Closed.
bool IsConnectionEnd(ConnectionEvent event);

// How a link reports its selected path in the log.
struct PathReportFormat {
  std::string_view tag;    // "[tag] selected pair: ..."
  bool addresses = false;  // the pair's addresses after their types
  std::string_view label;  // "[result] label = DIRECT (P2P)"
};
inline constexpr PathReportFormat kSessionPathReport{"ice", false, "PATH"};
inline constexpr PathReportFormat kFilesPathReport{"files-ice", true, "FILES PATH"};
// The two log lines of a path report.
std::vector<std::string> PathReportLines(const SelectedPath& path, const PathReportFormat& format);

struct NegotiationSettings {
  bool relayOnly = false;
  // SCTP's own send buffer; the configuration's default when not given.
  std::optional<size_t> transportSendBuffer;
  // The state lines read "[logTag] state N".
  std::string logTag = "pc";
};

class NegotiatedConnection : public std::enable_shared_from_this<NegotiatedConnection> {
 public:
  // Every member may be empty. None runs once `current` returns false or
  // after Close().
  struct Callbacks {
    // The local description as it is signalled (relay-only: no candidates in it).
    std::function<void(const rtc::Description&)> localDescription;
    // Only the candidates that are signalled (relay-only: relayed ones).
    std::function<void(const rtc::Candidate&)> localCandidate;
    // Every state change, after its "[tag] state N" line.
    std::function<void(ConnectionEvent)> stateChange;
    // A channel the partner opened (never null).
    std::function<void(std::shared_ptr<rtc::DataChannel>)> dataChannel;
    // The owner's guard (its session epoch or connection generation).
    std::function<bool()> current;
  };

  enum class Status { Created, BadConfiguration, Failed };
  struct Made {
    Status status = Status::Failed;
    std::shared_ptr<NegotiatedConnection> connection;  // set when Created
    size_t iceServers = 0;                             // in the configuration used
  };
  // Builds the configuration from `iceServers` and creates the connection;
  // no callback is installed yet (Listen).
  static Made Create(const PeerBackend& backend, const Json& iceServers, NegotiationSettings settings);

  struct Key;  // lets std::make_shared reach the constructor, nobody else
  NegotiatedConnection(const Key&, std::shared_ptr<rtc::PeerConnection> peer, NegotiationSettings settings);
  NegotiatedConnection(const NegotiatedConnection&) = delete;
  NegotiatedConnection& operator=(const NegotiatedConnection&) = delete;

  // Installs the callbacks (once, before the negotiation starts).
  void Listen(Callbacks callbacks);

  bool RelayOnly() const { return settings_.relayOnly; }
  // nullptr on failure.
  std::shared_ptr<rtc::DataChannel> CreateChannel(const std::string& label);
  // The offer, or the answer once a remote offer is set; it goes out through
  // Callbacks::localDescription.
  bool CreateLocalDescription();
  bool SetRemoteDescription(const rtc::Description& description);
  bool AddRemoteCandidate(const rtc::Candidate& candidate);

  // Logs the selected pair in `format` and returns it; nothing without one.
  std::optional<SelectedPath> ReportPath(const PathReportFormat& format);
  // Both DTLS fingerprints, assigned to host and viewer by `ownRole`.
  SessionFingerprints Fingerprints(Role ownRole) const;

  // Clears every callback, then closes; no callback runs after it returns.
  // Ignores every failure (it may run on a teardown thread). Idempotent.
  void Close();
  // Closes but keeps the callbacks: the owner sees the Closed state (the
  // files link rebuilds a connection whose proof failed).
  void CloseReportingState();
  bool Closed() const { return closed_; }

  // The connection underneath (tests compare it with their fakes).
  const std::shared_ptr<rtc::PeerConnection>& Peer() const { return peer_; }

 private:
  bool Live() const;

  const std::shared_ptr<rtc::PeerConnection> peer_;
  const NegotiationSettings settings_;
  Callbacks callbacks_;  // set once by Listen, before any callback can run
  std::atomic<bool> closed_{false};
};

}  // namespace morvanta
