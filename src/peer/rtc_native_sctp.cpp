// The SCTP association of a connection's Core: a usrsctp socket in AF_CONN
// mode whose packets travel in DTLS records (RFC 8261), the channels' streams
// (sending, receiving whole messages, stream resets for closing, RFC 8831)
// and their opening by DCEP (RFC 8832), and what SCTP holds queued beyond its
// congestion window, which no channel's bufferedAmount counts.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "peer/rtc_native_core.h"
#include "peer/rtc_native_dcep.h"

namespace morvanta::rtc::native {
namespace {

constexpr uint16_t kStreams = 1024;
// SCTP packets go into one DTLS record each; this leaves room for the record's
// header and cipher expansion within the 1200-byte datagram.
constexpr uint32_t kSctpMtu = 1200 - 13 - 52;
constexpr int kSctpReceiveBuffer = 4 * 1024 * 1024;
// usrsctp answers SCTP_GET_SNDBUF_USE (bytes queued on the association, sent
// or not, until acknowledged) but its public header leaves it out.
constexpr int kSctpGetSndbufUse = 0x00001101;
struct SctpSndbufUse {
  sctp_assoc_t assocId;
  uint32_t totalSend;
  uint32_t totalReceive;
};
// The largest message we take: ours, or a DCEP open with the longest label
// and protocol.
constexpr size_t kMaxIncoming = std::max<size_t>(kMaxMessageSize, 12 + 2 * 65535);

}  // namespace

template <class T>
bool Core::SetOption(int level, int name, const T& value) {
  return usrsctp_setsockopt(sock_, level, name, &value, sizeof value) == 0;
}

void Core::OpenChannel(const std::shared_ptr<Channel>& ch) {
  if (ended_) {
    ch->MarkClosed();
    return;
  }
  if (!sctpUp_) {
    waiting_.push_back(ch);
    return;
  }
  const int sid = NextSid();
  if (sid < 0) {
    Log("dc", "no stream left for a channel");
    ch->MarkClosed();
    return;
  }
  ch->sid = sid;
  channels_[static_cast<uint16_t>(sid)] = ch;
  ch->QueueControl(BuildDcepOpen(DcepOpen{kReliable, 0, 0, ch->label(), ""}));
  Flush(ch);
}

void Core::Flush(const std::shared_ptr<Channel>& ch) {
  if (!sock_ || !sctpUp_ || ch->sid < 0 || ch->State() == ChannelState::Closed) return;
  while (const Outgoing* o = ch->Front()) {
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = static_cast<uint16_t>(ch->sid);
    spa.sendv_sndinfo.snd_ppid = htonl(o->ppid);
    const ssize_t n = usrsctp_sendv(sock_, o->data.data(), o->data.size(), nullptr, 0, &spa, sizeof spa,
                                    SCTP_SENDV_SPA, 0);
    if (n < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) {
        blocked_ = true;  // flushed again when the socket can take more
        UpdateTransportQueue();
        return;
      }
      Log("dc", std::string("send failed: ") + std::strerror(errno));
    }
    ch->PopFront();
  }
  if (ch->State() == ChannelState::Closing) ResetStream(ch);
}

void Core::CloseChannel(const std::shared_ptr<Channel>& ch) {
  if (ch->sid < 0) {
    // Never opened: nothing to tell the partner.
    std::erase(waiting_, ch);
    ch->DropQueue();
    ch->MarkClosed();
    return;
  }
  // Messages already queued go first (RFC 8831 6.7), then the reset.
  Flush(ch);
}

// What SCTP holds beyond its congestion window: bytes that wait to be sent
// and that no channel's bufferedAmount counts. Network thread.
void Core::UpdateTransportQueue() {
  if (!sock_ || !sctpUp_) return;
  SctpSndbufUse use{};
  socklen_t useLen = sizeof use;
  sctp_status status{};
  socklen_t statusLen = sizeof status;
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, kSctpGetSndbufUse, &use, &useLen) != 0 ||
      usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &status, &statusLen) != 0)
    return;
  const uint64_t window = status.sstat_primary.spinfo_cwnd;
  transportQueued_ = use.totalSend > window ? use.totalSend - window : 0;
}

