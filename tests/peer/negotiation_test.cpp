// The relay-only policy on what both links signal, and the selected path as
// both report it.
#include <gtest/gtest.h>

#include <string>

#include "peer/negotiation.h"

namespace morvanta {
namespace {

// SignalledDescription strips candidate and end-of-candidates lines only under relay-only, and
// otherwise returns the text unchanged. SignalsCandidate passes everything without relay-only;
// with it, only candidates whose type is relay pass.
TEST(Negotiation, RelayOnlySignalsNoCandidateButRelayedOnes) {
  const std::string sdp =
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
      "a=candidate:1 1 udp 2122260223 192.0.2.2 40000 typ host\r\na=end-of-candidates\r\n";
  const std::string stripped = SignalledDescription(sdp, true);
  EXPECT_EQ(stripped.find("a=candidate"), std::string::npos);
  EXPECT_EQ(stripped.find("end-of-candidates"), std::string::npos);
  // Other lines, here the mid, stay in place together with their line ending.
  EXPECT_NE(stripped.find("a=mid:0\r\n"), std::string::npos);
  EXPECT_EQ(SignalledDescription(sdp, false), sdp);

  struct Case {
    const char* candidate;
    bool relayOnly, signalled;
  };
  const Case cases[] = {
      {"candidate:1 1 udp 2122260223 192.0.2.2 40000 typ host", false, true},
      {"candidate:1 1 udp 2122260223 192.0.2.2 40000 typ host", true, false},
      {"candidate:2 1 udp 1686052607 203.0.113.9 40000 typ srflx raddr 0.0.0.0 rport 0", true, false},
      {"candidate:3 1 udp 41885439 198.51.100.7 50000 typ relay raddr 203.0.113.9 rport 40000", true, true},
      {"candidate:4 1 udp 1 198.51.100.7 50000", true, false},  // no type: not known to be relayed
  };
  for (const auto& c : cases) EXPECT_EQ(SignalsCandidate(c.candidate, c.relayOnly), c.signalled) << c.candidate;
}

TEST(Negotiation, PathNamesKnownTypesAndIsRelayedWhenEitherEndIs) {
  struct Case {
    const char *local, *remote, *localShown, *remoteShown;
    bool relayed;
  };
  const Case cases[] = {
      {"host", "host", "host", "host", false},
      {"srflx", "prflx", "srflx", "prflx", false},
      {"relay", "host", "relay", "host", true},
      {"host", "relay", "host", "relay", true},
      {"weird", "", "unknown", "unknown", false},
  };
  for (const auto& c : cases) {
    // The remote address is empty and shows as "?"; the local one passes through unchanged. The
    // types weird and empty both show as unknown.
    const SelectedPath p = DescribePath(rtc::CandidatePair{{c.local, "192.0.2.2:1"}, {c.remote, ""}});
    EXPECT_EQ(p.localType, c.localShown);
    EXPECT_EQ(p.remoteType, c.remoteShown);
    // relayed holds when either end's type is relay.
    EXPECT_EQ(p.relayed, c.relayed) << c.local << "/" << c.remote;
    EXPECT_EQ(p.localAddress, "192.0.2.2:1");
    EXPECT_EQ(p.remoteAddress, "?");
  }
}

}  // namespace
}  // namespace morvanta
