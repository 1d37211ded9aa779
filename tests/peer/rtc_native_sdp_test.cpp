// Session descriptions and DCEP messages of the native stack: what we write
// is what a standard peer reads, and malformed input is refused, not trusted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/rtc.h"
#include "peer/rtc_native_dcep.h"
#include "peer/rtc_native_sdp.h"

namespace morvanta::rtc::native {
namespace {

// Builds a 32-byte digest whose bytes step by 7 from the seed, so seed 1 gives 1, 8, 15, … up to
// 218 at the last byte. Different seeds give different digests, which lets a test tell which
// fingerprint the parser kept.
std::vector<uint8_t> Digest(uint8_t seed) {
  std::vector<uint8_t> d(32);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed + i * 7);
  return d;
}

// A fully filled local offer. The ufrag of 4 characters and the password of 22 are lengths the
// parser accepts, since the good description in RefusesMalformedDescriptions uses them, while 3
// and 10 characters are refused. The single candidate is stored without its "a=" prefix.
LocalSession Offer() {
  LocalSession s;
  s.type = "offer";
  s.sessionId = 42;
  s.iceUfrag = "abcd";
  s.icePwd = "0123456789abcdefghijkl";
  s.sha256 = Digest(1);
  s.setup = DtlsSetup::ActPass;
  s.maxMessageSize = kMaxMessageSize;
  s.candidates = {"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"};
  return s;
}

// Checks the written text line by line first and then parses it, so a field that is written but
// not read back fails on its own assertion.
TEST(NativeSdp, WhatWeWriteReadsBackWithEveryField) {
  const std::string text = BuildSessionDescription(Offer());
  // Each line is matched with its CRLF ending. Offer() sets no SCTP port and no mid, so the port
  // 5000 and the mid 0 come from the builder itself. The 262144 line is how kMaxMessageSize is
  // written, as the check on maxMessageSize below confirms.
  for (const char* line : {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=setup:actpass\r\n",
                           "a=sctp-port:5000\r\n", "a=max-message-size:262144\r\n", "a=mid:0\r\n",
                           "a=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  const auto parsed = ParseSessionDescription(text);
  ASSERT_TRUE(parsed.session) << parsed.error;
  const RemoteSession& s = *parsed.session;
  EXPECT_EQ(s.iceUfrag, "abcd");
  EXPECT_EQ(s.icePwd, "0123456789abcdefghijkl");
  // Only the one sha-256 digest from the sha256 field is written, and it is named "sha-256" on the
  // way back.
  ASSERT_EQ(s.fingerprints.size(), 1u);
  EXPECT_EQ(s.fingerprints[0].algorithm, "sha-256");
  EXPECT_EQ(s.fingerprints[0].bytes, Digest(1));
  EXPECT_EQ(s.setup, DtlsSetup::ActPass);
  EXPECT_EQ(s.mid, "0");
  EXPECT_EQ(s.sctpPort, 5000);
  EXPECT_EQ(s.maxMessageSize, kMaxMessageSize);
  // Candidates return exactly as given, with the "a=" that the builder added removed again.
  EXPECT_EQ(s.candidates, Offer().candidates);
}

// A description as a browser writes it: audio first (ignored), session-level
// credentials and fingerprint, LF line ends, extra attributes.
TEST(NativeSdp, ReadsAStandardPeersDescription) {
  // The credentials and the upper-case "SHA-256" fingerprint are at session level and still apply
  // to the data section. The audio section's setup:passive and sctp-port:1 must not leak into the
  // result. Only the first application section (mid 1) is used, and the second one (mid 2, port 7)
  // is ignored.
  const std::string text =
      "v=0\n"
      "o=- 4611731400430051336 2 IN IP4 127.0.0.1\n"
      "s=-\n"
      "t=0 0\n"
      "a=ice-ufrag:Ab+/\n"
      "a=ice-pwd:zyxwvutsrqponmlkjihgfedcba\n"
      "a=fingerprint:SHA-256 " +
      FingerprintText(Digest(9)) +
      "\n"
      "a=group:BUNDLE 1\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
      "a=mid:0\n"
      "a=setup:passive\n"
      "a=sctp-port:1\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
      "c=IN IP4 0.0.0.0\n"
      "a=setup:active\n"
      "a=mid:1\n"
      "a=sctp-port:5001\n"
      "a=candidate:2 1 udp 1 10.0.0.1 5 typ relay raddr 0.0.0.0 rport 0\n"
      "a=end-of-candidates\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
      "a=mid:2\n"
      "a=sctp-port:7\n";
  const auto parsed = ParseSessionDescription(text);
  ASSERT_TRUE(parsed.session) << parsed.error;
  const RemoteSession& s = *parsed.session;
  // The ufrag "Ab+/" shows that '+' and '/' are accepted characters.
  EXPECT_EQ(s.iceUfrag, "Ab+/");
  EXPECT_EQ(s.setup, DtlsSetup::Active);
  EXPECT_EQ(s.mid, "1");
  EXPECT_EQ(s.sctpPort, 5001);
  // With no max-message-size line the optional stays empty rather than taking a default.
  EXPECT_FALSE(s.maxMessageSize) << "none announced";
  ASSERT_EQ(s.fingerprints.size(), 1u);
  EXPECT_EQ(s.fingerprints[0].bytes, Digest(9));
  EXPECT_EQ(s.candidates.size(), 1u);
  EXPECT_TRUE(s.endOfCandidates);
}

// The older form of the data section, as aiortc still offers it.
TEST(NativeSdp, ReadsTheOlderSctpmapForm) {
  // Here the SCTP port comes from the format field of the m= line (5002), and the credentials and
  // setup appear after the candidates, inside the section.
  const std::string text = "v=0\r\nm=application 55728 DTLS/SCTP 5002\r\nc=IN IP4 192.0.2.2\r\na=mid:0\r\n"
                           "a=sctpmap:5002 webrtc-datachannel 65535\r\na=max-message-size:65536\r\n"
                           "a=candidate:f9 1 udp 2130706431 192.0.2.2 55728 typ host\r\na=end-of-candidates\r\n"
                           "a=ice-ufrag:0Woe\r\na=ice-pwd:5aIfESeqLEtF3QQVmr7jMF\r\na=fingerprint:sha-256 " +
                           FingerprintText(Digest(4)) + "\r\na=setup:actpass\r\n";
  const auto parsed = ParseSessionDescription(text);
  ASSERT_TRUE(parsed.session) << parsed.error;
  EXPECT_EQ(parsed.session->sctpPort, 5002);
  // The size comes from the max-message-size line (65536), not from the sctpmap's last field
  // (65535).
  EXPECT_EQ(parsed.session->maxMessageSize, 65536u);
  EXPECT_EQ(parsed.session->candidates.size(), 1u);
  EXPECT_EQ(parsed.session->iceUfrag, "0Woe");
}

TEST(NativeSdp, RefusesMalformedDescriptions) {
  const std::string fp = "a=fingerprint:sha-256 " + FingerprintText(Digest(3));
  const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::string creds = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\n";
  const std::string good = head + media + creds + fp + "\r\na=setup:actpass\r\na=mid:0\r\n";
  // The baseline must parse, so each refused case below differs from a valid description by the
  // fault its name gives.
  ASSERT_TRUE(ParseSessionDescription(good).session) << ParseSessionDescription(good).error;
  struct Case {
    const char* name;
    std::string sdp;
  };
  // Each case that adds to `good` appends one offending line after the valid ones. This shows that
  // a bad later line refuses the whole description instead of being skipped.
  const Case cases[] = {
      {"empty", ""},
      {"not sdp", "not sdp"},
      {"no v=0 first", "o=- 1 1 IN IP4 127.0.0.1\r\n" + media + creds + fp + "\r\n"},
      {"line without '='", head + "garbage\r\n" + media + creds + fp + "\r\n"},
      {"no data section", head + creds + fp + "\r\n"},
      {"audio only", head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + creds + fp + "\r\n"},
      {"older form, port not a number", head + "m=application 9 DTLS/SCTP x\r\n" + creds + fp + "\r\n"},
      {"older form, port zero", head + "m=application 9 DTLS/SCTP 0\r\n" + creds + fp + "\r\n"},
      {"other transport", head + "m=application 9 TCP/DTLS/SCTP webrtc-datachannel\r\n" + creds + fp + "\r\n"},
      {"data section rejected", head + "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n" + creds + fp + "\r\n"},
      {"no ufrag", head + media + "a=ice-pwd:0123456789abcdefghijkl\r\n" + fp + "\r\n"},
      {"no pwd", head + media + "a=ice-ufrag:abcd\r\n" + fp + "\r\n"},
      {"short ufrag", head + media + "a=ice-ufrag:abc\r\na=ice-pwd:0123456789abcdefghijkl\r\n" + fp + "\r\n"},
      {"short pwd", head + media + "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789\r\n" + fp + "\r\n"},
      {"bad ufrag char", head + media + "a=ice-ufrag:ab d\r\na=ice-pwd:0123456789abcdefghijkl\r\n" + fp + "\r\n"},
      {"no fingerprint", head + media + creds},
      {"unknown algorithm only", head + media + creds + "a=fingerprint:md5 00:11\r\n"},
      {"short digest", head + media + creds + "a=fingerprint:sha-256 00:11:22\r\n"},
      {"odd hex", head + media + creds + "a=fingerprint:sha-256 " + FingerprintText(Digest(3)).substr(1) + "\r\n"},
      {"non-hex digest", head + media + creds + "a=fingerprint:sha-256 ZZ" + FingerprintText(Digest(3)).substr(2) +
                             "\r\n"},
      {"fingerprint without digest", head + media + creds + "a=fingerprint:sha-256\r\n"},
      {"setup holdconn", good + "a=setup:holdconn\r\n"},
      {"port zero", good + "a=sctp-port:0\r\n"},
      {"port too big", good + "a=sctp-port:70000\r\n"},
      {"port not a number", good + "a=sctp-port:50x0\r\n"},
      {"empty mid", good + "a=mid:\r\n"},
      {"too many candidates",
       [&] {
         // Sixty-five candidate lines on top of `good`, which has none, must be refused.
         std::string s = good;
         for (int i = 0; i < 65; ++i) s += "a=candidate:1 1 udp 1 10.0.0.1 5 typ host\r\n";
         return s;
       }()},
      {"too large", good + "a=x:" + std::string(70 * 1024, 'x') + "\r\n"},
  };
  // A refusal has to give both no session and a non-empty error text, so a parser that fails
  // silently does not pass.
  for (const auto& c : cases) {
    const auto parsed = ParseSessionDescription(c.sdp);
    EXPECT_FALSE(parsed.session) << c.name;
    EXPECT_FALSE(parsed.error.empty()) << c.name;
  }
}

TEST(NativeSdp, MaxMessageSizeAsAnnounced) {
  const std::string base = BuildSessionDescription(Offer());
  // Cuts the builder's max-message-size line, from its start to just past its CRLF (+2), so each
  // case adds at most one such line at the end.
  const size_t at = base.find("a=max-message-size:");
  const std::string without = base.substr(0, at) + base.substr(base.find("\r\n", at) + 2);
  struct Case {
    std::string line;
    std::optional<uint64_t> expected;
  };
  // An announced 0 stays 0, distinct from absent. A value too large for uint64_t saturates to the
  // maximum. A malformed value such as "12ab" or "-5" is treated as not announced while the rest
  // of the description still parses, as the ASSERT below requires.
  const Case cases[] = {
      {"", std::nullopt},
      {"a=max-message-size:0\r\n", 0},
      {"a=max-message-size:100000\r\n", 100000},
      {"a=max-message-size:99999999999999999999999\r\n", std::numeric_limits<uint64_t>::max()},
      {"a=max-message-size:12ab\r\n", std::nullopt},
      {"a=max-message-size:-5\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseSessionDescription(without + c.line);
    ASSERT_TRUE(parsed.session) << c.line << parsed.error;
    EXPECT_EQ(parsed.session->maxMessageSize, c.expected) << c.line;
  }
}

// The session-level sha-256 (Digest(1)) is dropped once the section gives its own fingerprints. Of
// those, sha-256 and sha-1 are kept in order and md5 is skipped. An md5 fingerprint on its own is
// refused in RefusesMalformedDescriptions, but next to known algorithms it is just ignored.
TEST(NativeSdp, SectionFingerprintsReplaceTheSessionsAndAllAreKept) {
  const std::string text = "v=0\r\na=fingerprint:sha-256 " + FingerprintText(Digest(1)) +
                           "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                           "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\n"
                           "a=fingerprint:sha-256 " +
                           FingerprintText(Digest(2)) + "\r\na=fingerprint:sha-1 " +
                           FingerprintText(std::vector<uint8_t>(20, 0xab)) + "\r\na=fingerprint:md5 00:11\r\n";
  const auto parsed = ParseSessionDescription(text);
  ASSERT_TRUE(parsed.session) << parsed.error;
  ASSERT_EQ(parsed.session->fingerprints.size(), 2u);
  EXPECT_EQ(parsed.session->fingerprints[0].bytes, Digest(2));
  EXPECT_EQ(parsed.session->fingerprints[1].algorithm, "sha-1");
}

TEST(NativeDcep, OpenAndAckRoundTrip) {
  // The fields in order are channel type, priority, reliability parameter, label and protocol. The
  // priority check below reads back 256.
  DcepOpen open{kReliable, 256, 0, "control", "proto"};
  const std::string wire = BuildDcepOpen(open);
  // The layout of RFC 8832 5.1, byte for byte.
  const std::string expected = std::string("\x03\x00\x01\x00\x00\x00\x00\x00\x00\x07\x00\x05", 12) + "controlproto";
  EXPECT_EQ(wire, expected);
  const auto parsed = ParseDcep(wire);
  ASSERT_TRUE(parsed.message) << parsed.error;
  EXPECT_EQ(parsed.message->kind, DcepMessage::Kind::Open);
  EXPECT_EQ(parsed.message->open.label, "control");
  EXPECT_EQ(parsed.message->open.protocol, "proto");
  EXPECT_EQ(parsed.message->open.priority, 256);
  EXPECT_EQ(BuildDcepAck(), std::string("\x02", 1));
  const auto ack = ParseDcep(BuildDcepAck());
  ASSERT_TRUE(ack.message);
  EXPECT_EQ(ack.message->kind, DcepMessage::Kind::Ack);
  // Empty and longest labels.
  EXPECT_EQ(ParseDcep(BuildDcepOpen(DcepOpen{})).message->open.label, "");
  // 65535 is the longest label that the 16-bit length field of the open message can describe.
  const std::string longest(65535, 'L');
  EXPECT_EQ(ParseDcep(BuildDcepOpen(DcepOpen{kReliable, 0, 0, longest, ""})).message->open.label, longest);
  // Partially reliable types parse (we refuse nothing a standard peer may send).
  EXPECT_TRUE(ParseDcep(BuildDcepOpen(DcepOpen{kPartialTimedUnordered, 0, 500, "x", ""})).message);
}

TEST(NativeDcep, RefusesMalformedMessages) {
  // A shared 8-byte open header. Each case appends the two length fields and then payload bytes
  // that disagree with them.
  const std::string header = std::string("\x03\x00\x00\x00\x00\x00\x00\x00", 8);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"unknown type", std::string("\x05", 1)},
      {"ack with trailing byte", std::string("\x02\x00", 2)},
      {"open shorter than header", header + std::string("\x00\x01\x00", 3)},
      {"label longer than message", header + std::string("\x00\x05\x00\x00", 4) + "abc"},
      {"protocol longer than message", header + std::string("\x00\x01\x00\x05", 4) + "ab"},
      {"trailing bytes", header + std::string("\x00\x01\x00\x00", 4) + "ab"},
      {"length overflow", header + std::string("\xff\xff\xff\xff", 4) + "a"},
      {"unknown channel type", std::string("\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12)},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseDcep(c.bytes);
    EXPECT_FALSE(parsed.message) << c.name;
    EXPECT_FALSE(parsed.error.empty()) << c.name;
  }
}

// Each pair of flags must map to its PPID and map back to the same flags, so PpidFor and
// ClassifyPpid stay inverse.
TEST(NativeDcep, PpidsOfUserMessages) {
  struct Case {
    bool binary, empty;
    uint32_t ppid;
  };
  for (const Case c : {Case{false, false, 51}, Case{true, false, 53}, Case{false, true, 56}, Case{true, true, 57}}) {
    EXPECT_EQ(PpidFor(c.binary, c.empty), c.ppid);
    const auto back = ClassifyPpid(c.ppid);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->binary, c.binary);
    EXPECT_EQ(back->empty, c.empty);
  }
  // DCEP itself, the deprecated partial PPIDs and anything else carry no user message.
  for (uint32_t ppid : {0u, 50u, 52u, 54u, 55u, 58u}) EXPECT_FALSE(ClassifyPpid(ppid)) << ppid;
}

}  // namespace
}  // namespace morvanta::rtc::native
