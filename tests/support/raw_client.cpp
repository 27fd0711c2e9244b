/*
 * Drives one loopback TCP connection byte by byte for tests. send writes raw bytes, and each
 * reader bounds its blocking wait by setting the socket's receive timeout through receiveTimeout
 * before it reads. answer parses through Beast and keeps any bytes past the message in buffer_,
 * while readUntil and closedWithin call recv on the native handle directly. requestHead builds a
 * request head to pass to send.
 */
#include "tests/support/raw_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>

namespace zb::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

RawClient::RawClient(unsigned short port) : socket_(ioc_) {
  // The overload without an error_code throws when nothing listens on the port.
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

void RawClient::send(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(bytes), ec);
}

// Blocking reads give up after `wait`: a server that says nothing must not hold the test.
void RawClient::receiveTimeout(std::chrono::milliseconds wait) {
  // A wait of 2500 ms gives tv_sec 2 and tv_usec 500000; a zero timeval means no timeout at all
  // for SO_RCVTIMEO.
  const timeval tv{static_cast<time_t>(wait.count() / 1000),
                   static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

HttpReply RawClient::answer(std::chrono::milliseconds wait) {
  receiveTimeout(wait);
  http::response_parser<http::string_body> parser;
  boost::system::error_code ec;
  // Blocks until a whole message is parsed; when the receive timeout runs out, the read fails and
  // sets ec.
  http::read(socket_, buffer_, parser, ec);
  HttpReply r;
  // On any failure the reply stays default-constructed.
  if (ec) return r;
  r.status = parser.get().result_int();
  r.reason = std::string(parser.get().reason());
  r.body = parser.get().body();
  for (const auto& f : parser.get()) r.headers.insert(f.name_string(), f.value());
  return r;
}

// Reads one byte per recv so nothing after `end` is consumed, and recomputes the time left on each
// pass: with 100 ms given and 30 ms spent, the next recv waits 70 ms.
std::string RawClient::readUntil(std::string_view end, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::string text;
  while (text.find(end) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // duration_cast truncates, so less than 1 ms left counts as zero; this stops before
    // receiveTimeout could be handed a zero timeout.
    if (left <= std::chrono::milliseconds(0)) break;
    receiveTimeout(left);
    char c;
    // Stops on a close (0) or on a timeout or error (-1).
    if (::recv(socket_.native_handle(), &c, 1, 0) != 1) break;
    text += c;
  }
  return text;
}

// The timeout applies to each recv, so every chunk that arrives starts a new `wait`. Zero means an
// orderly close and ECONNRESET an abortive one; any other failure, the timeout included, returns
// nullopt.
std::optional<Clock::duration> RawClient::closedWithin(std::chrono::milliseconds wait) {
  const auto start = Clock::now();
  receiveTimeout(wait);
  char chunk[512];
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
    if (n > 0) continue;
    if (n == 0 || errno == ECONNRESET) return Clock::now() - start;
    return std::nullopt;  // timed out: still open
  }
}

// ("GET", "/a", {"A: 1"}) gives "GET /a HTTP/1.1\r\nHost: x\r\nA: 1\r\n\r\n"; any body has to be
// sent after it.
std::string requestHead(std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers) {
  std::string head = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n";
  for (const std::string& h : headers) head += h + "\r\n";
  return head + "\r\n";
}

}  // namespace zb::test
