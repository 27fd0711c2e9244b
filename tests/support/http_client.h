#pragma once
// The tests' and benchmarks' HTTP client: requests sent with Beast to a listener on loopback
// (or another address), replies read whole. A raw byte client for malformed requests is in
// raw_client.h.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zb::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  unsigned status = 0;  // 0: no answer (raw client only)
  std::string reason;
  boost::beast::http::fields headers;
  std::string body;

  std::string header(std::string_view name) const;
  std::string header(boost::beast::http::field name) const;
};

// One keep-alive connection; its constructor throws boost::system::system_error when nothing
// listens there.
class HttpConnection {
 public:
  explicit HttpConnection(unsigned short port, const std::string& address = "127.0.0.1");

  // A reply to HEAD is read without a body, as its length announces none.
  HttpReply send(boost::beast::http::verb verb, const std::string& target,
                 const HttpHeaders& headers = {}, const std::string& body = {});

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string host_;
};

// One request on a connection of its own.
HttpReply httpRequest(unsigned short port, boost::beast::http::verb verb, const std::string& target,
                      const HttpHeaders& headers = {}, const std::string& body = {},
                      const std::string& address = "127.0.0.1");

// The value of an Authorization header with Basic credentials.
std::string basicAuthorization(std::string_view user, std::string_view password);
// The handheld's credentials of the default settings.
std::string handheldAuthorization();

// The session id of a reply whose Pragma header is "dssession=<id>,dssessionexpires=<ms>";
// empty for any other header.
std::string sessionOf(const HttpReply& reply);

// Whether something accepts connections on the port on loopback.
bool accepts(unsigned short port);

}  // namespace zb::test
