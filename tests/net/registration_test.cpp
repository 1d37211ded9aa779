#include <gtest/gtest.h>

#include "net/registration.h"

namespace morvanta {
namespace {

TEST(RegistrationAnswer, Table) {
  const std::string secret(64, 'f');
  struct Case {
    int status;
    std::string body;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {200, R"({"id":"123456789","secret":")" + secret + R"("})", true, ""},
      {200, R"({"id":"123456789","secret":")" + secret + R"(","extra":[1]})", true, ""},
      // An ID that is not nine digits is still taken for this run.
      {200, R"({"id":"12345","secret":")" + secret + R"("})", true, ""},
      {0, "", false, "registration failed (HTTP 0)"},
      {500, R"({"id":"123456789","secret":")" + secret + R"("})", false, "registration failed (HTTP 500)"},
      {429, "slow down", false, "registration failed (HTTP 429)"},
      {201, R"({"id":"123456789","secret":")" + secret + R"("})", false, "registration failed (HTTP 201)"},
      {200, "not json", false, "registration failed (HTTP 200)"},
      {200, "[]", false, "registration failed (HTTP 200)"},
      {200, R"({"secret":")" + secret + R"("})", false, "registration failed (HTTP 200)"},
      // A secret that is missing or not a string cannot sign in later.
      {200, R"({"id":"123456789"})", false, "registration failed (HTTP 200)"},
      {200, R"({"id":"123456789","secret":12})", false, "registration failed (HTTP 200)"},
      {200, R"({"id":123456789,"secret":")" + secret + R"("})", false, "registration failed (HTTP 200)"},
  };
  for (const auto& c : cases) {
    Registration r = ReadRegistrationAnswer(c.status, c.body);
    EXPECT_EQ(r.ok, c.ok) << c.status << " " << c.body;
    EXPECT_EQ(r.error, c.error) << c.status << " " << c.body;
    if (c.ok) {
      EXPECT_EQ(r.secret, secret);
      EXPECT_FALSE(r.id.empty());
    } else {
      EXPECT_TRUE(r.id.empty());
      EXPECT_TRUE(r.secret.empty());
    }
  }
}

TEST(RegistrationAnswer, RefusesPlainHttpWithoutARequest) {
  // A ws:// server becomes http://, which the HTTPS client refuses at once.
  Registration r = RegisterIdentity("http://127.0.0.1:9");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "registration failed (HTTP 0)");
}

}  // namespace
}  // namespace morvanta