void Core::StartSctp() {
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!sock_) {
    Teardown(PeerState::Failed, "cannot create the SCTP socket");
    return;
  }
  usrsctp_set_non_blocking(sock_, 1);
  usrsctp_set_upcall(sock_, &Core::Upcall, reinterpret_cast<void*>(address_));
  linger lingerOff{1, 0};  // close aborts at once: the connection is ending anyway
  sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  const int on = 1;
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  // A large receive buffer only helps throughput; the send buffer is the
  // caller's choice (see Configuration), never below two of the largest
  // message.
  const int sendBuffer = static_cast<int>(
      std::clamp<size_t>(config_.transportSendBuffer, 2 * kMaxMessageSize, kMaxBufferedAmount));
  if (!SetOption(SOL_SOCKET, SO_SNDBUF, sendBuffer) || !SetOption(SOL_SOCKET, SO_RCVBUF, kSctpReceiveBuffer))
    Log("dc", "SCTP buffers left at their default size");
  bool ok = SetOption(SOL_SOCKET, SO_LINGER, lingerOff) && SetOption(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
            SetOption(IPPROTO_SCTP, SCTP_RECVRCVINFO, on) && SetOption(IPPROTO_SCTP, SCTP_NODELAY, on) &&
            SetOption(IPPROTO_SCTP, SCTP_INITMSG, init);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    ok = ok && SetOption(IPPROTO_SCTP, SCTP_EVENT, event);
  }
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(kSctpPort);
  local.sconn_addr = reinterpret_cast<void*>(address_);
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remoteSctpPort_);
  ok = ok && usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  if (ok && usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS)
    ok = false;
  if (!ok) Teardown(PeerState::Failed, std::string("cannot start SCTP: ") + std::strerror(errno));
}

void Core::Upcall(struct socket*, void* arg, int) {
  // Inside usrsctp: come back later, outside its locks.
  NetworkClient* client = nullptr;
  // The upcall runs on the network thread, in a call of ours into usrsctp.
  if (Network* network = Network::OnThisThread()) client = network->Client(reinterpret_cast<uintptr_t>(arg));
  auto* self = static_cast<Core*>(client);
  if (!self || self->eventsPosted_) return;
  self->eventsPosted_ = true;
  self->network_->Post([weak = self->weak_from_this()] {
    if (auto core = weak.lock()) core->OnSocketEvents();
  });
}

void Core::OnSocketEvents() {
  eventsPosted_ = false;
  if (!sock_ || ended_) return;
  auto keep = shared_from_this();
  const int events = usrsctp_get_events(sock_);
  if (events & SCTP_EVENT_READ) ReadAll();
  if (ended_) return;
  if ((events & SCTP_EVENT_WRITE) && blocked_) {
    blocked_ = false;
    auto channels = channels_;
    for (auto& [sid, ch] : channels) Flush(ch);
  }
  UpdateTransportQueue();
  RetryResets();
}

