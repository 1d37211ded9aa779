// What a client or a load balancer sends first on the server's port. The
// first byte picks the form of the rest:
//   even  a connection's first bytes: the PROXY line (when one is complete,
//         what follows it is the request)
//   odd   an HTTP request alone, on the service port or the metrics port
//
// Beyond not crashing: the scan waits only while the bytes can still become
// a PROXY line and never beyond its length limit; an address taken from a
// line is a valid address that reads the same when written into a line
// again; a request read whole stays within the header and body limits, and a
// request refused for a limit gets an answer; the query's values come from
// the target.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "server/http_request.h"
#include "server/proxy_protocol.h"

using namespace morvanta::server;

namespace {

void CheckRequest(std::string_view bytes, uint64_t bodyLimit) {
  const HttpRequest r = ReadHttpRequest(bytes, bodyLimit);
  FUZZ_CHECK(AnswerForLimit(r.read).has_value() ==
             (r.read == RequestRead::HeaderTooLarge || r.read == RequestRead::BodyTooLarge));
  // Beast's parser may refuse a header with obsolete line folding (a line
  // starting with a space or tab) before it reaches the limit; no client of
  // ours folds lines, and a refusal is the answer such a header gets anyway.
  const bool folded = bytes.find("\r\n\t") != std::string_view::npos || bytes.find("\r\n ") != std::string_view::npos;
  if (r.read == RequestRead::HeaderTooLarge) FUZZ_CHECK(bytes.size() >= kRequestHeaderLimit || folded);
  if (r.read != RequestRead::Complete) return;
  FUZZ_CHECK(r.body.size() <= bodyLimit);
  FUZZ_CHECK(r.target.size() + r.method.size() < kRequestHeaderLimit);
  FUZZ_CHECK(r.version == 10 || r.version == 11);
  const Target t = SplitTarget(r.target);
  FUZZ_CHECK(t.path.size() + t.query.size() <= r.target.size());
  FUZZ_CHECK(t.path.find('?') == std::string_view::npos);
  for (const char* key : {"id", "role"}) {
    const std::string v = QueryValue(t.query, key);
    FUZZ_CHECK(v.empty() || t.query.find(std::string(key) + "=" + v) != std::string_view::npos);
  }
}

void CheckConnectionStart(std::string_view bytes) {
  // The network layer peeks at most this much before it decides.
  const std::string_view seen = bytes.substr(0, kProxyHeaderMax);
  size_t end = 0;
  switch (ScanProxyHeader(seen, end)) {
    case ProxyScan::Wait:
      FUZZ_CHECK(seen.size() < kProxyHeaderMax && seen.find("\r\n") == std::string_view::npos);
      FUZZ_CHECK(std::string_view("PROXY ").substr(0, seen.size()) == seen.substr(0, 6));
      return;
    case ProxyScan::Close:
      FUZZ_CHECK(seen.find("\r\n") == std::string_view::npos);
      return;
    case ProxyScan::Line:
      break;
  }
  FUZZ_CHECK(end + 2 <= seen.size() && seen.substr(end, 2) == "\r\n");
  const auto client = ParseProxyLine(seen.substr(0, end));
  if (client && !client->empty()) {
    const bool v4 = client->find(':') == std::string::npos;
    const std::string line = std::string("PROXY ") + (v4 ? "TCP4 " : "TCP6 ") + *client + (v4 ? " 10.0.0.1" : " ::1") +
                             " 1 2";
    FUZZ_CHECK(ParseProxyLine(line) == client);
  }
  CheckRequest(bytes.substr(end + 2), kRequestBodyLimit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    CheckConnectionStart(rest);
  else
    CheckRequest(rest, data[0] % 4 == 1 ? kRequestBodyLimit : kMetricsBodyLimit);
  return 0;
}
