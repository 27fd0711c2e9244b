#include "srvmovil/rest/connection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "common/text.h"
#include "srvmovil/rest/request_metrics.h"

namespace zb::rest {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kStopping = "The service is stopping";

// The answer to a request whose framing the parser refused, or nullopt for an error that
// leaves nothing to answer (the peer gone, a timeout). `head` is what was received of it: a
// well-formed request line of a version other than 1.0 and 1.1 gets 505, anything else 400.
std::optional<http::status> malformedStatus(beast::error_code ec, std::string_view head) {
  if (ec.category() != make_error_code(http::error::bad_version).category()) return std::nullopt;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::bad_version: {
      std::string_view line = head.substr(0, head.find('\n'));
      if (line.ends_with('\r')) line.remove_suffix(1);
      const std::string_view version = line.substr(line.rfind(' ') + 1);
      const auto digit = [](char c) { return c >= '0' && c <= '9'; };
      const bool wellFormed = line.find(' ') != std::string_view::npos && version.size() == 8 &&
                              version.starts_with("HTTP/") && digit(version[5]) &&
                              version[6] == '.' && digit(version[7]);
      // 1.0 and 1.1 refused here had a bad line ending.
      if (wellFormed && version != "HTTP/1.0" && version != "HTTP/1.1")
        return http::status::http_version_not_supported;
      return http::status::bad_request;
    }
    case http::error::bad_line_ending:
    case http::error::bad_method:
    case http::error::bad_target:
    case http::error::bad_field:
    case http::error::bad_value:
    case http::error::bad_content_length:
    case http::error::bad_transfer_encoding:
    case http::error::bad_chunk:
    case http::error::bad_chunk_extension:
    case http::error::bad_obs_fold:
    case http::error::multiple_content_length:
      return http::status::bad_request;
    default:
      return std::nullopt;
  }
}

HttpResponse memoryRefusal() {
  return jsonResponse(http::status::internal_server_error, errorEnvelope(kMemoryBudgetExceeded));
}

// After an answer given without reading the body, how long the rest is read and dropped.
constexpr std::chrono::seconds kLinger{2};

}  // namespace

Connection::Connection(tcp::socket socket, RestServer::Impl& server)
    : stream_(std::move(socket)), server_(server), delay_(stream_.get_executor()) {
  beast::error_code ec;
  const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
  if (!ec) address_ = peer.address().to_string();
  server_.connectionOpened();
}

Connection::~Connection() {
  {
    std::lock_guard lock(server_.connectionsMutex);
    server_.connections.erase(this);
    if (waiting_) server_.waitingForHeader.erase(waitingAt_);
  }
  server_.connectionClosed();
}

void Connection::run() {
  {
    std::lock_guard lock(server_.connectionsMutex);
    server_.connections.emplace(this, weak_from_this());
    waitingAt_ = server_.waitingForHeader.insert(server_.waitingForHeader.end(), weak_from_this());
    waiting_ = true;
  }
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
}

void Connection::evict() {
  server_.waitingForHeader.erase(waitingAt_);
  waiting_ = false;
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (!self->headerSeen_) self->shutdown();
  });
}

void Connection::close() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->shutdown(); });
}

void Connection::closeWhenIdle() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->closing_ = true;
    if (!self->answering_) self->shutdown();
  });
}