void Core::ReadAll() {
  if (buffer_.size() < 65536) buffer_.resize(65536);
  while (sock_ && !ended_) {
    sctp_rcvinfo info{};
    socklen_t infoLen = sizeof info;
    unsigned int infoType = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = usrsctp_recvv(sock_, buffer_.data(), buffer_.size(), reinterpret_cast<sockaddr*>(&from),
                                    &fromLen, &info, &infoLen, &infoType, &flags);
    if (n < 0) {
      if (errno != EWOULDBLOCK && errno != EAGAIN) Teardown(PeerState::Disconnected, "SCTP read failed");
      return;
    }
    if (n == 0) {
      Teardown(PeerState::Disconnected, "SCTP association ended");
      return;
    }
    const std::string_view chunk(buffer_.data(), static_cast<size_t>(n));
    if (flags & MSG_NOTIFICATION) {
      notification_.append(chunk);
      if (flags & MSG_EOR) {
        OnNotification(notification_);
        notification_.clear();
      }
      continue;
    }
    if (infoType != SCTP_RECVV_RCVINFO) continue;
    auto& partial = partial_[info.rcv_sid];
    if (!partial.overflow) {
      if (partial.data.size() + chunk.size() > kMaxIncoming) {
        partial.overflow = true;
        partial.data.clear();
      } else {
        partial.data.append(chunk);
      }
    }
    if (!(flags & MSG_EOR)) continue;
    Partial whole = std::move(partial);
    partial_.erase(info.rcv_sid);
    if (whole.overflow) {
      Log("dc", "dropped a message larger than we accept");
      continue;
    }
    OnMessage(info.rcv_sid, ntohl(info.rcv_ppid), std::move(whole.data));
  }
}

void Core::OnNotification(const std::string& bytes) {
  using Header = decltype(sctp_notification::sn_header);
  if (bytes.size() < sizeof(Header)) return;
  Header header;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (header.sn_type == SCTP_ASSOC_CHANGE && bytes.size() >= sizeof(sctp_assoc_change)) {
    sctp_assoc_change change;
    std::memcpy(&change, bytes.data(), sizeof change);
    switch (change.sac_state) {
      case SCTP_COMM_UP:
        OnAssociationUp();
        break;
      case SCTP_COMM_LOST:
      case SCTP_SHUTDOWN_COMP:
        Teardown(PeerState::Disconnected, "SCTP association ended");
        break;
      case SCTP_CANT_STR_ASSOC:
        Teardown(PeerState::Failed, "SCTP association failed");
        break;
      default:
        break;
    }
  } else if (header.sn_type == SCTP_STREAM_RESET_EVENT && bytes.size() >= sizeof(sctp_stream_reset_event)) {
    sctp_stream_reset_event event;
    std::memcpy(&event, bytes.data(), sizeof event);
    const size_t length = std::min<size_t>(event.strreset_length, bytes.size());
    const size_t listed = length > sizeof event ? (length - sizeof event) / sizeof(uint16_t) : 0;
    std::vector<uint16_t> sids(listed);
    std::memcpy(sids.data(), bytes.data() + sizeof event, listed * sizeof(uint16_t));
    OnStreamReset(event.strreset_flags, sids);
  }
}

void Core::OnAssociationUp() {
  if (sctpUp_) return;
  sctpUp_ = true;
  // A fixed path MTU: the DTLS datagrams stay within theirs, no probing.
  sctp_paddrparams params{};
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(remoteSctpPort_);
  remote.sconn_addr = reinterpret_cast<void*>(address_);
  std::memcpy(&params.spp_address, &remote, sizeof remote);
  params.spp_pathmtu = kSctpMtu;
  params.spp_flags = SPP_PMTUD_DISABLE;
  if (!SetOption(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params)) Log("dc", "cannot fix the SCTP path MTU");
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& ch : waiting) {
    if (ch->State() == ChannelState::Closing) {
      ch->MarkClosed();
      continue;
    }
    OpenChannel(ch);
  }
}

void Core::OnStreamReset(uint16_t flags, const std::vector<uint16_t>& sids) {
  if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
    // Ours was refused for now (another in progress): try again.
    if (flags & SCTP_STREAM_RESET_OUTGOING_SSN)
      for (uint16_t sid : sids) resetPending_.insert(sid);
    RetryResets();
    return;
  }
  for (uint16_t sid : sids) {
    auto it = channels_.find(sid);
    if (it == channels_.end()) continue;
    auto ch = it->second;
    if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
      // The partner closed: answer with our own reset (RFC 8831 6.7).
      ch->DropQueue();
      ResetStream(ch);
      ch->MarkClosed();
      channels_.erase(it);
      partial_.erase(sid);
    } else if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
      ch->MarkClosed();
    }
  }
  RetryResets();
}

