#pragma once
// A server that takes connections and never answers, as a frozen database server does: it
// reads what arrives and drops it, so it knows when a peer gives up and closes.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <thread>

namespace zb::test {

class SilentServer {
 public:
  SilentServer();  // on a free loopback port, with a thread of its own
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  unsigned short port() const { return port_; }
  std::size_t accepted() const { return accepted_; }
  std::size_t open() const { return open_; }  // connections their peers have not closed

 private:
  void accept();

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_;
  std::atomic<std::size_t> accepted_{0}, open_{0};
  std::thread thread_;
};

}  // namespace zb::test
