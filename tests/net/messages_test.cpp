/*
 * Checks the signalling message layer: the builders that write JSON text, the parser that fills a
 * SigMessage, and HostShouldAct and ViewerShouldAct, which decide whether a parsed message is
 * acted on in a given state. Builder output is compared byte for byte. Relayed types are checked
 * against sig::RelayedFields, so that every field sent also reaches the partner. The parser tests
 * cover the size limit, defaults, wrong JSON kinds and text cut at character boundaries. The
 * condition table runs each message through the parser and then the check, so a row fails if
 * either step disagrees.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/json.h"
#include "core/signal_types.h"
#include "net/messages.h"

namespace morvanta {
namespace {

// Apart from the path message, every expected string lists its keys in alphabetical order, which
// is the order the builders emit them in.
TEST(SignalMessageBuilders, ExactBytesWithSortedKeys) {
  struct Case {
    std::string built;
    std::string expected;
  };
  const Case cases[] = {
      {BuildRegisterRequest(), R"({"app_version":"0.7.4"})"},
      {BuildHello("123456789", std::string(64, 'a')),
       R"({"dev":"123456789","secret":")" + std::string(64, 'a') + R"(","type":"hello","ver":"0.7.4"})"},
      {BuildAuthChallenge("00112233445566778899aabbccddeeff"),
       R"({"nh":"00112233445566778899aabbccddeeff","type":"auth-challenge"})"},
      {BuildAuthFail(), R"({"type":"auth-fail"})"},
      {BuildAccept(), R"({"type":"accept"})"},
      {BuildReject(), R"({"type":"reject"})"},
      {BuildAuthProof("ab", "cd", true), R"({"nv":"ab","proof":"cd","relay":true,"type":"auth-proof"})"},
      {BuildAuthProof("ab", "cd", false), R"({"nv":"ab","proof":"cd","relay":false,"type":"auth-proof"})"},
      {BuildOffer("v=0\r\n"), R"({"sdp":"v=0\r\n","type":"offer"})"},
      {BuildAnswer("v=0\r\n"), R"({"sdp":"v=0\r\n","type":"answer"})"},
      {BuildCandidate("candidate:1 1 UDP 1 10.0.0.1 5000 typ host", "0"),
       R"({"candidate":"candidate:1 1 UDP 1 10.0.0.1 5000 typ host","mid":"0","type":"candidate"})"},
      {BuildFilesOffer("s", true), R"({"relay":true,"sdp":"s","type":"f-offer"})"},
      {BuildFilesAnswer("s", false), R"({"relay":false,"sdp":"s","type":"f-answer"})"},
      {BuildFilesCandidate("c", "1"), R"({"candidate":"c","mid":"1","type":"f-candidate"})"},
      // The path message is fixed text: type first.
      {BuildPath(false), R"({"type":"path","path":"DIRECT"})"},
      {BuildPath(true), R"({"type":"path","path":"RELAY"})"},
  };
  // The check is exact text equality, not JSON equality, so key order, spacing and escaping are
  // all part of it.
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
}

// The server relays a partner's message with only the fields its table names
// for the type; a field the program sends but the table lacks would be lost on
// the way, a field of another JSON kind dropped.
TEST(SignalMessageBuilders, RelayedMessagesCarryExactlyTheFieldsTheServerPasses) {
  // Only the types one partner sends to the other. Each one is parsed back and compared with the
  // server's table.
  const std::string built[] = {
      BuildAuthChallenge("00112233445566778899aabbccddeeff"),
      BuildAuthProof("ab", "cd", true),
      BuildOffer("v=0"),
      BuildAnswer("v=0"),
      BuildCandidate("c", "0"),
      BuildFilesOffer("s", false),
      BuildFilesAnswer("s", true),
      BuildFilesCandidate("c", "1"),
  };
  for (const std::string& text : built) {
    auto msg = ParseJsonObject(text);
    ASSERT_TRUE(msg) << text;
    const std::string type = GetString(*msg, "type");
    // RelayedFields gives the name and kind of each field passed on for a type. An empty list
    // means the type is not relayed, which counts as a failure for these types.
    const auto fields = sig::RelayedFields(type);
    ASSERT_FALSE(fields.empty()) << type;
    std::set<std::string> sent;
    // Every key the builder wrote except type. Type is not in the field table, so it is left out
    // of the comparison.
    for (const auto& [key, value] : msg->items()) {
      if (key != "type") sent.insert(key);
    }
    std::set<std::string> passed;
    for (const sig::RelayedField& f : fields) {
      passed.insert(std::string(f.name));
      auto it = msg->find(std::string(f.name));
      // If a table field is missing from the message, the partner would receive the message
      // without it.
      ASSERT_NE(it, msg->end()) << type << " lacks " << f.name;
      // The kind must match in both directions: a String field must be a JSON string and not a
      // boolean, and a Boolean field the reverse.
      EXPECT_EQ(f.kind == sig::FieldKind::String, it->is_string()) << type << "." << f.name;
      EXPECT_EQ(f.kind == sig::FieldKind::Boolean, it->is_boolean()) << type << "." << f.name;
    }
    // Set equality catches both faults: a sent field the table lacks, and a table field the
    // builder never writes.
    EXPECT_EQ(sent, passed) << type;
  }
  // What the server only sends, or only reads, is not relayed field by field.
  for (std::string_view type : {sig::kHello, sig::kAccept, sig::kReject, sig::kAuthFail, sig::kPath, sig::kError}) {
    // An empty list marks the types that are not passed from partner to partner.
    EXPECT_TRUE(sig::RelayedFields(type).empty()) << type;
  }
}

TEST(SignalMessageBuilders, TextIsEscapedNotInjected) {
  // Quotes and control characters in a field stay inside that field.
  std::string built = BuildOffer("a\"b\\c\n\x01");
  EXPECT_EQ(built, R"({"sdp":"a\"b\\c\n\u0001","type":"offer"})");
  SigMessage m;
  ASSERT_TRUE(ParseSignalMessage(built, m));
  // Parsing back yields the original bytes, so the escaping round-trips.
  EXPECT_EQ(m.sdp, "a\"b\\c\n\x01");
}

TEST(ParseSignalMessage, DropsWhatIsNotAnObjectOrTooLong) {
  SigMessage m;
  // Empty text, non-JSON, an array, a bare string and an unterminated object are all rejected, so
  // only a complete JSON object is accepted.
  EXPECT_FALSE(ParseSignalMessage("", m));
  EXPECT_FALSE(ParseSignalMessage("not json", m));
  EXPECT_FALSE(ParseSignalMessage("[1,2]", m));
  EXPECT_FALSE(ParseSignalMessage("\"registered\"", m));
  EXPECT_FALSE(ParseSignalMessage(R"({"type":"registered")", m));

  // 65536 bytes are parsed, one more is dropped.
  std::string head = R"({"type":"notice","message":")";
  std::string tail = R"("})";
  // The message field is padded so the whole text is exactly kMaxSignalMessageBytes long, which
  // shows the limit is inclusive.
  std::string fits = head + std::string(kMaxSignalMessageBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), kMaxSignalMessageBytes);
  EXPECT_TRUE(ParseSignalMessage(fits, m));
  EXPECT_EQ(m.type, SigType::Notice);
  // The same text with one more filler byte, kMaxSignalMessageBytes + 1 in all, must be refused.
  EXPECT_FALSE(ParseSignalMessage(head + std::string(fits.size() - head.size() - tail.size() + 1, 'x') + tail, m));
}

TEST(ParseSignalMessage, FieldsAndDefaults) {
  SigMessage m;
  ASSERT_TRUE(ParseSignalMessage(R"({"type":"candidate","candidate":"c1"})", m));
  EXPECT_EQ(m.type, SigType::Candidate);
  EXPECT_TRUE(m.hasCandidate);
  EXPECT_EQ(m.candidate, "c1");
  EXPECT_EQ(m.mid, "0");  // absent mid means media id "0"

  ASSERT_TRUE(ParseSignalMessage(R"({"type":"f-candidate","candidate":"c2","mid":"data"})", m));
  EXPECT_EQ(m.type, SigType::FilesCandidate);
  // The f- prefix sets isFilesType as well as giving its own SigType. A mid that is present is
  // kept as sent, even when it is not numeric.
  EXPECT_TRUE(m.isFilesType);
  EXPECT_EQ(m.mid, "data");

  ASSERT_TRUE(ParseSignalMessage(R"({"type":"auth-proof","from":"123456789","nv":"n","proof":"p"})", m));
  EXPECT_EQ(m.from, "123456789");
  EXPECT_EQ(m.nv, "n");
  EXPECT_EQ(m.proof, "p");
  // relay is false when absent.
  EXPECT_FALSE(m.relay);
  ASSERT_TRUE(ParseSignalMessage(R"({"type":"auth-proof","relay":true})", m));
  EXPECT_TRUE(m.relay);
  // A relay that is a string reads as false, and a numeric from reads as empty. A field is taken
  // only when its JSON kind matches.
  ASSERT_TRUE(ParseSignalMessage(R"({"type":"auth-proof","relay":"yes","from":123456789})", m));
  EXPECT_FALSE(m.relay);
  EXPECT_EQ(m.from, "");

  ASSERT_TRUE(ParseSignalMessage(R"({"type":"accept"})", m));
  // An absent iceServers becomes an empty array, not null.
  EXPECT_TRUE(m.iceServers.is_array());
  EXPECT_TRUE(m.iceServers.empty());
  ASSERT_TRUE(ParseSignalMessage(R"({"type":"ice","iceServers":[{"urls":"stun:s:3478"}]})", m));
  ASSERT_EQ(m.iceServers.size(), 1u);
  // A list of the right kind is kept as it came, objects and all.
  EXPECT_EQ(m.iceServers[0]["urls"], "stun:s:3478");
  // Kept as sent: the ICE list parser refuses it and the message is dropped.
  ASSERT_TRUE(ParseSignalMessage(R"({"type":"ice","iceServers":{"urls":"x"}})", m));
  EXPECT_TRUE(m.iceServers.is_object());

  ASSERT_TRUE(ParseSignalMessage(R"({"type":"f-offer","sdp":"s","relay":true})", m));
  EXPECT_TRUE(m.hasSdp);
  EXPECT_TRUE(m.relay);
  // A non-string sdp leaves hasSdp false, but the message itself still parses.
  ASSERT_TRUE(ParseSignalMessage(R"({"type":"offer","sdp":5})", m));
  EXPECT_FALSE(m.hasSdp);

  // Unknown type text maps to SigType::Other. A non-string type does the same and also leaves
  // typeText empty.
  ASSERT_TRUE(ParseSignalMessage(R"({"type":"hello-there"})", m));
  EXPECT_EQ(m.type, SigType::Other);
  ASSERT_TRUE(ParseSignalMessage(R"({"type":7})", m));
  EXPECT_EQ(m.type, SigType::Other);
  EXPECT_EQ(m.typeText, "");
}

TEST(ParseSignalMessage, FilesIceServersOnAnyMessage) {
  SigMessage m;
  // Even a message without a type, or a registered, carries the list.
  ASSERT_TRUE(ParseSignalMessage(R"({"filesIceServers":[{"urls":"turn:t:3478"}]})", m));
  // The list is read whatever the type is, even with no type at all.
  EXPECT_EQ(m.type, SigType::Other);
  ASSERT_TRUE(m.filesIceServers.is_array());
  EXPECT_EQ(m.filesIceServers.size(), 1u);
  ASSERT_TRUE(ParseSignalMessage(R"({"type":"registered","filesIceServers":[{"urls":"stun:a"}]})", m));
  EXPECT_EQ(m.type, SigType::Registered);
  EXPECT_EQ(m.filesIceServers.size(), 1u);
  // An empty list or another type replaces nothing.
  ASSERT_TRUE(ParseSignalMessage(R"({"type":"registered","filesIceServers":[]})", m));
  // An empty array leaves filesIceServers null, unlike iceServers, which is an empty array when
  // absent. Here null means there is no list to use.
  EXPECT_TRUE(m.filesIceServers.is_null());
  ASSERT_TRUE(ParseSignalMessage(R"({"type":"registered","filesIceServers":"stun:a"})", m));
  EXPECT_TRUE(m.filesIceServers.is_null());
}

TEST(ParseSignalMessage, TextLimitsCutOnCharacterBoundaries) {
  struct Case {
    const char* type;
    std::string text;
    std::string expected;
  };
  std::string euro = "\xE2\x82\xAC";  // three bytes
  // The limit is 200 bytes for error and 300 for notice. Longer text is cut and shorter or equal
  // text is kept. For example, 197 bytes plus the three-byte euro make exactly 200 and stay, while
  // the x after them is cut.
  const Case cases[] = {
      {"error", std::string(250, 'e'), std::string(200, 'e')},
      {"error", std::string(200, 'e'), std::string(200, 'e')},
      {"notice", std::string(400, 'n'), std::string(300, 'n')},
      {"notice", std::string(300, 'n'), std::string(300, 'n')},
      // 199 bytes then a three-byte character: the character does not fit.
      {"error", std::string(199, 'e') + euro, std::string(199, 'e')},
      {"error", std::string(197, 'e') + euro + "x", std::string(197, 'e') + euro},
      {"notice", std::string(298, 'n') + euro, std::string(298, 'n')},
      {"error", "", ""},
  };
  for (const auto& c : cases) {
    // Built with the JSON library so that every test text is escaped correctly, whatever its
    // bytes.
    Json j = {{"type", c.type}, {"message", c.text}};
    SigMessage m;
    ASSERT_TRUE(ParseSignalMessage(j.dump(), m));
    EXPECT_EQ(m.message, c.expected) << c.type << " of " << c.text.size() << " bytes";
  }
  SigMessage m;
  // A non-string message gives empty text instead of failing the parse.
  ASSERT_TRUE(ParseSignalMessage(R"({"type":"error","message":42})", m));
  EXPECT_EQ(m.message, "");
}

// The conditions for acting on a received message, by role and state.
TEST(SignalMessageConditions, Table) {
  // A nine-digit sender, a 32-character nv and a 64-character hex proof are the shapes the host
  // accepts, as the short and long rows below show.
  const std::string id = "123456789";
  const std::string nv(32, 'a');
  const std::string proof(64, 'b');
  // Upper-case hex, which the table expects to pass the format check.
  const std::string proofCaps(64, 'B');

  // Host states: idle has nothing set, challenged has a challenge pending from id, prompting adds
  // an open prompt, waitingIce is an accepted session still waiting for the ICE list, and
  // inSession has both connections.
  HostSignalState idle;
  HostSignalState challenged;
  challenged.challengePending = true;
  challenged.pendingFrom = id;
  HostSignalState prompting = challenged;
  prompting.promptOpen = true;
  HostSignalState waitingIce;
  waitingIce.incomingSession = true;
  waitingIce.awaitingIce = true;
  HostSignalState inSession;
  inSession.incomingSession = true;
  inSession.sessionConnection = true;
  inSession.filesConnection = true;

  // Viewer states follow the handshake: nothing yet, proof sent, media connection up, then the
  // files connection as well.
  ViewerSignalState fresh;
  ViewerSignalState proofSent;
  proofSent.proofSent = true;
  ViewerSignalState connected;
  connected.proofSent = true;
  connected.sessionConnection = true;
  ViewerSignalState withFiles = connected;
  withFiles.filesConnection = true;

  // Builds an auth-proof through the JSON library so that each row varies only the sender, nv and
  // proof.
  auto proofMsg = [&](const std::string& from, const std::string& n, const std::string& p) {
    return Json{{"type", "auth-proof"}, {"from", from}, {"nv", n}, {"proof", p}}.dump();
  };

  // why is printed only on failure, to tell rows with the same message apart.
  struct HostCase {
    std::string text;
    HostSignalState state;
    bool acts;
    const char* why;
  };
  // Host rules. An auth-request needs a nine-digit from and is refused while a prompt is open or a
  // session runs, but it replaces a pending challenge. An auth-proof needs a pending challenge
  // from the same sender, string nv and proof of the right length and hex form, and no open
  // prompt. ice counts only while awaitingIce. Media messages need the session connection, and f-
  // messages need the files connection, except f-offer, which needs only a session. Viewer-only
  // types and messages without a type are ignored.
  const HostCase hostCases[] = {
      {R"({"type":"registered"})", inSession, true, "registered always"},
      {R"({"type":"notice"})", idle, true, "notice always"},
      {R"({"type":"error"})", inSession, true, "error always"},
      {R"({"type":"peer-left"})", idle, true, "peer-left always"},
      {R"({"type":"auth-request","from":"123456789"})", idle, true, "request when free"},
      {R"({"type":"auth-request","from":"123456789"})", challenged, true, "a new request replaces one"},
      {R"({"type":"auth-request","from":"12345678"})", idle, false, "eight digits"},
      {R"({"type":"auth-request","from":"12345678a"})", idle, false, "not digits"},
      {R"({"type":"auth-request"})", idle, false, "no from"},
      {R"({"type":"auth-request","from":"123456789"})", prompting, false, "prompt open"},
      {R"({"type":"auth-request","from":"123456789"})", inSession, false, "in session"},
      {proofMsg(id, nv, proof), challenged, true, "good proof"},
      {proofMsg(id, nv, proofCaps), challenged, true, "capital hex passes the format check"},
      {proofMsg(id, nv, proof), idle, false, "no challenge pending"},
      {proofMsg("987654321", nv, proof), challenged, false, "other sender"},
      {proofMsg(id, nv.substr(1), proof), challenged, false, "short nv"},
      {proofMsg(id, nv, proof + "b"), challenged, false, "long proof"},
      {proofMsg(id, nv, std::string(63, 'b') + "g"), challenged, false, "non-hex proof"},
      {proofMsg(id, nv, proof), prompting, false, "prompt open"},
      {R"({"type":"auth-proof","from":"123456789","nv":5,"proof":6})", challenged, false, "numbers"},
      {R"({"type":"ice"})", waitingIce, true, "ice when waiting"},
      {R"({"type":"ice"})", idle, false, "ice without accepted attempt"},
      {R"({"type":"ice"})", inSession, false, "ice after it came"},
      {R"({"type":"offer","sdp":"s"})", inSession, true, "offer with connection"},
      {R"({"type":"offer","sdp":"s"})", waitingIce, false, "offer without connection"},
      {R"({"type":"offer","sdp":1})", inSession, false, "offer sdp not a string"},
      {R"({"type":"candidate","candidate":"c"})", inSession, true, "candidate"},
      {R"({"type":"candidate"})", inSession, false, "candidate missing"},
      {R"({"type":"answer","sdp":"s"})", inSession, false, "answer is the viewer's"},
      {R"({"type":"f-offer","sdp":"s"})", inSession, true, "f-offer in session"},
      {R"({"type":"f-offer","sdp":"s"})", idle, false, "f-offer outside a session"},
      {R"({"type":"f-offer"})", inSession, false, "f-offer without sdp"},
      {R"({"type":"f-candidate","candidate":"c"})", inSession, true, "f-candidate"},
      {R"({"type":"f-candidate","candidate":"c"})", waitingIce, false, "f-candidate without files"},
      {R"({"type":"f-answer","sdp":"s"})", inSession, false, "f-answer is the viewer's"},
      {R"({"type":"auth-challenge","nh":"00000000000000000000000000000000"})", idle, false, "viewer type"},
      {R"({"type":"accept"})", idle, false, "viewer type"},
      {R"({"filesIceServers":[{"urls":"stun:a"}]})", idle, false, "no type"},
  };
  for (const auto& c : hostCases) {
    SigMessage m;
    // The text must parse first, so a malformed row fails here and not as a wrong decision.
    ASSERT_TRUE(ParseSignalMessage(c.text, m)) << c.text;
    EXPECT_EQ(HostShouldAct(m, c.state), c.acts) << "host: " << c.why << ": " << c.text;
  }

  struct ViewerCase {
    std::string text;
    ViewerSignalState state;
    bool acts;
    const char* why;
  };
  // nh mixes lower- and upper-case hex, so both pass the viewer's format check.
  const std::string nh = R"({"type":"auth-challenge","nh":"0123456789abcdefABCDEF0123456789"})";
  // Viewer rules. A challenge is answered while fresh or after a proof, but not once connected.
  // accept counts only after a proof and before any connection. answer and candidate need the
  // media connection. An f-offer is taken even when fresh. f-answer and f-candidate need a files
  // connection. Host-only types are never acted on.
  const ViewerCase viewerCases[] = {
      {R"({"type":"error"})", fresh, true, "error always"},
      {R"({"type":"peer-left"})", connected, true, "peer-left always"},
      {nh, fresh, true, "challenge"},
      {nh, proofSent, true, "a second challenge is answered again"},
      {nh, connected, false, "challenge after connection"},
      {R"({"type":"auth-challenge","nh":"0123"})", fresh, false, "short nh"},
      {R"({"type":"auth-challenge"})", fresh, false, "no nh"},
      {R"({"type":"accept"})", proofSent, true, "accept after proof"},
      {R"({"type":"accept"})", fresh, false, "accept without proof"},
      {R"({"type":"accept"})", connected, false, "second accept"},
      {R"({"type":"answer","sdp":"s"})", connected, true, "answer"},
      {R"({"type":"answer","sdp":"s"})", proofSent, false, "answer without connection"},
      {R"({"type":"offer","sdp":"s"})", connected, false, "offer in the viewer"},
      {R"({"type":"candidate","candidate":"c"})", connected, true, "candidate"},
      {R"({"type":"candidate","candidate":"c"})", proofSent, false, "candidate without connection"},
      {R"({"type":"f-offer","sdp":"s"})", fresh, true, "f-offer accepted by the viewer"},
      {R"({"type":"f-answer","sdp":"s"})", withFiles, true, "f-answer"},
      {R"({"type":"f-answer","sdp":"s"})", connected, false, "f-answer without files"},
      {R"({"type":"f-candidate","candidate":"c"})", withFiles, true, "f-candidate"},
      {R"({"type":"f-candidate","candidate":"c"})", connected, false, "f-candidate without files"},
      {R"({"type":"registered"})", fresh, false, "host type"},
      {R"({"type":"notice","message":"m"})", fresh, false, "host type"},
      {R"({"type":"auth-request","from":"123456789"})", fresh, false, "host type"},
      {R"({"type":"ice"})", connected, false, "host type"},
  };
  for (const auto& c : viewerCases) {
    SigMessage m;
    ASSERT_TRUE(ParseSignalMessage(c.text, m)) << c.text;
    EXPECT_EQ(ViewerShouldAct(m, c.state), c.acts) << "viewer: " << c.why << ": " << c.text;
  }
}

}  // namespace
}  // namespace morvanta
