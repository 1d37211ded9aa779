#pragma once
// The limits of one HTTP request on the server's ports and the pieces of a
// request the server reads itself. Pure functions; the network layer reads
// requests with the same limits (Boost.Beast's request parser).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvanta::server {

// Header bytes (request line and fields) of any request.
inline constexpr uint64_t kRequestHeaderLimit = 8192;
// Body bytes of a request on the service port: POST /register carries a small
// JSON object, nothing else carries a body.
inline constexpr uint64_t kRequestBodyLimit = 4096;
// The metrics port takes no body at all.
inline constexpr uint64_t kMetricsBodyLimit = 0;

// How reading one request ended.
enum class RequestRead {
  Complete,        // a whole request within the limits
  Incomplete,      // the bytes end before the request does
  HeaderTooLarge,  // the header passed kRequestHeaderLimit
  BodyTooLarge,    // the body (announced or received) passed the body limit
  Malformed,       // not HTTP/1.x
};

struct HttpRequest {
  RequestRead read = RequestRead::Incomplete;
  std::string method;
  std::string target;
  unsigned version = 0;  // 10 or 11
  std::string body;
};

// Reads the request at the start of `bytes` with the header limit above and
// `bodyLimit`, as a connection of the server does.
HttpRequest ReadHttpRequest(std::string_view bytes, uint64_t bodyLimit);

// The answer to a request a limit stopped (the server sends it and then
// drains what the client still sends for a moment): 431 for the header, 413
// for the body; nothing for the other outcomes.
struct LimitAnswer {
  unsigned status;
  std::string_view text;
};
std::optional<LimitAnswer> AnswerForLimit(RequestRead read);

// A request target split at its first '?': the path and the query.
struct Target {
  std::string_view path;
  std::string_view query;
};
Target SplitTarget(std::string_view target);

// "id=...&role=..." -> the value of the first `key`, empty when absent.
std::string QueryValue(std::string_view query, std::string_view key);

}  // namespace morvanta::server
