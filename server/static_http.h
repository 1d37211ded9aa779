#pragma once
// Sending a file of `--www` over an HTTP connection (Beast). The body goes
// out piece by piece with an idle time-out per piece, so a large download on
// a slow line is not cut off while it still moves.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "server/static_files.h"

namespace morvanta::server {

namespace static_http {

namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr std::chrono::seconds kIdleTimeout{30};

template <class Body>
struct Sending {
  http::response<Body> response;
  std::optional<http::response_serializer<Body>> serializer;
};

// Writes the next piece; `owner` keeps the connection (and `stream`) alive.
template <class Body, class Stream, class Owner>
void WriteNext(std::shared_ptr<Owner> owner, Stream& stream, std::shared_ptr<Sending<Body>> sending) {
  beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
  http::async_write_some(stream, *sending->serializer,
                         [owner, &stream, sending](beast::error_code ec, size_t) {
                           if (ec) return;
                           if (!sending->serializer->is_done()) return WriteNext(owner, stream, sending);
                           beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
                           stream.async_shutdown([owner](beast::error_code) {});
                         });
}

template <class Body, class Stream, class Owner>
void Start(std::shared_ptr<Owner> owner, Stream& stream, std::shared_ptr<Sending<Body>> sending) {
  sending->serializer.emplace(sending->response);
  WriteNext(std::move(owner), stream, std::move(sending));
}

}  // namespace static_http

// Answers a GET (head = false) or HEAD with an opened file of StaticFiles.
template <class Stream, class Owner>
void SendStaticFile(std::shared_ptr<Owner> owner, Stream& stream, unsigned httpVersion, bool head, StaticFile file) {
  namespace http = static_http::http;
  auto prepare = [&](auto& response) {
    response.result(http::status::ok);
    response.version(httpVersion);
    response.set(http::field::server, "morvanta-server");
    response.set(http::field::content_type, file.contentType);
    response.set(http::field::cache_control, "no-cache");
    response.keep_alive(false);
  };
  if (head) {
    auto sending = std::make_shared<static_http::Sending<http::empty_body>>();
    prepare(sending->response);
    sending->response.content_length(file.size);
    return static_http::Start(std::move(owner), stream, std::move(sending));
  }
  auto sending = std::make_shared<static_http::Sending<http::file_body>>();
  prepare(sending->response);
  static_http::beast::error_code ec;
  static_http::beast::file body;
  body.native_handle(file.file.Release());
  sending->response.body().reset(std::move(body), ec);
  if (ec) return;  // the connection closes with its owner
  sending->response.prepare_payload();
  static_http::Start(std::move(owner), stream, std::move(sending));
}

}  // namespace morvanta::server
