/*
 * Runs a second WebRTC peer connection that carries file browsing and transfers between viewer and
 * host. The viewer offers it, and the host answers "f-offer" signals. Each new or stopped
 * connection bumps generation_, so callbacks of the replaced one go quiet. Once the "files"
 * channel opens, each side sends a MAC proof. Until the partner's proof matches, only Auth text is
 * acted on and binary data is dropped. After that, text goes to the sender (ready, result), the
 * window (listing) or ServeRequest, and binary chunks go to the receiver. mutex_ guards the
 * connection, channel and ICE list, and requestedMutex_ guards the requested names and receive
 * folder.
 */
#include "files/files_link.h"

#include <thread>
#include <utility>

#include "core/log.h"
#include "files/paths.h"
#include "net/messages.h"
#include "peer/negotiation.h"

namespace morvanta {
namespace fs = std::filesystem;

namespace {

// Closes what a replaced or stopped connection left, off every callback thread.
void CloseDetached(std::shared_ptr<NegotiatedConnection> connection, std::shared_ptr<rtc::DataChannel> channel) {
  // With both null no thread is started.
  if (!connection && !channel) return;
  // A detached thread holds the last references, so the close never runs on the caller's thread,
  // which may be a library callback thread.
  std::thread([connection = std::move(connection), channel = std::move(channel)] {
    // Handlers are cleared before closing, so the old channel cannot call back into a link that
    // has moved on.
    if (channel) {
      channel->onMessage(nullptr);
      channel->onOpen(nullptr);
      channel->onClosed(nullptr);
      channel->onBufferedAmountLow(nullptr);
      channel->close();
    }
    if (connection) connection->Close();
  }).detach();
}

// The listing, cut so that its message stays within what the partner reads.
Json FittingListing(const std::string& path, Json entries, const std::string& home) {
  Json listing = MakeListing(path, entries, home);
  // A listing that fits whole costs a single serialization.
  if (SerializeFilesMessage(listing).size() <= kMaxFilesText) return listing;
  // Drop entries from the end until it fits (bisect on the count).
  size_t lo = 0, hi = entries.size();
  while (lo < hi) {
    // Takes the upper midpoint so that lo = mid always makes progress; with lo 0 and hi 1 it tests
    // 1 rather than looping on 0.
    const size_t mid = (lo + hi + 1) / 2;
    Json part(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(mid));
    if (SerializeFilesMessage(MakeListing(path, part, home)).size() <= kMaxFilesText)
      lo = mid;
    else
      hi = mid - 1;
  }
  // lo is the largest entry count found to fit; with lo 0 the listing carries no entries.
  Json part(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(lo));
  return MakeListing(path, std::move(part), home);
}

}  // namespace

// The sender and receiver reach this object through lambdas that capture this, which is why the
// destructor stops both first. Without an e2e context the verifier uses noContext_.
FilesLink::FilesLink(FilesLinkPorts ports)
    : ports_(std::move(ports)),
      verifier_(ports_.role, ProofPurpose::Files, ports_.e2e ? *ports_.e2e : noContext_),
      receiver_(ReceiverPorts{
          [this](const Json& m, const std::function<bool()>& current) { return SendFilesMessageIf(m, current); },
          [this](const std::string& dest) {
            // The viewer always saves into its chosen folder and ignores dest; the host resolves
            // dest through the injected hook or ResolveHostDestination.
            if (ports_.role == Role::Viewer) return ViewerDestination();
            return ports_.hostDestination ? ports_.hostDestination(dest) : ResolveHostDestination(dest);
          },
          ports_.role == Role::Viewer
              ? std::function<bool(const std::string&)>([this](const std::string& c) { return Requested(c); })
              : nullptr,
          ports_.freeSpace ? ports_.freeSpace : std::function<std::optional<uint64_t>(const fs::path&)>(FreeSpace),
          [this](const std::string& text, int percent) { SetTransferStatus(text, percent); },
          [this](const fs::path& target) {
            if (ports_.fileReceived) ports_.fileReceived(target);
          },
          [this] {
            // Asks the viewer's window to reload its local listing.
            if (ports_.windowEvent) ports_.windowEvent(Json{{"op", "refreshLocal"}});
          }}),
      sender_(
          SenderPorts{
              ports_.role == Role::Host,
              [this](std::chrono::seconds s, const std::function<bool()>& cancelled) {
                return WaitFilesReady(s, cancelled);
              },
              [this](const Json& m, const StillCurrent& current) { return SendFilesMessageIf(m, current); },
              [this] {
                // The sender reads the current channel under mutex_; it is null between sessions.
                std::lock_guard<std::mutex> lock(mutex_);
                return channel_;
              },
              [this] { return ChannelOpen(); },
              [this] { return ports_.session->Ending(); },
              [this](const std::string& text, int percent) { SetTransferStatus(text, percent); }},
          ports_.senderTimings) {}

FilesLink::~FilesLink() {
  // Both call back into this object: they end before any member goes.
  sender_.Stop();
  receiver_.Stop();
}

// --- connection -----------------------------------------------------------------

void FilesLink::SetIceServers(const Json& list) {
  // An empty or non-array list keeps the servers already held.
  if (!list.is_array() || list.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  iceServers_ = list;
}

bool FilesLink::HasIceServers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !iceServers_.empty();
}

bool FilesLink::StartFilesConnection(bool offerer) {
  // Only the offerer decides relay-only here; an answerer's relayOnly_ was already set from the
  // offer in HandleFilesSignal.
  if (offerer) relayOnly_ = ports_.relayRequested && ports_.relayRequested();
  const bool relayOnly = relayOnly_;
  Json servers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    servers = iceServers_;
  }
  NegotiationSettings settings;
  settings.relayOnly = relayOnly;
  settings.logTag = "fpc";
  auto made = NegotiatedConnection::Create(ports_.backend, servers, std::move(settings));
  // A rejected ICE server list is logged apart from other creation failures.
  if (made.status == NegotiatedConnection::Status::BadConfiguration) {
    Log("[files] files ICE servers unusable, no files connection");
    return false;
  }
  if (!made.connection) {
    Log("[files] could not create the files connection");
    return false;
  }
  auto connection = std::move(made.connection);
  // The new generation is taken before the swap, so callbacks bound to it pass callbacks.current
  // from the start, and those of the replaced connection stop passing.
  const uint32_t generation = ++generation_;
  std::shared_ptr<NegotiatedConnection> previous;
  std::shared_ptr<rtc::DataChannel> previousChannel;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old connection and channel are swapped out under the lock and closed outside it;
    // verification starts over for the new channel.
    previous = std::exchange(connection_, connection);
    previousChannel = std::exchange(channel_, nullptr);
    channelOpen_ = false;
    verifier_.SetVerified(false);
  }
  CloseDetached(std::move(previous), std::move(previousChannel));
  Log("[files] new files PeerConnection (" + std::to_string(made.iceServers) + " ICE servers, " +
      (relayOnly ? "relay only" : "P2P first") + ")");

  // Callbacks hold only a weak pointer, so a destroyed link is never touched; if no shared_ptr
  // owns this object, the pointer is empty and every callback does nothing.
  std::weak_ptr<FilesLink> weak = weak_from_this();
  NegotiatedConnection::Callbacks callbacks;
  callbacks.current = [weak, generation] {
    auto self = weak.lock();
    return self && self->generation_ == generation;
  };
  // The description type picks offer or answer; relayOnly travels with it so the host can match
  // it.
  callbacks.localDescription = [weak, relayOnly](const rtc::Description& d) {
    if (auto self = weak.lock()) {
      self->ports_.signalling->SendSignal(d.type == "offer" ? BuildFilesOffer(d.sdp, relayOnly)
                                                            : BuildFilesAnswer(d.sdp, relayOnly));
    }
  };
  callbacks.localCandidate = [weak](const rtc::Candidate& c) {
    if (auto self = weak.lock()) self->ports_.signalling->SendSignal(BuildFilesCandidate(c.candidate, c.mid));
  };
  callbacks.stateChange = [weak, generation](ConnectionEvent event) {
    if (auto self = weak.lock()) self->OnConnectionEvent(event, generation);
  };
  // Only the answerer waits for the partner's channel, and it attaches only one labelled "files".
  if (!offerer) {
    callbacks.dataChannel = [weak](std::shared_ptr<rtc::DataChannel> channel) {
      auto self = weak.lock();
      if (self && channel->label() == "files") self->AttachChannel(channel);
    };
  }
  connection->Listen(std::move(callbacks));
  // The answerer stops here; its answer is made once the remote offer has been set.
  if (!offerer) return true;
  auto channel = connection->CreateChannel("files");
  if (!channel) {
    Log("[files] could not create the files channel");
    return false;
  }
  AttachChannel(channel);
  // The offerer's channel is attached before the offer is made, so its handlers are in place
  // before it opens.
  return connection->CreateLocalDescription();
}

