/*
 * Reads one HTTP request from bytes already in memory with Boost.Beast's parser and maps the
 * parser's error to a RequestRead outcome. The bytes reach the parser through a small stream that
 * hands them out and then reports end of file. The file also splits a target and picks values out
 * of a query.
 */
#include "server/http_request.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace morvanta::server {

namespace http = boost::beast::http;

namespace {

// The bytes a client sent, then the end of the stream: what http::read takes
// from a socket, without one.
class BytesStream {
 public:
  explicit BytesStream(std::string_view bytes) : bytes_(bytes) {}

  // Copies as much as the buffers take and drops it from the front; once nothing is left, every
  // later read reports eof.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& ec) {
    if (bytes_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    ec = {};
    const size_t n = boost::asio::buffer_copy(buffers, boost::asio::const_buffer(bytes_.data(), bytes_.size()));
    bytes_.remove_prefix(n);
    return n;
  }
  // The throwing overload, which the stream requirements of http::read also ask for.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view bytes_;
};

}  // namespace

HttpRequest ReadHttpRequest(std::string_view bytes, uint64_t bodyLimit) {
  HttpRequest out;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kRequestHeaderLimit));
  parser.body_limit(bodyLimit);
  BytesStream stream(bytes);
  boost::beast::flat_buffer buffer;
  boost::beast::error_code ec;
  http::read(stream, buffer, parser, ec);
  if (ec == http::error::header_limit) {
    out.read = RequestRead::HeaderTooLarge;
  } else if (ec == http::error::body_limit) {
    out.read = RequestRead::BodyTooLarge;
  } else if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
    out.read = RequestRead::Incomplete;
  } else if (ec) {
    out.read = RequestRead::Malformed;
  } else {
    // The parts are copied only for a complete request; every other outcome leaves them empty.
    const auto& req = parser.get();
    out.read = RequestRead::Complete;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    out.version = req.version();
    out.body = req.body();
  }
  return out;
}

std::optional<LimitAnswer> AnswerForLimit(RequestRead read) {
  switch (read) {
    case RequestRead::HeaderTooLarge: return LimitAnswer{431, "request header too large\n"};
    case RequestRead::BodyTooLarge: return LimitAnswer{413, "request body too large\n"};
    default: return std::nullopt;
  }
}

Target SplitTarget(std::string_view target) {
  const size_t q = target.find('?');
  // Without '?' the query is empty; with several, only the first one splits, so "/a?b?c" gives
  // "/a" and "b?c".
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const size_t eq = part.find('=');
    // Parts without '=' are skipped and only the first match counts: in "role&id=7&id=8" the key
    // "id" gives "7", while "id=" gives the same empty result as absence.
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return std::string(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace morvanta::server
