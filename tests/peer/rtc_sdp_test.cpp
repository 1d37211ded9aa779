#include <gtest/gtest.h>

#include "peer/rtc.h"

namespace morvanta::rtc {
namespace {

TEST(RtcSdp, StripCandidatesKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string in, want;
  };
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
  for (const auto& c : cases) EXPECT_EQ(StripCandidates(c.in), c.want) << c.name;
}

TEST(RtcSdp, CandidateTypeIsTheWordAfterTyp) {
  struct Case {
    const char* candidate;
    const char* want;
  };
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

}  // namespace
}  // namespace morvanta::rtc