void FilesLink::OnConnectionEvent(ConnectionEvent event, uint32_t generation) {
  // Only the viewer rebuilds, and only on an ending event while the session itself goes on.
  if (ports_.role != Role::Viewer || !IsConnectionEnd(event)) return;
  if (ports_.session->Ending()) return;
  // The exchange lets each generation trigger at most one rebuild, however many end events it
  // reports.
  if (reconnectGeneration_.exchange(generation) == generation) return;
  // The count is cumulative; once it passes kMaxFilesRebuilds, no further rebuild starts.
  if (++reconnectCount_ > kMaxFilesRebuilds) return;
  std::weak_ptr<FilesLink> weak = weak_from_this();
  const auto delay = ports_.rebuildDelay;
  std::thread([weak, generation, delay] {
    std::this_thread::sleep_for(delay);
    auto self = weak.lock();
    // After the delay the rebuild is dropped if the link is gone, the session is ending, or a
    // newer connection was made in the meantime.
    if (!self || self->ports_.session->Ending() || self->generation_ != generation) return;
    Log("[files] reconnecting files connection");
    self->StartFilesConnection(true);
  }).detach();
}

bool FilesLink::HandleFilesSignal(const SigMessage& message) {
  // Returns false only for non-files types, so the caller can route those elsewhere; every
  // files-type message is consumed here, even when ignored.
  if (!message.isFilesType) return false;
  auto current = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_;
  };
  switch (message.type) {
    case SigType::FilesOffer: {
      if (ports_.role != Role::Host || !message.hasSdp) return true;
      // An offer is answered only while incomingSession holds.
      if (!(ports_.incomingSession && ports_.incomingSession())) return true;
      // Relay-only if the viewer asked for it or this side requests it;
      // StartFilesConnection(false) keeps this value.
      relayOnly_ = message.relay || (ports_.relayRequested && ports_.relayRequested());
      if (!StartFilesConnection(false)) return true;
      auto connection = current();
      if (connection && connection->SetRemoteDescription(rtc::Description{"offer", message.sdp})) {
        connection->CreateLocalDescription();
      }
      return true;
    }
    case SigType::FilesAnswer: {
      if (ports_.role != Role::Viewer || !message.hasSdp) return true;
      if (auto connection = current()) connection->SetRemoteDescription(rtc::Description{"answer", message.sdp});
      return true;
    }
    case SigType::FilesCandidate: {
      if (!message.hasCandidate) return true;
      // Answers and candidates that arrive with no connection in place are dropped.
      if (auto connection = current()) connection->AddRemoteCandidate(rtc::Candidate{message.candidate, message.mid});
      return true;
    }
    default:
      return true;  // another "f-" type: consumed without effect
  }
}

