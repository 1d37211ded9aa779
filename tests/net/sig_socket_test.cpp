/*
 * Drives the client WebSocket class against the scripted TLS server, which plays the server's
 * side. Events records the socket's callbacks in the order they fire, and each test compares that
 * list, the socket's close reason and what the server saw with the expected values. The fixture
 * exports the dev CA so the certificates verify, and its teardown waits until no socket thread is
 * still running. Tests cover refused upgrades, close reasons, fragments and binary frames, the
 * message size limit, sends around close, lost and silent connections, failures before open, and
 * the host signalling hooks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/messages.h"
#include "net/sig_socket.h"
#include "net/signalling.h"
#include "scripted_server.h"
#include "support/wait_until.h"

namespace morvanta {
namespace {

using namespace std::chrono_literals;
using testing::DevPki;
using testing::Script;
using testing::ScriptedServer;
using testing::WsStep;

// Records the callbacks of one socket in the order they fire.
class Events {
 public:
  // Texts over 64 bytes are recorded only by size, so a 1048576-byte text becomes "message of
  // 1048576 bytes" instead of flooding failure output.
  void Attach(SigSocket& s) {
    s.OnOpen([this] { Add("open"); });
    s.OnClosed([this] { Add("closed"); });
    s.OnError([this](const std::string& text) { Add("error: " + text); });
    s.OnMessage([this](const std::string& text) {
      Add(text.size() > 64 ? "message of " + std::to_string(text.size()) + " bytes" : "message: " + text);
    });
  }
  // Callbacks fire on the socket's thread, so every access is under mutex_, and notify wakes a
  // waiting Until.
  void Add(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Waits until `last` has been recorded, then returns every event.
  std::vector<std::string> Until(const std::string& last, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        // rfind(last, 0) == 0 is a prefix test, so Until("error") matches "error: ..." entries.
        if (e.rfind(last, 0) == 0) return true;
      }
      return false;
    });
    // On timeout it returns the events so far, so the test's comparison shows what was missing.
    return events_;
  }
  // Returns a snapshot without waiting, for checks that nothing more arrives.
  std::vector<std::string> Now() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

using List = std::vector<std::string>;

class SigSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(DevPki().caFile.empty()) << "scripts/dev-pki failed";
    setenv("MORVANTA_CA_FILE", DevPki().caFile.c_str(), 1);
  }
  void TearDown() override {
    // A socket's thread outlives its "closed" event by its clean-up; the
    // test's process must not end in the middle of it.
    EXPECT_TRUE(testing::WaitUntil(10s, [] { return SigSocket::RunningThreads() == 0; }));
    unsetenv("MORVANTA_CA_FILE");
  }

  // Callbacks are attached before Connect, so no early event is missed. Every socket opened here
  // uses the same viewer target.
  std::shared_ptr<SigSocket> Open(ScriptedServer& server, Events& events) {
    auto s = SigSocket::Create();
    events.Attach(*s);
    s->Connect(server.WssUrl("/ws?id=123456789&role=viewer"));
    return s;
  }
};

// The upgrade is answered with 429. The socket reports one error, sets reason "http 429", and
// ReconnectDelay maps that reason to 300000.
TEST_F(SigSocketTest, RefusedUpgradeGivesStatusAsReason) {
  ScriptedServer server(Script{.status = 429, .body = "slow down", .refuseUpgrade = true});
  Events events;
  auto s = Open(server, events);
  EXPECT_EQ(events.Until("error"), (List{"error: WebSocket handshake failed (HTTP 429)"}));
  EXPECT_EQ(s->CloseReason(), "http 429");
  EXPECT_EQ(ReconnectDelay(s->CloseReason(), "", 0), 300000u);
  EXPECT_FALSE(s->Send("{}"));
  // No closed callback: it never opened.
  EXPECT_FALSE(morvanta::testing::WaitUntil(200ms, [&] { return events.Now().size() != 1u; }));
}

TEST_F(SigSocketTest, ServerCloseWithReasonReplaced) {
  // The braces fill WsStep's kind and text in declaration order; the other fields keep their
  // defaults.
  ScriptedServer server(Script{.steps = {{WsStep::kClose, "replaced"}}});
  Events events;
  auto s = Open(server, events);
  EXPECT_EQ(events.Until("closed"), (List{"open", "closed"}));
  EXPECT_EQ(s->CloseReason(), "replaced");
  EXPECT_EQ(ReconnectDelay(s->CloseReason(), "", 0), 300000u);
  auto seen = server.WaitDone();
  EXPECT_EQ(seen.target, "/ws?id=123456789&role=viewer");
  EXPECT_EQ(seen.userAgent, "MorvantaRemote/0.7.4");
}

TEST_F(SigSocketTest, FragmentsAreAssembledAndBinaryIgnored) {
  // Three fragments must join into one JSON text. The binary message gives no callback, yet the
  // text after it still arrives, so a binary frame does not end the connection. An empty close
  // reason leaves CloseReason empty.
  ScriptedServer server(Script{.steps = {
                                   {WsStep::kSendFragments, "", {"{\"type\":", "\"regis", "tered\"}"}},
                                   {WsStep::kSendBinary, "\x01\x02\x03"},
                                   {WsStep::kSendText, "after binary"},
                                   {WsStep::kClose, ""},
                               }});
  Events events;
  auto s = Open(server, events);
  EXPECT_EQ(events.Until("closed"),
            (List{"open", "message: {\"type\":\"registered\"}", "message: after binary", "closed"}));
  EXPECT_EQ(s->CloseReason(), "");
}

TEST_F(SigSocketTest, MessageSizeLimit) {
  // Exactly 1 MiB is delivered; the connection stays open.
  {
    // A text of exactly kSocketMessageMax bytes must arrive whole and leave the connection open
    // for "next".
    ScriptedServer server(Script{.steps = {{WsStep::kSendText, std::string(kSocketMessageMax, 'a')},
                                           {WsStep::kSendText, "next"},
                                           {WsStep::kClose, "bye"}}});
    Events events;
    auto s = Open(server, events);
    EXPECT_EQ(events.Until("closed"), (List{"open", "message of 1048576 bytes", "message: next", "closed"}));
    EXPECT_EQ(s->CloseReason(), "bye");
  }
  // One byte more ends the connection.
  {
    // The oversized text comes after open, so an error is followed by closed. kReadUntilClosed
    // keeps the server reading until the client's close.
    ScriptedServer server(Script{.steps = {{WsStep::kSendText, std::string(kSocketMessageMax + 1, 'a')},
                                           {WsStep::kReadUntilClosed, ""}}});
    Events events;
    auto s = Open(server, events);
    EXPECT_EQ(events.Until("closed"), (List{"open", "error: message too large", "closed"}));
    EXPECT_FALSE(s->Send("{}"));
  }
}

TEST_F(SigSocketTest, SendThenCloseThenSendNothing) {
  ScriptedServer server(Script{.steps = {{WsStep::kReadUntilClosed, ""}}});
  Events events;
  auto s = Open(server, events);
  ASSERT_EQ(events.Until("open"), (List{"open"}));
  // Send from another thread than the socket's.
  bool sent = false;
  // The thread is joined at once, so sent is read only after it has ended.
  std::thread([&] { sent = s->Send(R"({"type":"auth-fail"})"); }).join();
  EXPECT_TRUE(sent);
  // The server records this as {"type":"path","path":"RELAY"}.
  EXPECT_TRUE(s->Send(BuildPath(true)));
  s->Close();
  // Send fails as soon as Close has been called, before the closed callback has fired.
  EXPECT_FALSE(s->Send(R"({"type":"late"})"));
  EXPECT_EQ(events.Until("closed"), (List{"open", "closed"}));  // no error on our own close
  EXPECT_FALSE(s->Send(R"({"type":"later"})"));
  auto seen = server.WaitDone();
  EXPECT_EQ(seen.messages, (List{R"({"type":"auth-fail"})", R"({"type":"path","path":"RELAY"})"}));
  // 1000 is the WebSocket normal-closure code, sent by Close.
  EXPECT_EQ(seen.closeCode, 1000);
}

TEST_F(SigSocketTest, ConnectionLostWhileOpen) {
  // kDrop ends TCP without a close frame. The socket must report an error starting with
  // "connection lost (", whose rest is not fixed, and then closed.
  ScriptedServer server(Script{.steps = {{WsStep::kSendText, "one"}, {WsStep::kDrop, ""}}});
  Events events;
  auto s = Open(server, events);
  auto got = events.Until("closed");
  ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "open");
  EXPECT_EQ(got[1], "message: one");
  EXPECT_EQ(got[2].rfind("error: connection lost (", 0), 0u) << got[2];
  EXPECT_EQ(got[3], "closed");
}

// A server that stops answering (a half-open connection reports nothing)
// ends the socket as a lost connection once nothing has come for the silence
// limit; one that answers our pings keeps it open.
TEST_F(SigSocketTest, SilentServerCountsAsLostConnection) {
  // The server stays silent for 8 s against a 1 s limit, and closure is expected in under 4 s, so
  // the limit, not the server, ends it.
  ScriptedServer silent(Script{.steps = {{WsStep::kStaySilent, "", {}, 8000ms}}});
  Events events;
  auto s = SigSocket::Create();
  events.Attach(*s);
  // Set before Connect, so it applies to this connection.
  s->SetSilenceLimit(1000ms);
  const auto started = std::chrono::steady_clock::now();
  s->Connect(silent.WssUrl("/ws?id=123456789&role=host"));
  List got = events.Until("closed", 6s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "open");
  EXPECT_EQ(got[1].rfind("error: connection lost (", 0), 0u) << got[1];
  EXPECT_EQ(got[2], "closed");
  EXPECT_LT(took, 4s);
  // A lost connection on attempt 0 must give a delay from 2400 to 3600 ms.
  const uint32_t delay = ReconnectDelay(s->CloseReason(), "", 0);  // the usual reconnect rules
  EXPECT_GE(delay, 2400u);
  EXPECT_LE(delay, 3600u);

  // This server reads until the client closes, which answers the pings and keeps the socket alive.
  ScriptedServer answering(Script{.steps = {{WsStep::kReadUntilClosed}}});
  Events kept;
  auto alive = SigSocket::Create();
  kept.Attach(*alive);
  alive->SetSilenceLimit(1000ms);
  alive->Connect(answering.WssUrl("/ws?id=123456789&role=host"));
  ASSERT_EQ(kept.Until("open"), List{"open"});
  // Three silence limits pass with the server answering the pings: no close.
  EXPECT_FALSE(morvanta::testing::WaitUntil(3000ms, [&] { return kept.Now().size() != 1u; }));
  EXPECT_TRUE(alive->Send("still here"));
  alive->Close();
  EXPECT_EQ(kept.Until("closed"), (List{"open", "closed"}));
  EXPECT_EQ(answering.WaitDone().messages, List{"still here"});
}

TEST_F(SigSocketTest, FailuresBeforeOpen) {
  struct Case {
    std::string url;
    std::string error;  // prefix
  };
  // Scheme errors come first, then parse errors (port 99999, a space in the host), then a closed
  // port that fails at connect. Each gives exactly one error and no close reason.
  const Case cases[] = {
      {"ws://127.0.0.1:1/ws", "error: signaling must use wss://"},
      {"https://127.0.0.1:1/ws", "error: signaling must use wss://"},
      {"wss://127.0.0.1:99999/ws", "error: bad signaling URL"},
      {"wss://bad host/ws", "error: bad signaling URL"},
      {"wss://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/ws", "error: TLS/connection failed (error "},
  };
  for (const auto& c : cases) {
    Events events;
    auto s = SigSocket::Create();
    events.Attach(*s);
    s->Connect(c.url);
    auto got = events.Until("error");
    ASSERT_EQ(got.size(), 1u) << c.url;
    EXPECT_EQ(got[0].rfind(c.error, 0), 0u) << c.url << ": " << got[0];
    EXPECT_EQ(s->CloseReason(), "");
  }
  // An untrusted certificate fails the same way.
  unsetenv("MORVANTA_CA_FILE");
  ScriptedServer server(Script{.steps = {{WsStep::kClose, ""}}});
  Events events;
  auto s = Open(server, events);
  auto got = events.Until("error");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("error: TLS/connection failed (error ", 0), 0u) << got[0];
}

TEST_F(SigSocketTest, CloseWhileConnectingSuppressesEverything) {
  ScriptedServer server(Script{.steps = {{WsStep::kReadUntilClosed, ""}}});
  Events events;
  auto s = SigSocket::Create();
  events.Attach(*s);
  // Close comes before Connect, so the later Connect must not bring up an open socket or any
  // callback other than closed.
  s->Close();
  s->Connect(server.WssUrl("/ws"));
  // Whether the upgrade was still running or already done, no open, error or
  // message callback may fire; a closed callback only follows an open socket.
  EXPECT_FALSE(morvanta::testing::WaitUntil(1500ms, [&] {
    // True as soon as any event other than "closed" appears, which fails the expectation.
    for (const auto& e : events.Now())
      if (e != "closed") return true;
    return false;
  }));
  for (const auto& e : events.Now()) EXPECT_EQ(e, "closed");
}

TEST_F(SigSocketTest, ReleasedSocketFinishesOnItsOwn) {
  ScriptedServer server(Script{.steps = {{WsStep::kSendText, "hi"}, {WsStep::kClose, "done"}}});
  Events events;
  {
    // The last shared_ptr held by the test is dropped right after Connect, yet every event still
    // arrives.
    auto s = Open(server, events);
  }  // the owner lets go at once; the thread keeps the socket alive
  EXPECT_EQ(events.Until("closed"), (List{"open", "message: hi", "closed"}));
}

TEST_F(SigSocketTest, HostSignallingSendsHelloAndTagsEvents) {
  // The server reads the hello first, then sends registered, then closes with "replaced".
  ScriptedServer server(Script{.steps = {{WsStep::kReadText, ""},
                                         {WsStep::kSendText, R"({"type":"registered"})"},
                                         {WsStep::kClose, "replaced"}}});
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> posted;
  std::vector<std::string> statuses;
  HostSignallingHooks hooks;
  hooks.postMessage = [&](uint32_t tag, std::string text) {
    std::lock_guard lock(mutex);
    posted.push_back(std::to_string(tag) + " " + text);
    cv.notify_all();
  };
  hooks.postClosed = [&](uint32_t tag) {
    std::lock_guard lock(mutex);
    posted.push_back(std::to_string(tag) + " closed");
    cv.notify_all();
  };
  // statuses is checked right after ConnectSignalling returns without locking, so the status is
  // expected to be set during that call.
  hooks.setStatus = [&](std::string_view status) { statuses.emplace_back(status); };

  HostSignalling state;
  // Generation 41 becomes 42, which is returned as the tag and attached to every posted event; the
  // old error text is cleared.
  state.generation = 41;
  state.serverErrorText = "old error";
  const std::string secret(64, 's');
  uint32_t tag = ConnectSignalling(state, "wss://127.0.0.1:" + std::to_string(server.port()), "123456789",
                                   secret, hooks);
  EXPECT_EQ(tag, 42u);
  EXPECT_EQ(state.generation, 42u);
  EXPECT_TRUE(state.serverErrorText.empty());
  EXPECT_EQ(statuses, (List{"Connecting to Morvanta server..."}));
  {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 15s, [&] { return posted.size() >= 2; });
    EXPECT_EQ(posted, (List{R"(42 {"type":"registered"})", "42 closed"}));
  }
  auto seen = server.WaitDone();
  EXPECT_EQ(seen.target, "/ws?id=123456789&role=host");
  ASSERT_EQ(seen.messages.size(), 1u);
  // The hello carries the ID, the secret and the version, with keys in alphabetical order.
  EXPECT_EQ(seen.messages[0], R"({"dev":"123456789","secret":")" + secret + R"(","type":"hello","ver":"0.7.4"})");
  // The socket is reached through a weak pointer and must still be alive here to read its close
  // reason.
  auto socket = state.weakSocket.lock();
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->CloseReason(), "replaced");
}

}  // namespace
}  // namespace morvanta
