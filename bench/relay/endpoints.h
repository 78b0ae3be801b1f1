// The endpoints the program forwards to, and the reference requests that
// measure them without the program: nginx (a static answer and a reverse
// proxy in front of it) and an in-process endpoint that answers late.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "process.h"
#include "traffic.h"

namespace bench {

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// One keep-alive connection timing single requests (the latency reference).
class RawClient {
 public:
  // Connects to 127.0.0.1:`port`; throws when nothing listens there.
  explicit RawClient(int port);
  // Sends one POST of kBody and reads the whole answer.
  double RoundTripMs();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  std::string request_;
};

// Single requests at `rate` per second over one connection.
Figures PacedDirect(int port, int rate, int count);

// Starts nginx (`nginx` is its executable) on two ports: `direct` answers
// kAnswer, `proxy` forwards to it over keep-alive connections. Config and
// temporary files go under `dir`/nginx.
Child StartNginx(const std::string& nginx, const std::string& dir, int direct, int proxy);

// An endpoint that answers every request with kAnswer after `delay`, on a
// thread of its own.
class SlowEndpoint {
 public:
  explicit SlowEndpoint(std::chrono::milliseconds delay);
  ~SlowEndpoint();
  SlowEndpoint(const SlowEndpoint&) = delete;
  SlowEndpoint& operator=(const SlowEndpoint&) = delete;
  // Its port on 127.0.0.1.
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::awaitable<void> Accept();

  std::chrono::milliseconds delay_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace bench