bool FilesLink::HasConnection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_ != nullptr;
}

// Detaches the connection and channel and bumps the generation under one lock, so late callbacks
// of the old connection see themselves as stale.
void FilesLink::StopFiles() {
  std::shared_ptr<NegotiatedConnection> connection;
  std::shared_ptr<rtc::DataChannel> channel;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection = std::exchange(connection_, nullptr);
    channel = std::exchange(channel_, nullptr);
    channelOpen_ = false;
    ++generation_;
  }
  // The next session's channel comes only after this returns (the app
  // handles "f-offer" on the thread that ends the session), so what the
  // sender and the receiver still send for the ended session, which they
  // check under the files mutex, can only reach the ended session's channel.
  receiver_.DropSession();
  verifier_.SetVerified(false);
  {
    std::lock_guard<std::mutex> lock(requestedMutex_);
    requestedNames_.clear();
  }
  sender_.EndSession();
  CloseDetached(std::move(connection), std::move(channel));
}

// Ends the current connection, then stops the sender and receiver workers; the destructor calls
// Stop on both again.
void FilesLink::Shutdown() {
  StopFiles();
  sender_.Stop();
  receiver_.Stop();
}

// --- channel ----------------------------------------------------------------------

bool FilesLink::IsCurrent(const std::shared_ptr<rtc::DataChannel>& channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channel_ == channel;
}

