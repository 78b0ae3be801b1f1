// Serving: the acceptor on 127.0.0.1, one HTTP session per accepted socket
// (API and control routes), and the upgrade of relay handshakes to relay
// connections. Everything here runs on the I/O thread.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

#include "answers.h"
#include "api_routes.h"
#include "base/error.h"
#include "control_routes.h"
#include "relay_hub.h"
#include "sim_log.h"
#include "state.h"

namespace fl::sim {

class Server {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) and listens; nothing is
  // accepted before Start(). The error carries the socket layer's message.
  static Result<std::unique_ptr<Server>> Listen(boost::asio::io_context& io, int port, State& st,
                                                const SimLog& log, SimClock::time_point started);

  // The bound port.
  int port() const { return port_; }
  // The relay connections, for the calls GatewaySim posts to the I/O thread.
  RelayHub& hub() { return hub_; }
  // Starts accepting connections.
  void Start();
  // Closes the acceptor and every relay socket.
  void Shutdown();

 private:
  Server(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor, State& st,
         const SimLog& log, SimClock::time_point started);

  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket sock);
  boost::asio::awaitable<void> Upgrade(boost::asio::ip::tcp::socket sock,
                                       boost::beast::flat_buffer& buf, const HttpRequest& req);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_;
  State& st_;
  const SimLog& log_;
  Answers answers_;
  RelayHub hub_;
  ApiRoutes api_;
  ControlRoutes control_;
};

}  // namespace fl::sim