void Core::ResetStream(const std::shared_ptr<Channel>& ch) {
  if (ch->outgoingReset || ch->sid < 0) return;
  ch->outgoingReset = true;
  resetPending_.insert(static_cast<uint16_t>(ch->sid));
  RetryResets();
}

void Core::RetryResets() {
  if (resetPending_.empty() || !sock_ || !sctpUp_) return;
  std::vector<uint16_t> sids(resetPending_.begin(), resetPending_.end());
  std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + sids.size() * sizeof(uint16_t));
  sctp_reset_streams head{};
  head.srs_assoc_id = SCTP_ALL_ASSOC;
  head.srs_flags = SCTP_STREAM_RESET_OUTGOING;
  head.srs_number_streams = static_cast<uint16_t>(sids.size());
  std::memcpy(buf.data(), &head, sizeof head);
  std::memcpy(buf.data() + sizeof head, sids.data(), sids.size() * sizeof(uint16_t));
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(), static_cast<socklen_t>(buf.size())) ==
      0)
    resetPending_.clear();
}

void Core::OnMessage(uint16_t sid, uint32_t ppid, std::string data) {
  if (ppid == kPpidDcep) {
    OnDcep(sid, data);
    return;
  }
  auto it = channels_.find(sid);
  if (it == channels_.end()) return;  // no channel opened there
  auto& ch = it->second;
  const auto payload = ClassifyPpid(ppid);
  if (!payload) return;  // a PPID no data channel uses today
  // Data before the acknowledgement means the partner took our open.
  ch->MarkOpen();
  if (ch->State() != ChannelState::Open && ch->State() != ChannelState::Closing) return;
  if (payload->empty) data.clear();
  ch->Deliver(std::move(data), payload->binary);
}

void Core::OnDcep(uint16_t sid, const std::string& data) {
  const auto parsed = ParseDcep(data);
  if (!parsed.message) {
    Log("dc", "unreadable channel message: " + parsed.error);
    return;
  }
  auto it = channels_.find(sid);
  if (parsed.message->kind == DcepMessage::Kind::Ack) {
    if (it != channels_.end()) it->second->MarkOpen();
    return;
  }
  // An open: the partner's streams have the other parity (RFC 8832 6).
  if (it != channels_.end() || (sid % 2 == 0) == dtlsClient_ || sid >= kStreams) {
    Log("dc", "refused an open on stream " + std::to_string(sid));
    return;
  }
  auto ch = std::make_shared<Channel>(parsed.message->open.label, runner_, network_, weak_from_this(), partnerMax_);
  ch->sid = sid;
  channels_[sid] = ch;
  ch->QueueControl(BuildDcepAck());
  // Queued before the channel's own events.
  sink_.channel(ch);
  ch->MarkOpen();
  Flush(ch);
}

int Core::NextSid() {
  // Even streams for the DTLS client, odd for the server (RFC 8832 6).
  for (int sid = dtlsClient_ ? 0 : 1; sid < kStreams; sid += 2)
    if (!channels_.count(static_cast<uint16_t>(sid)) && !usedSids_.count(sid)) {
      usedSids_.insert(sid);
      return sid;
    }
  return -1;
}

// The connection ends: every channel closes, with what it still held.
void Core::EndChannels() {
  for (auto& [sid, ch] : channels_) {
    ch->DropQueue();
    ch->MarkClosed();
  }
  for (auto& ch : waiting_) ch->MarkClosed();
  channels_.clear();
  waiting_.clear();
}

void Core::CloseSocket() {
  if (sock_) {
    usrsctp_set_upcall(sock_, nullptr, nullptr);
    usrsctp_close(sock_);  // sends the ABORT through DTLS, still here
    sock_ = nullptr;
  }
}

}  // namespace morvanta::rtc::native
