// A small scriptable HTTP/1.1 server on 127.0.0.1 for tests. Each accepted
// connection runs on its own thread; the handler sees the parsed request and
// writes whatever raw bytes it likes, so tests can answer normally, slowly,
// endlessly, malformed, or not at all.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fl::test {

struct HttpRequest {
  std::string method;
  std::string target;  // as on the request line
  std::string version;
  // Header lines in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw_head;  // request line and headers, exactly as received
  int connection_id = 0;

  // First value of a header, compared case-insensitively; empty if missing.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class HttpConn {
 public:
  explicit HttpConn(int fd) : fd_(fd) {}
  // Writes all bytes; false when the peer has gone.
  bool Write(const std::string& bytes);
  // Sends a complete response with Content-Length.
  bool Respond(int status, const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               const std::string& reason = "OK");
  // Drops the connection with a TCP reset.
  void Reset();
  int fd() const { return fd_; }

 private:
  int fd_;
};

class HttpServer {
 public:
  // Return true to keep the connection open for another request.
  using Handler = std::function<bool(const HttpRequest&, HttpConn&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections_accepted() const { return accepted_.load(); }
  // Connections the client closed (or reset) while the server waited for a
  // request on them.
  int connections_closed_by_client() const { return closed_by_client_.load(); }
  // Whether handlers run as soon as a request's header block is in, its body
  // left unread: for servers that answer early and close (the handler should
  // return false).
  void AnswerBeforeBody(bool on) { answer_before_body_ = on; }
  std::vector<HttpRequest> requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd, int id);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_by_client_{0};
  std::atomic<bool> answer_before_body_{false};
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// A port on 127.0.0.1 on which nothing listens (bound, then closed).
int UnusedPort();

}  // namespace fl::test
