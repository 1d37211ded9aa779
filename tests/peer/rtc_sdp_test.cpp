/*
 * Runs table-driven checks of the pure SDP text helpers: removing candidate lines, reading a
 * candidate's type, writing the maximum message size into data sections, and reading the partner's
 * announced size back. Each case carries a name or its input, which is streamed into the failure
 * message so a failing row can be identified. The announce test also re-applies its output to show
 * it is idempotent and feeds it to the reader to show the two agree.
 */
#include <gtest/gtest.h>

#include "peer/rtc.h"

namespace morvanta::rtc {
namespace {

TEST(RtcSdp, StripCandidatesKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Rows cover CRLF and bare LF endings and a dropped last line without a break. They also cover
  // near-matches that must stay: no colon, a prefix other than "a=", and an end-of-candidates line
  // with extra text.
  const Case cases[] = {
      {"crlf",
       "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
       "a=candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host\r\n"
       "a=fingerprint:sha-256 AB:CD\r\na=candidate:2 1 udp 1 10.0.0.1 6000 typ relay raddr 0.0.0.0 rport 0\r\n"
       "a=end-of-candidates\r\na=mid:0\r\n",
       "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 AB:CD\r\na=mid:0\r\n"},
      {"bare line feeds", "v=0\na=candidate:1 1 udp 1 h 1 typ host\na=mid:0\n", "v=0\na=mid:0\n"},
      {"last line without break", "v=0\r\na=candidate:1 1 udp 1 h 1 typ host", "v=0\r\n"},
      {"look-alikes stay", "a=candidates-extra\r\nb=a=candidate:x\r\na=end-of-candidates-not\r\n",
       "a=candidates-extra\r\nb=a=candidate:x\r\na=end-of-candidates-not\r\n"},
      {"empty", "", ""},
  };
  // Output must match byte for byte, so each kept line keeps its own line ending.
  for (const auto& c : cases) EXPECT_EQ(StripCandidates(c.in), c.want) << c.name;
}

TEST(RtcSdp, CandidateTypeIsTheWordAfterTyp) {
  struct Case {
    const char* candidate;
    const char* want;
  };
  // Only the word right after " typ " counts. Extra spaces before it are skipped ("typ  host"
  // gives host), and a word that is not exactly a known type, a missing word, "type" and "typhost"
  // all give "unknown". Empty input also gives "unknown".
  const Case cases[] = {
      {"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host generation 0", "host"},
      {"candidate:2 1 udp 1686052607 203.0.113.1 5000 typ srflx raddr 10.0.0.1 rport 5000", "srflx"},
      {"candidate:3 1 udp 1 127.0.0.1 50001 typ relay raddr 127.0.0.1 rport 40000", "relay"},
      {"candidate:4 1 tcp 1 127.0.0.1 9 typ prflx tcptype active", "prflx"},
      {"a=candidate:5 1 udp 1 h 1 typ  host", "host"},
      {"candidate:6 1 udp 1 h 1 typ relayed", "unknown"},
      {"candidate:7 1 udp 1 h 1 typ", "unknown"},
      {"candidate:8 1 udp 1 h 1 type host", "unknown"},
      {"candidate:9 1 udp 1 typhost 1 relay", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(CandidateTypeOf(c.candidate), c.want) << c.candidate;
}

// One data section and no max-message-size line, ending in a CRLF, as the base of the announce
// cases.
const char kOffer[] =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
    "a=sctp-port:5000\r\n";

TEST(RtcSdp, OurDescriptionsAnnounceTheMessageSizeWeAccept) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // kMaxMessageSize is 262144 here, as the round trip check at the end confirms.
  const std::string line = "a=max-message-size:262144\r\n";
  // A line the library wrote is removed and ours is put at the end of the section. Audio sections
  // are left alone, even with their own size line. LF input gets an LF line, and a final break is
  // added.
  const Case cases[] = {
      {"added at the end of the data section", kOffer, std::string(kOffer) + line},
      {"a size the library wrote is replaced",
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:65536\r\na=mid:0\r\n",
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n" + line},
      {"only data sections, before the next section",
       "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\nm=audio 9 RTP/AVP 0\r\na=mid:1\r\n",
       "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n" + line +
           "m=audio 9 RTP/AVP 0\r\na=mid:1\r\n"},
      {"bare line feeds and no final break", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:0",
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:0\na=max-message-size:262144\n"},
      {"no data section: unchanged", "v=0\r\nm=audio 9 RTP/AVP 0\r\na=max-message-size:1\r\n",
       "v=0\r\nm=audio 9 RTP/AVP 0\r\na=max-message-size:1\r\n"},
  };
  for (const auto& c : cases) {
    const std::string out = AnnounceMaxMessageSize(c.in, kMaxMessageSize);
    EXPECT_EQ(out, c.want) << c.name;
    // A second pass must find our line already in place and change nothing.
    EXPECT_EQ(AnnounceMaxMessageSize(out, kMaxMessageSize), out) << c.name << ": applying it twice changes nothing";
  }
  EXPECT_EQ(PartnerMaxMessageSize(AnnounceMaxMessageSize(kOffer, kMaxMessageSize)), 262144u);
}

TEST(RtcSdp, PartnerMessageSizeFollowsItsAnnouncement) {
  struct Case {
    const char* name;
    std::string sdp;
    size_t want;
  };
  // Rules tested: nothing or no description gives 65536, and a value above ours, 0 or an
  // overflowing number gives ours. Unreadable, negative or trailing-junk values give 65536. Only a
  // line inside the data section counts, and the first one wins.
  const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const Case cases[] = {
      {"nothing announced: 64 KiB", data + "a=mid:0\r\n", 65536},
      {"no description at all", "", 65536},
      {"smaller than ours", data + "a=max-message-size:100000\r\n", 100000},
      {"exactly ours", data + "a=max-message-size:262144\r\n", 262144},
      {"larger than ours: ours", data + "a=max-message-size:1073741823\r\n", kMaxMessageSize},
      {"0 means no limit: ours", data + "a=max-message-size:0\r\n", kMaxMessageSize},
      {"absurdly large: ours", data + "a=max-message-size:99999999999999999999999\r\n", kMaxMessageSize},
      {"bare line feed", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=max-message-size:70000\n", 70000},
      {"unreadable: 64 KiB", data + "a=max-message-size:big\r\n", 65536},
      {"negative: 64 KiB", data + "a=max-message-size:-1\r\n", 65536},
      {"trailing junk: 64 KiB", data + "a=max-message-size:70000x\r\n", 65536},
      {"in another section: not ours", "m=audio 9 RTP/AVP 0\r\na=max-message-size:1\r\n" + data, 65536},
      {"first one counts", data + "a=max-message-size:70000\r\na=max-message-size:80000\r\n", 70000},
      {"tiny", data + "a=max-message-size:1\r\n", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(PartnerMaxMessageSize(c.sdp), c.want) << c.name;
}

}  // namespace
}  // namespace morvanta::rtc
