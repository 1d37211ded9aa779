// The request limits of the server's ports and the parts of a request the
// server reads itself.
#include "server/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace morvanta::server {
namespace {

// Builds a POST to /register whose body is bodyBytes copies of 'x'; Post(3) ends in "\r\n\r\nxxx",
// and announce=false leaves out Content-Length.
std::string Post(size_t bodyBytes, bool announce = true) {
  std::string r = "POST /register HTTP/1.1\r\nHost: s\r\n";
  if (announce) r += "Content-Length: " + std::to_string(bodyBytes) + "\r\n";
  return r + "\r\n" + std::string(bodyBytes, 'x');
}

TEST(HttpRequest, LimitsOfHeaderAndBody) {
  // The field value alone is kRequestHeaderLimit bytes, so the whole header must go past the
  // limit.
  const std::string bigField = "GET / HTTP/1.1\r\nX: " + std::string(kRequestHeaderLimit, 'a') + "\r\n\r\n";
  // The chunk size 1001 is hex, so 4097 bytes; expecting BodyTooLarge means chunked bodies also
  // count against kRequestBodyLimit.
  const std::string chunked =
      "POST /register HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" + std::string(0x1001, 'x') + "\r\n0\r\n\r\n";
  struct Case {
    std::string request;
    uint64_t bodyLimit;
    RequestRead read;
  };
  // A body of exactly the limit passes and one more byte fails. Post(1) failing under
  // kMetricsBodyLimit means the metrics port refuses even a one-byte body. Cut-off input reads as
  // Incomplete; TLS record bytes or a request line with a fourth part read as Malformed.
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: s\r\n\r\n", kRequestBodyLimit, RequestRead::Complete},
      {Post(kRequestBodyLimit), kRequestBodyLimit, RequestRead::Complete},
      {Post(kRequestBodyLimit + 1), kRequestBodyLimit, RequestRead::BodyTooLarge},
      // Refused from the announced length alone, before the body arrives.
      {Post(kRequestBodyLimit + 1).substr(0, 60), kRequestBodyLimit, RequestRead::BodyTooLarge},
      {chunked, kRequestBodyLimit, RequestRead::BodyTooLarge},
      {Post(1), kMetricsBodyLimit, RequestRead::BodyTooLarge},
      {"GET /metrics HTTP/1.1\r\n\r\n", kMetricsBodyLimit, RequestRead::Complete},
      {bigField, kRequestBodyLimit, RequestRead::HeaderTooLarge},
      {"GET /healthz HTTP/1.1\r\nHost: s\r\n", kRequestBodyLimit, RequestRead::Incomplete},
      {Post(10).substr(0, Post(10).size() - 1), kRequestBodyLimit, RequestRead::Incomplete},
      {"", kRequestBodyLimit, RequestRead::Incomplete},
      {"\x16\x03\x01\x02\r\n\r\n", kRequestBodyLimit, RequestRead::Malformed},
      {"GET / HTTP/1.1 extra\r\n\r\n", kRequestBodyLimit, RequestRead::Malformed},
  };
  for (const auto& c : cases) {
    // The enums are cast to int so a mismatch prints as numbers.
    EXPECT_EQ(static_cast<int>(ReadHttpRequest(c.request, c.bodyLimit).read), static_cast<int>(c.read))
        << c.request.substr(0, 80);
  }
  // Two requests arrive back to back; only the first is read, and its body stops at the announced
  // 3 bytes. Version 11 stands for HTTP/1.1.
  const HttpRequest ok = ReadHttpRequest(Post(3) + "GET / HTTP/1.1\r\n\r\n", kRequestBodyLimit);
  EXPECT_EQ(ok.method, "POST");
  EXPECT_EQ(ok.target, "/register");
  EXPECT_EQ(ok.version, 11u);
  EXPECT_EQ(ok.body, "xxx");
}

// Only the two size limits get a ready answer (431, 413); every other read gets none.
TEST(HttpRequest, LimitAnswers) {
  EXPECT_EQ(AnswerForLimit(RequestRead::HeaderTooLarge)->status, 431u);
  EXPECT_EQ(AnswerForLimit(RequestRead::HeaderTooLarge)->text, "request header too large\n");
  EXPECT_EQ(AnswerForLimit(RequestRead::BodyTooLarge)->status, 413u);
  EXPECT_EQ(AnswerForLimit(RequestRead::BodyTooLarge)->text, "request body too large\n");
  for (RequestRead r : {RequestRead::Complete, RequestRead::Incomplete, RequestRead::Malformed})
    EXPECT_FALSE(AnswerForLimit(r).has_value());
}

TEST(HttpRequest, TargetAndQuery) {
  struct Case {
    std::string target, path, query, id, role;
  };
  // The query starts at the first '?', so "x=1?id=5" has no id. Keys match whole, so "idx" is not
  // "id". A value runs to the next '&' and may contain '='. A bare key yields an empty value.
  const Case cases[] = {
      {"/ws?id=123456789&role=host", "/ws", "id=123456789&role=host", "123456789", "host"},
      {"/ws?role=viewer&id=1&id=2", "/ws", "role=viewer&id=1&id=2", "1", "viewer"},  // the first one counts
      {"/ws", "/ws", "", "", ""},
      {"/ws?", "/ws", "", "", ""},
      {"/ws?id&role=", "/ws", "id&role=", "", ""},
      {"/ws?x=1?id=5", "/ws", "x=1?id=5", "", ""},
      {"/ws?idx=1&id=a=b", "/ws", "idx=1&id=a=b", "a=b", ""},
  };
  for (const auto& c : cases) {
    const Target t = SplitTarget(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
    EXPECT_EQ(QueryValue(t.query, "id"), c.id) << c.target;
    EXPECT_EQ(QueryValue(t.query, "role"), c.role) << c.target;
  }
}

}  // namespace
}  // namespace morvanta::server