void FilesLink::AttachChannel(const std::shared_ptr<rtc::DataChannel>& channel) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    channel_ = channel;
  }
  // The low-water mark wakes the sender once the channel's send buffer drains below
  // kSendBufferLow.
  channel->setBufferedAmountLowThreshold(kSendBufferLow);
  std::weak_ptr<FilesLink> weak = weak_from_this();
  std::weak_ptr<rtc::DataChannel> weakChannel = channel;
  channel->onBufferedAmountLow([weak] {
    if (auto self = weak.lock()) self->sender_.Wake();
  });
  channel->onMessage([weak, weakChannel](std::string_view data, bool binary) {
    auto self = weak.lock();
    auto ch = weakChannel.lock();
    if (!self || !ch) return;
    // Read before the check: while the channel is current its session has
    // not ended, so a request is queued for the session it came in.
    const uint32_t session = self->sender_.Session();
    // Messages from a channel that has since been replaced are dropped.
    if (self->IsCurrent(ch)) self->OnChannelMessage(data, binary, session);
  });
  channel->onClosed([weak, weakChannel] {
    auto self = weak.lock();
    if (self) self->OnChannelClosed(weakChannel.lock());
  });
  // fired makes OnChannelOpen run once, whether the open comes from the library's event or from
  // the isOpen check below.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto open = [weak, weakChannel, fired] {
    if (fired->exchange(true)) return;
    auto self = weak.lock();
    auto ch = weakChannel.lock();
    if (self && ch) self->OnChannelOpen(ch);
  };
  channel->onOpen(open);
  // Covers a channel that is already open when the handler is set.
  if (channel->isOpen()) open();
}

void FilesLink::OnChannelOpen(const std::shared_ptr<rtc::DataChannel>& channel) {
  Log("[files] channel open");
  if (auto connection = Connection()) connection->ReportPath(kFilesPathReport);
  if (!IsCurrent(channel)) return;
  // The proof goes out before channelOpen_ is set and the sender is woken.
  SendProof();
  channelOpen_ = true;
  sender_.Wake();
}

void FilesLink::OnChannelClosed(const std::shared_ptr<rtc::DataChannel>& channel) {
  // A replaced channel's close leaves its successor's channelOpen_ alone, but the sender is woken
  // either way.
  if (channel && IsCurrent(channel)) {
    channelOpen_ = false;
    Log("[files] channel closed");
  }
  sender_.Wake();
}

std::shared_ptr<NegotiatedConnection> FilesLink::Connection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_;
}

SessionFingerprints FilesLink::Fingerprints() const {
  auto connection = Connection();
  return connection ? connection->Fingerprints(ports_.role) : SessionFingerprints{};
}

// The MAC is computed over the current connection's fingerprints, which are empty when there is no
// connection.
void FilesLink::SendProof() { SendFilesMessage(MakeAuth(verifier_.OwnMac(Fingerprints()))); }

void FilesLink::CheckProof(const Json& message) {
  // The partner's MAC comes in "mac"; a missing or non-string member reads as empty.
  if (verifier_.CheckPartnerProof(Fingerprints(), GetString(message, "mac"))) {
    Log("[e2e] files channel verified");
    verifier_.SetVerified(true);
    sender_.Wake();
    if (ports_.windowEvent) ports_.windowEvent(Json{{"op", "open"}});
    return;
  }
  Log("[e2e] files MISMATCH - possible man-in-the-middle, closing files connection");
  // Closed with its callbacks kept: the viewer sees the end and rebuilds.
  if (auto connection = Connection()) std::thread([connection] { connection->CloseReportingState(); }).detach();
}

bool FilesLink::SendFilesMessage(const Json& message) { return SendFilesMessageIf(message, nullptr); }

bool FilesLink::SendFilesMessageIf(const Json& message, const std::function<bool()>& current) {
  // A viewer's get records the path's last component, which Requested later matches against the
  // files the host sends.
  if (ports_.role == Role::Viewer && OpOf(message) == FilesOp::Get) {
    const std::string name = LastComponent(GetString(message, "path"));
    std::lock_guard<std::mutex> lock(requestedMutex_);
    requestedNames_.insert(name);
  }
  const std::string text = SerializeFilesMessage(message);
  std::lock_guard<std::mutex> lock(mutex_);
  // current is checked under mutex_, the lock StopFiles takes to swap the channel, so a message
  // for an ended session cannot reach a newer channel.
  if (current && !current()) return false;
  if (!channel_ || !channel_->isOpen()) return false;
  return channel_->send(text, /*binary=*/false);
}

