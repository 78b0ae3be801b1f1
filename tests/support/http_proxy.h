// An HTTP proxy on 127.0.0.1 for tests: it tunnels CONNECT requests to their
// target and forwards absolute-form plain-HTTP requests, records every
// request it receives, and can demand credentials, refuse tunnels or drop
// connections. It reaches only loopback addresses and the host names it is
// told to map, never the outside. All sockets are served on one thread of
// its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fl::test {

// One request as the proxy received it.
struct ProxyRequest {
  std::string method;  // "CONNECT", "GET", ...
  std::string target;  // as on the request line: "host:port" or "http://host:port/path"
  std::string version;
  // Header lines in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // First value of a header, compared case-insensitively; empty if missing.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class HttpProxy {
 public:
  // Listens on a free port of 127.0.0.1.
  HttpProxy();
  // Closes every connection and joins the proxy's thread.
  ~HttpProxy();
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const;

  // Requests whose Proxy-Authorization is not exactly `value` are answered
  // 407 and their connection closed. Empty: no credentials needed.
  void RequireAuthorization(std::string value);
  // Whether CONNECT requests are answered 403 (after the credential check).
  void RefuseConnect(bool refuse);
  // Whether new connections are closed at once (for sending: the client
  // reads an end of stream), before anything is answered.
  void CloseConnections(bool close);
  // Connections to host `name` go to `address` (a loopback address), for
  // names that no resolver knows.
  void MapHost(std::string name, std::string address);

  // Every request received so far, in arrival order.
  std::vector<ProxyRequest> requests() const;
  // Waits until `count` requests have been received; whether they were.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  int connections_accepted() const;

 private:
  struct Settings {
    std::string authorization;
    bool refuse_connect = false;
    bool close_connections = false;
    std::map<std::string, std::string> hosts;
  };

  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket client);
  Settings settings() const;
  void Record(ProxyRequest request);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  mutable std::mutex mu_;
  Settings settings_;
  std::vector<ProxyRequest> requests_;
  int accepted_ = 0;
  std::jthread thread_;  // last: joined before the members it uses go
};

}  // namespace fl::test
