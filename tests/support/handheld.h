#pragma once
// A handheld on loopback HTTP: Basic credentials on its first call, the session id of the
// reply's "Pragma" header afterwards; and a REST server on a free loopback port to call.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <memory>
#include <regex>
#include <string>
#include <utility>

#include "common/dataset.h"
#include "srvmovil/rest/rest_server.h"
#include "srvmovil/wire/envelope.h"

namespace zb::test {

namespace handheld_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One handheld's session.
class Handheld {
 public:
  explicit Handheld(unsigned short port) : port_(port) {}

  // The reply's status and its "result" array (or the error body).
  std::pair<unsigned, boost::json::value> call(http::verb verb, const std::string& path,
                                               const std::string& body = {}) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    http::request<http::string_body> req{verb, "/zebrik/rest/TMetodosZB/" + path, 11};
    req.set(http::field::host, "127.0.0.1");
    if (session_.empty())
      req.set(http::field::authorization, "Basic " + base64Encode("ZEBRIK:807915", false));
    else
      req.set(http::field::pragma, "dssession=" + session_);
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    std::smatch m;
    const std::string pragma(res[http::field::pragma]);
    if (std::regex_search(pragma, m, std::regex("dssession=([0-9A-F]+)"))) session_ = m[1];
    boost::json::value json = boost::json::parse(res.body());
    if (res.result_int() == 200 && json.is_object() && json.as_object().contains("result"))
      return {200, json.at("result")};
    return {res.result_int(), json};
  }
  boost::json::value get(const std::string& path) {
    auto [status, result] = call(http::verb::get, path);
    EXPECT_EQ(status, 200u) << path << ": " << boost::json::serialize(result);
    return result;
  }
  // POST with the method name quoted, the data-set list in the body.
  boost::json::value post(const std::string& method, const DataSet& ds) {
    auto [status, result] =
        call(http::verb::post, "%22" + method + "%22", dataSetListJson(DataSetList{ds}));
    EXPECT_EQ(status, 200u) << method << ": " << boost::json::serialize(result);
    return result;
  }
  static DataSet first(const boost::json::value& result) {
    DataSetList list = readDataSetList(result.at(0));
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? DataSet() : list.front();
  }

 private:
  unsigned short port_;
  std::string session_;
};

}  // namespace handheld_detail

using handheld_detail::Handheld;

// A started REST server on 127.0.0.1 and a free port (stopped when destroyed).
inline std::unique_ptr<rest::RestServer> loopbackServer() {
  rest::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  auto server = std::make_unique<rest::RestServer>(std::move(options));
  server->start();
  return server;
}

}  // namespace zb::test
