/*
 * Exercises the HTTPS GET and JSON POST helpers and identity registration against a
 * ScriptedServer, which answers each connection from a Script and records what the client sent.
 * Every test runs with MORVANTA_CA_FILE pointing at the development CA from DevPki, so the
 * scripted server's certificate is trusted; the certificate test removes and restores the variable
 * itself. A test builds a server, calls the client, checks the returned status and body, then
 * reads the recorded request through WaitDone. The expected codes separate the outcomes: the HTTP
 * status when an answer arrives, -1 for a GET over its cap, and 0 when no usable answer comes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "net/https_client.h"
#include "net/registration.h"
#include "scripted_server.h"

namespace morvanta {
namespace {

using testing::DevPki;
using testing::Script;
using testing::ScriptedServer;

class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DevPki leaves caFile empty when the temporary directory or the dev-pki script fails, and
    // asserting here stops the test before any connection is tried without a CA.
    ASSERT_FALSE(DevPki().caFile.empty()) << "scripts/dev-pki failed";
    // The last argument 1 overwrites any value already in the environment, so every test sees this
    // CA.
    setenv("MORVANTA_CA_FILE", DevPki().caFile.c_str(), 1);
  }
  // Unset after each test so the variable does not carry over into other tests in the same
  // process.
  void TearDown() override { unsetenv("MORVANTA_CA_FILE"); }
};

TEST_F(HttpsClientTest, PostReturnsStatusAndBodyOfAnError) {
  ScriptedServer server(Script{.status = 500, .body = "internal trouble"});
  // Prefilled to show that the client appends the answer to what the string already holds instead
  // of replacing it.
  std::string response = "kept:";
  int status = HttpsPostJson(server.HttpsUrl("/register"), R"({"app_version":"0.7.4"})", response);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(response, "kept:internal trouble");  // appended

  // WaitDone blocks until the server thread has finished the connection, so the recorded request
  // is complete when it is read.
  auto seen = server.WaitDone();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/register");
  EXPECT_EQ(seen.contentType, "application/json");
  EXPECT_EQ(seen.userAgent, "MorvantaRemote/0.7.4");
  // The Host header includes the port, and that port is picked anew for each server, so it is
  // built from server.port().
  EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.body, R"({"app_version":"0.7.4"})");
}

TEST_F(HttpsClientTest, GetBodyCap) {
  struct Case {
    size_t size;
    bool chunked;
    int expected;
  };
  // The cap is 65536 bytes. A body of exactly the cap is kept and reported as 200, and one byte
  // more gives -1, both with Content-Length and with chunked coding. An empty body is still 200.
  const Case cases[] = {
      {65536, false, 200},
      {65537, false, -1},
      {65536, true, 200},
      {65537, true, -1},  // no length announced: the cap trips while reading
      {0, false, 200},
  };
  for (const auto& c : cases) {
    ScriptedServer server(Script{.status = 200, .body = std::string(c.size, 'm'), .chunked = c.chunked});
    std::string body;
    int status = HttpsGet(server.HttpsUrl("/tools/remote/version.json"), body, 65536);
    EXPECT_EQ(status, c.expected) << c.size << (c.chunked ? " chunked" : "");
    if (c.expected == 200) {
      EXPECT_EQ(body.size(), c.size);
    }
    // Whatever the outcome, the output never grows past the cap, so an over-long body is never
    // held in full.
    EXPECT_LE(body.size(), 65536u);
    auto seen = server.WaitDone();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/tools/remote/version.json");
  }
}

// The registration answer is small: a server cannot make the first start
// hold megabytes, whether it announces the length or not.
TEST_F(HttpsClientTest, PostResponseBodyIsCapped) {
  struct Case {
    size_t size;
    bool chunked;
    int expected;
  };
  // The POST takes no cap argument, yet the same 65536-byte limit applies; here an oversized
  // answer gives 0, not -1. The 4u << 20 case (4 MiB) checks that a large announced length is
  // refused as well.
  const Case cases[] = {
      {65536, false, 200},
      {65537, false, 0},
      {65536, true, 200},
      {65537, true, 0},
      {4u << 20, false, 0},
  };
  for (const auto& c : cases) {
    ScriptedServer server(Script{.status = 200, .body = std::string(c.size, 'r'), .chunked = c.chunked});
    std::string response;
    EXPECT_EQ(HttpsPostJson(server.HttpsUrl("/register"), "{}", response), c.expected)
        << c.size << (c.chunked ? " chunked" : "");
    // On refusal the response stays empty, so no part of a cut-off body is appended.
    EXPECT_EQ(response.size(), c.expected == 200 ? c.size : 0u);
  }
}

// Each byte comes well within the receive time-out, but the whole answer
// would take 20 s: the request ends after the 15 s the response may take.
TEST_F(HttpsClientTest, PostResponseThatTricklesInIsCutOff) {
  // 50 bytes at 400 ms each add up to 20 s, which is more than the 15 s limit, while each gap
  // stays short.
  ScriptedServer server(Script{.status = 200, .body = std::string(50, 't'), .trickle = std::chrono::milliseconds(400)});
  std::string response;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpsPostJson(server.HttpsUrl("/register"), "{}", response), 0);
  const auto took = std::chrono::steady_clock::now() - started;
  // The 14 to 19 s window leaves slack around 15 s for timer granularity and load. It still fails
  // if the client waits for all 20 s.
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_LT(took, std::chrono::seconds(19));
}

TEST_F(HttpsClientTest, GetBrokenOffMidBodyIsAFailure) {
  // With announcedLength 5000 over a 100-byte body, the server sends the head and 100 bytes and
  // then closes. A short body must give 0, not 200 with partial data.
  ScriptedServer server(Script{.status = 200, .body = std::string(100, 'x'), .announcedLength = 5000});
  std::string body;
  EXPECT_EQ(HttpsGet(server.HttpsUrl("/file"), body, 100000), 0);
}

TEST_F(HttpsClientTest, NoResponseGivesZero) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  std::string out;
  // ClosedPort returns a loopback port that was bound and then released, so the connect is refused
  // quickly.
  std::string unreachable = "https://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/register";
  EXPECT_EQ(HttpsPostJson(unreachable, "{}", out), 0);
  EXPECT_EQ(HttpsGet(unreachable, out, 10), 0);
  // Well within the 10 s connect time-out.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // out stays empty after both failures, including the GET with a cap of 10.
  EXPECT_TRUE(out.empty());

  // Plain http, ftp and a URL with an over-long path are expected to give 0 as well.
  EXPECT_EQ(HttpsPostJson("http://127.0.0.1:1/register", "{}", out), 0);
  EXPECT_EQ(HttpsGet("ftp://127.0.0.1/x", out, 10), 0);
  EXPECT_EQ(HttpsGet("https://127.0.0.1:1/" + std::string(2047, 'a'), out, 10), 0);
}

TEST_F(HttpsClientTest, CertificateMustBeTrustedAndNameTheHost) {
  {
    // Without the development CA the server is not trusted.
    unsetenv("MORVANTA_CA_FILE");
    ScriptedServer server(Script{.status = 200, .body = "secret answer"});
    std::string out;
    // With the variable unset, the client has no CA that vouches for the development certificate.
    // The call returns 0 and writes nothing.
    EXPECT_EQ(HttpsPostJson(server.HttpsUrl("/register"), "{}", out), 0);
    EXPECT_TRUE(out.empty());
    // Restored inside the block so the rest of this test and TearDown see the usual setting.
    setenv("MORVANTA_CA_FILE", DevPki().caFile.c_str(), 1);
  }
  // The other certificate comes from an openssl command in DevPki that may fail, and the remaining
  // blocks need it.
  ASSERT_FALSE(DevPki().otherCertFile.empty()) << "the second certificate could not be made";
  {
    // Trusted CA, but the certificate is for another host.
    ScriptedServer server(Script{.status = 200, .body = "x", .useOtherCert = true});
    std::string out;
    EXPECT_EQ(HttpsGet(server.HttpsUrl("/"), out, 100), 0);
  }
  {
    // The same server is fine when asked by a name it carries.
    ScriptedServer server(Script{.status = 200, .body = "x"});
    std::string out;
    // The same development certificate is accepted when reached as localhost, so the host name
    // check passes for that name.
    EXPECT_EQ(HttpsGet("https://localhost:" + std::to_string(server.port()) + "/", out, 100), 200);
  }
}

TEST_F(HttpsClientTest, RegistrationAgainstScriptedAnswers) {
  const std::string secret(64, 'c');
  {
    ScriptedServer server(Script{.status = 200, .body = R"({"id":"987654321","secret":")" + secret + R"("})"});
    // Only the base URL is passed; the recorded target shows that RegisterIdentity adds /register
    // itself.
    Registration r = RegisterIdentity("https://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.id, "987654321");
    EXPECT_EQ(r.secret, secret);
    auto seen = server.WaitDone();
    EXPECT_EQ(seen.target, "/register");
    EXPECT_EQ(seen.body, R"({"app_version":"0.7.4"})");
  }
  {
    ScriptedServer server(Script{.status = 429, .body = "{}"});
    Registration r = RegisterIdentity("https://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(r.ok);
    // A refusal status is reported inside the error text, not only through ok.
    EXPECT_EQ(r.error, "registration failed (HTTP 429)");
  }
  Registration down = RegisterIdentity("https://127.0.0.1:" + std::to_string(testing::ClosedPort()));
  // An unreachable server shows up as status 0 in the same error format.
  EXPECT_EQ(down.error, "registration failed (HTTP 0)");
}

}  // namespace
}  // namespace morvanta
