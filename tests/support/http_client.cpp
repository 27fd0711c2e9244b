#include "tests/support/http_client.h"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <regex>

#include "srvmovil/wire/envelope.h"

namespace zb::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string HttpReply::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

std::string HttpReply::header(http::field name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

HttpConnection::HttpConnection(unsigned short port, const std::string& address)
    : socket_(ioc_), host_(address) {
  socket_.connect(tcp::endpoint(asio::ip::make_address(address), port));
  // Turns off Nagle's algorithm so that small requests are sent at once.
  socket_.set_option(tcp::no_delay(true));
}

HttpReply HttpConnection::send(http::verb verb, const std::string& target,
                               const HttpHeaders& headers, const std::string& body) {
  // 11 means HTTP/1.1.
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, host_);
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  // Sets Content-Length from the body.
  req.prepare_payload();
  http::write(socket_, req);
  http::response_parser<http::string_body> parser;
  // Raises the parser's body limit to 1 GiB.
  parser.body_limit(std::uint64_t{1} << 30);  // downloads of the large stand-in
  parser.skip(verb == http::verb::head);
  // buffer_ may keep bytes read past this reply, and the next send on this connection reads them
  // first.
  http::read(socket_, buffer_, parser);
  http::response<http::string_body> res = parser.release();
  HttpReply reply{res.result_int(), std::string(res.reason()), {}, std::move(res.body())};
  for (const auto& f : res) reply.headers.insert(f.name_string(), f.value());
  return reply;
}

HttpReply httpRequest(unsigned short port, http::verb verb, const std::string& target,
                      const HttpHeaders& headers, const std::string& body,
                      const std::string& address) {
  // The temporary connection and its socket are destroyed on return, so each call opens a new one.
  return HttpConnection(port, address).send(verb, target, headers, body);
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  return "Basic " + base64Encode(std::string(user) + ":" + std::string(password), false);
}

std::string handheldAuthorization() {
  return basicAuthorization("ZEBRIK", "807915");
}

std::string sessionOf(const HttpReply& reply) {
  // The whole header must match: 32 uppercase hex digits, then a numeric expiry.
  static const std::regex pragma("dssession=([0-9A-F]{32}),dssessionexpires=[0-9]+");
  std::smatch m;
  const std::string value = reply.header(http::field::pragma);
  return std::regex_match(value, m, pragma) ? m[1].str() : std::string();
}

bool accepts(unsigned short port) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  // A failed connect sets ec instead of throwing.
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

}  // namespace zb::test
