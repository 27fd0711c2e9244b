/*
 * Accepts loopback connections on an io_context that its own thread runs. Each connection goes to
 * a Drain, which reads and discards data until a read fails. Two atomics count connections
 * accepted and still open, so the test thread can read them while the server thread changes them.
 * A Drain stays alive through the shared_ptr captured by its pending read.
 */
#include "tests/support/silent_server.h"

#include <array>
#include <memory>

namespace zb::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Reads until the peer closes; the socket stays open until then (or until the server goes).
struct Drain : std::enable_shared_from_this<Drain> {
  explicit Drain(tcp::socket s, std::atomic<std::size_t>& open)
      : socket(std::move(s)), open(open) {}
  void read() {
    socket.async_read_some(asio::buffer(chunk),
                           [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                             if (ec) {
                               // Any read error lowers the count, whether the peer closed or reset
                               // the connection.
                               --self->open;
                               return;
                             }
                             self->read();
                           });
  }
  tcp::socket socket;
  std::atomic<std::size_t>& open;
  std::array<char, 4096> chunk;
};

}  // namespace

SilentServer::SilentServer()
    : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()) {
  // The accept is queued before the thread starts so that run() has work and does not return at
  // once.
  accept();
  thread_ = std::thread([this] { ioc_.run(); });
}

SilentServer::~SilentServer() {
  // stop makes run() return without running pending handlers, and join waits until it has.
  ioc_.stop();
  thread_.join();
}

void SilentServer::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
    if (ec) return;
    ++accepted_;
    ++open_;
    std::make_shared<Drain>(std::move(s), open_)->read();
    // Queues the next accept so that later connections are taken too.
    accept();
  });
}

}  // namespace zb::test