void Connection::read() {
  parser_.emplace();
  parser_->header_limit(server_.options.headerLimit);
  parser_->body_limit(server_.options.bodyLimit);
  target_.reset();
  admission_ = {};
  body_ = MemoryReservation(server_.memory);
  bodySkipped_ = false;
  // The header must arrive within the read timeout; a body may take longer as long as
  // it keeps coming (a catalogue upload over a slow wireless network).
  stream_.expires_after(server_.options.readTimeout);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

// The header decides first: who calls, and whether a body is wanted and fits. Nothing of
// a body is read for a caller that is refused.
void Connection::onHeader(beast::error_code ec) {
  if (!ec && !headerSeen_) {
    headerSeen_ = true;
    std::lock_guard lock(server_.connectionsMutex);
    if (waiting_) server_.waitingForHeader.erase(waitingAt_);
    waiting_ = false;
  }
  // The one parse of the target: admission, the call and the metrics read it.
  if (parser_->is_header_done())
    target_ = parseTarget(parser_->get().method(), parser_->get().target());
  if (ec) return onRead(ec);
  // A transfer coding other than chunked last leaves the body's end unknown: read as
  // having no body, its bytes would be taken for the next request.
  if (parser_->get().count(http::field::transfer_encoding) > 0 && !parser_->chunked())
    return onRead(http::error::bad_transfer_encoding);
  admission_ = server_.admit(parser_->get(), *target_, address_);
  if (admission_.refusal) return refuse(std::move(*admission_.refusal), admission_.delay);
  if (parser_->is_done()) return onRead(ec);
  if (!admission_.bodyWanted) {
    bodySkipped_ = true;
    return onRead(ec);
  }
  // A body announced by its length is held from the budget whole before it is read, twice:
  // as it arrives and as it is parsed, which takes about its size again.
  if (const auto length = parser_->content_length(); length && !body_.grow(2 * *length))
    return refuse(memoryRefusal(), {});
  bodyStart_ = Clock::now();
  // A client that asks with "Expect: 100-continue" waits for the interim answer before it
  // sends its body (or stalls a while, then sends it anyway): it gets the answer at once.
  if (parser_->get().version() >= 11) {
    const auto expect = parser_->get()[http::field::expect];
    if (equalsNoCase(trim(std::string_view(expect.data(), expect.size())), "100-continue")) {
      auto interim =
          std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *interim,
                        [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
                          self->onPart(ec);
                        });
      return;
    }
  }
  onPart(ec);
}

void Connection::onPart(beast::error_code ec) {
  if (!ec && !parser_->is_done()) {
    // A chunked body is held from the budget as it grows.
    const std::uint64_t received = parser_->get().body().size();
    if (!body_.growTo(2 * received)) return refuse(memoryRefusal(), {});
    const auto now = Clock::now();
    const auto deadline = bodyDeadline(received);
    if (now >= deadline) {
      stream_.close();
      return;
    }
    stream_.expires_after(std::min<Clock::duration>(server_.options.readTimeout, deadline - now));
    http::async_read_some(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onPart(ec); });
    return;
  }
  onRead(ec);
}

// The whole body's deadline: bodyTimeout from its start, plus the time the bytes received
// so far take at the least rate allowed.
Clock::time_point Connection::bodyDeadline(std::uint64_t received) const {
  const ServerOptions& o = server_.options;
  if (o.minBodyRate == 0) return Clock::time_point::max();
  return bodyStart_ + o.bodyTimeout + std::chrono::milliseconds(received * 1000 / o.minBodyRate);
}

// Answers from the header alone, after `delay` (a timer: no thread waits). A body still
// coming is not read; the connection closes after the answer.
void Connection::refuse(HttpResponse res, std::chrono::milliseconds delay) {
  const bool bodyPending = !parser_->is_done();
  res.version(parser_->get().version());
  res.keep_alive(!bodyPending && parser_->get().keep_alive());
  res.prepare_payload();
  lingerOnClose_ = bodyPending;
  body_.reset();
  recordReply(target_->metricsName(), res.result_int(),
              std::max(delay, std::chrono::milliseconds(0)));
  if (delay <= std::chrono::milliseconds(0)) return write(std::move(res));
  stream_.expires_never();
  delay_.expires_after(delay);
  delay_.async_wait(
      [self = shared_from_this(), res = std::move(res)](beast::error_code ec) mutable {
        if (!ec) self->write(std::move(res));
      });
}

