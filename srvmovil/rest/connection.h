#pragma once
// One client's socket: its requests read (the header judged by admission before any body is
// read, the body within its limit, its deadline and its share of the memory budget), handed
// to the call pipeline, and the replies written in order.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "common/memory_budget.h"
#include "srvmovil/rest/rest_server_impl.h"

namespace zb::rest {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, RestServer::Impl& server);
  ~Connection();

  void run();

  // Closes it to make room for a new connection, unless it sent a request header meanwhile;
  // with connectionsMutex held.
  void evict();

  void close();
  // Only once no I/O thread runs.
  void closeNow() { shutdown(); }

  // At the stop: a connection waiting for a request closes now; one whose request is being
  // answered closes once the reply is written.
  void closeWhenIdle();

 private:
  using ErrorCode = boost::beast::error_code;

  void read();
  void onHeader(ErrorCode ec);
  void onPart(ErrorCode ec);
  Clock::time_point bodyDeadline(std::uint64_t received) const;
  void refuse(HttpResponse res, std::chrono::milliseconds delay);
  void onRead(ErrorCode ec);
  void send(ServerReply reply, bool head);
  template <class Body>
  void write(boost::beast::http::response<Body> res);
  void shutdown();
  void linger();
  void drain();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  bool answering_ = false;  // a request was handed over and its reply is not written yet
  bool closing_ = false;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  RestServer::Impl& server_;
  boost::asio::steady_timer delay_;
  std::string address_;
  // What the header decided, kept until the body is read.
  std::optional<ParsedTarget> target_;
  Admission admission_;
  MemoryReservation body_;  // the request body's share of the memory budget
  Clock::time_point bodyStart_;
  bool bodySkipped_ = false;
  bool lingerOnClose_ = false;
  bool headerSeen_ = false;  // a whole request header arrived once
  // Its place among the connections waiting for a first header (guarded by connectionsMutex).
  std::list<std::weak_ptr<Connection>>::iterator waitingAt_;
  bool waiting_ = false;
};

}  // namespace zb::rest