bool FilesLink::WaitFilesReady(std::chrono::seconds seconds, const std::function<bool()>& cancelled) {
  // Polls every 50 ms, 20 times per second, so 5 seconds gives 100 polls.
  const int64_t polls = static_cast<int64_t>(seconds.count()) * 20;
  for (int64_t i = 0; i < polls; ++i) {
    if (Usable()) return true;
    if (ports_.session->Ending() || (cancelled && cancelled())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check, so a link that became usable during the final sleep, or just as the loop
  // broke, still reports true.
  return Usable();
}

void FilesLink::OnChannelMessage(std::string_view data, bool binary) {
  // Uses the sender's session at the moment of the call, for callers outside the channel handler.
  OnChannelMessage(data, binary, sender_.Session());
}

void FilesLink::OnChannelMessage(std::string_view data, bool binary, uint32_t session) {
  if (binary) {
    // Binary data that arrives before verification is dropped.
    if (Verified()) receiver_.OnData(data);
    return;
  }
  // Text longer than kMaxFilesText is dropped without parsing.
  if (data.size() > kMaxFilesText) return;
  try {
    DispatchFilesText(data, session);
  } catch (const std::exception&) {
    Log("[files] bad message ignored");
  }
}

void FilesLink::DispatchFilesText(std::string_view text) { DispatchFilesText(text, sender_.Session()); }

void FilesLink::DispatchFilesText(std::string_view text, uint32_t session) {
  auto parsed = ParseJsonObject(text);
  if (!parsed) return;
  const Json& message = *parsed;
  const FilesOp op = OpOf(message);
  // Until the channel is verified, only an Auth message is acted on.
  if (!Verified()) {
    if (op == FilesOp::Auth) CheckProof(message);
    return;
  }
  switch (op) {
    case FilesOp::Auth:
      return;  // the channel is verified already
    case FilesOp::Ready:
      // A missing or non-integer offset reads as kRefused.
      sender_.OnReady(GetU32(message, "tid"), GetInt64(message, "offset", kRefused));
      return;
    case FilesOp::Result:
      sender_.OnResult(GetU32(message, "tid"), message);
      return;
    case FilesOp::Listing:
      // Only the viewer passes listings on to its window; a host ignores them.
      if (ports_.role == Role::Viewer && ports_.windowEvent) ports_.windowEvent(message);
      return;
    case FilesOp::Other:
      return;
    default:
      // Every remaining op is treated as a request.
      ServeRequest(op, message, session);
  }
}

void FilesLink::ServeRequest(FilesOp op, const Json& message, uint32_t session) {
  if (ports_.role == Role::Viewer) {
    // The viewer serves no list or get, but mkdir, file and end still reach its receiver, since
    // the host sends files to it.
    if (op == FilesOp::List || op == FilesOp::Get) return;
  } else if (!(ports_.mayServe && ports_.mayServe())) {
    Log("[files] request refused: no accepted session");
    SendFilesMessage(MakeReady(GetU32(message, "tid"), kRefused, "no accepted session"));
    return;
  }
  switch (op) {
    case FilesOp::List: {
      const std::string path = GetString(message, "path");
      // Lists the requested folder, cut to fit one message, with the default receive folder given
      // as home.
      SendFilesMessage(FittingListing(path, ListFolder(path), DefaultReceiveFolder().string()));
      return;
    }
    case FilesOp::Get:
      // Queued under the session read when the message arrived.
      sender_.Enqueue(SendJob{{fs::path(GetString(message, "path"))}, ""}, session);
      return;
    case FilesOp::Mkdir:
      receiver_.OnMkdir(message);
      return;
    case FilesOp::File:
      receiver_.OnFile(message);
      return;
    case FilesOp::End:
      receiver_.OnEnd(message);
      return;
    default:
      return;
  }
}

// --- transfers -----------------------------------------------------------------------

void FilesLink::EnqueueSend(SendJob job) { sender_.Enqueue(std::move(job)); }

void FilesLink::SetReceiveFolder(fs::path folder) {
  std::lock_guard<std::mutex> lock(requestedMutex_);
  receiveFolder_ = std::move(folder);
}

fs::path FilesLink::ViewerDestination() const {
  std::lock_guard<std::mutex> lock(requestedMutex_);
  // An unset folder falls back to the default receive folder.
  return receiveFolder_.empty() ? DefaultReceiveFolder() : receiveFolder_;
}

bool FilesLink::Requested(const std::string& firstComponent) const {
  std::lock_guard<std::mutex> lock(requestedMutex_);
  // Matches an incoming path's first component against the last components recorded by get
  // requests.
  return requestedNames_.count(firstComponent) > 0;
}

FilesLink::Status FilesLink::TransferStatus() const {
  std::lock_guard<std::mutex> lock(statusMutex_);
  return status_;
}

void FilesLink::SetTransferStatus(const std::string& text, int percent) {
  std::lock_guard<std::mutex> lock(statusMutex_);
  status_ = Status{text, percent};
}

}  // namespace morvanta
