#pragma once
// A raw byte client for requests that HttpConnection cannot send (malformed framing, a body
// dribbled or held back): it sends whatever it is given and reads one answer within a time.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_client.h"

namespace zb::test {

class RawClient {
 public:
  explicit RawClient(unsigned short port);

  void send(std::string_view bytes);  // errors ignored: the server may have closed already
  // One answer; status 0 when none came within `wait`.
  HttpReply answer(std::chrono::milliseconds wait = std::chrono::seconds(3));
  // What arrives up to and including `end`, or less when `wait` is over first.
  std::string readUntil(std::string_view end, std::chrono::milliseconds wait);
  // Waits until the server closes the connection; how long that took, or nullopt.
  std::optional<std::chrono::steady_clock::duration> closedWithin(std::chrono::milliseconds wait);

 private:
  void receiveTimeout(std::chrono::milliseconds wait);

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// "METHOD target HTTP/1.1", a Host, the `headers` ("Name: value") and the blank line.
std::string requestHead(std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers);

}  // namespace zb::test