void Connection::onRead(beast::error_code ec) {
  if (ec == http::error::end_of_stream) {
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  if (ec == http::error::body_limit || ec == http::error::header_limit) {
    HttpResponse res =
        textResponse(ec == http::error::body_limit ? http::status::payload_too_large
                                                   : http::status::request_header_fields_too_large,
                     ec.message());
    res.keep_alive(false);
    lingerOnClose_ = true;
    write(std::move(res));
    return;
  }
  if (ec) {
    const auto pending = buffer_.data();
    const auto status = malformedStatus(
        ec, std::string_view(static_cast<const char*>(pending.data()), pending.size()));
    if (!status) {
      stream_.close();
      return;
    }
    // Clients and proxies expect an answer; whatever follows on the connection cannot be
    // told apart from the broken request, so nothing more of it is read as a request.
    HttpResponse res = textResponse(*status, ec.message());
    res.keep_alive(false);
    res.prepare_payload();
    body_.reset();
    lingerOnClose_ = true;
    recordReply(target_ ? target_->metricsName() : "other", res.result_int(),
                std::chrono::milliseconds(0));
    write(std::move(res));
    return;
  }
  HttpRequest request = parser_->release();
  stream_.expires_never();
  const Clock::time_point readAt = Clock::now();
  const std::string_view method = target_->metricsName();  // a name that lives for ever
  const bool keepAlive = request.keep_alive() && !bodySkipped_;
  lingerOnClose_ = bodySkipped_;
  const unsigned version = request.version();
  if (server_.stopping || !server_.tryEnter()) {
    body_.reset();
    HttpResponse res = textResponse(http::status::service_unavailable,
                                    server_.stopping ? kStopping : kTooManyRequests);
    res.set(http::field::retry_after, "1");
    res.version(version);
    res.keep_alive(keepAlive && !server_.stopping);
    res.prepare_payload();
    recordReply(method, res.result_int(), Clock::now() - readAt);
    write(std::move(res));
    return;
  }
  const bool head = request.method() == http::verb::head;
  answering_ = true;
  server_.replyHandedOver();
  CallRequest call{std::move(request), std::move(*target_), std::move(admission_.sessionId),
                   std::move(admission_.login), std::move(body_)};
  server_.handle(
      std::move(call), admission_.quick,
      [self = shared_from_this(), keepAlive, version, head, method, readAt](ServerReply reply) {
        // Handed over: the request's slot is free for the next one.
        self->server_.leave();
        recordReply(method, reply.message.result_int(), Clock::now() - readAt);
        reply.message.version(version);
        reply.message.keep_alive(keepAlive && !self->server_.stopping);
        // At once when the call ran on this connection's own thread.
        asio::dispatch(self->stream_.get_executor(),
                       [self, reply = std::move(reply), head]() mutable {
                         self->send(std::move(reply), head);
                       });
      });
}

// A file body was opened by the method or the web handler, and is read while it is
// written.
void Connection::send(ServerReply reply, bool head) {
  if (!reply.openFile) {
    if (head) {
      reply.message.content_length(reply.message.body().size());
      reply.message.body().clear();
    } else {
      reply.message.prepare_payload();
    }
    write(std::move(reply.message));
    return;
  }
  http::response<http::file_body> res;
  res.base() = reply.message.base();
  beast::error_code ec;
  beast::file opened;
  opened.native_handle(reply.openFile->releaseDescriptor());
  res.body().reset(std::move(opened), ec);
  if (ec) {
    HttpResponse failed = textResponse(http::status::internal_server_error, ec.message());
    failed.version(reply.message.version());
    failed.keep_alive(reply.message.keep_alive());
    failed.prepare_payload();
    write(std::move(failed));
    return;
  }
  res.prepare_payload();
  if (head) {
    HttpResponse headers;
    headers.base() = res.base();
    write(std::move(headers));
    return;
  }
  write(std::move(res));
}

template <class Body>
void Connection::write(http::response<Body> res) {
  auto message = std::make_shared<http::response<Body>>(std::move(res));
  http::async_write(stream_, *message,
                    [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
                      if (self->answering_) {
                        self->answering_ = false;
                        self->server_.replyWritten();
                      }
                      if (ec || message->need_eof() || self->closing_) {
                        if (!ec && self->lingerOnClose_) return self->linger();
                        self->shutdown();
                        return;
                      }
                      self->read();
                    });
}

void Connection::shutdown() {
  beast::error_code ignored;
  delay_.cancel();
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

// After an answer given without reading the body: closing at once with unread bytes
// would reset the connection and could destroy the answer before the client reads it, so
// the rest is read and dropped for a short while first.
void Connection::linger() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLinger);
  drain();
}

void Connection::drain() {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(16 << 10),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) {
                              self->stream_.close();
                              return;
                            }
                            self->drain();
                          });
}

}  // namespace zb::rest
