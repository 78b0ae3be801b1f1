/*
 * Serves HTTP/1.1 on loopback. The constructor binds a free port and starts an accept thread, and
 * that thread starts one thread per connection to run Serve. Serve reads a header block, parses it
 * into an HttpRequest and reads Content-Length bytes of body. It records the request under mu_,
 * then passes it to the handler, and loops while the handler returns true. The destructor sets
 * stopping_ and shuts down the listener and then every connection, so that blocked accept and recv
 * calls return. It joins every thread and only then closes descriptors.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/std_descriptors.h"

namespace fl::test {
namespace {

// Goes through unsigned char because std::tolower on a negative char value is undefined.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The address is zero-initialised, so sin_port is 0 and the kernel picks a free port. getsockname
// then reads that port back into *port. SO_REUSEADDR lets a port still in TIME_WAIT be bound
// again.
int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    throw std::runtime_error("test server: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// Both names are lowered on every comparison. The scan stops at the first match, so a header sent
// twice yields its first value.
std::string HttpRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (Lower(k) == Lower(name)) return v;
  }
  return "";
}

bool HttpRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return Lower(kv.first) == Lower(name); });
}

bool HttpConn::Write(const std::string& bytes) {
  return platform::WriteBytes(fd_, bytes) == 0;
}

// Head and body are built as one string and sent by a single Write. Content-Length follows any
// caller headers: Respond(200, "hi") sends "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi".
bool HttpConn::Respond(int status, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& reason) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return Write(out);
}

void HttpConn::Reset() {
  // Shutting down sends an orderly end of stream, whatever the linger
  // setting; dissolving the association aborts the connection with a reset
  // and keeps the descriptor (the server closes it later).
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  (void)::connect(fd_, &unspec, sizeof unspec);
}

// Listen runs before the thread starts, so port() is valid as soon as construction returns.
HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = Listen(&port_);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
  // stopping_ is set before the listener is shut down. The accept that then fails sees it and
  // returns instead of retrying.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  {
    std::lock_guard lock(mu_);
    // Shutdown, not close, wakes serving threads blocked in recv. Descriptors are closed only
    // after the joins, so no thread can see a number that has been reused.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  // With the accept thread joined, open_fds_ no longer grows, so it is read here without the lock.
  for (int fd : open_fds_) ::close(fd);
  ::close(listen_fd_);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpServer::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // Ids start at 1 in accept order. connection_id lets tests tell which requests shared a
    // connection.
    int id = ++accepted_;
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, id] { Serve(fd, id); });
  }
}

void HttpServer::Serve(int fd, int id) {
  std::string buf;
  char chunk[65536];
  HttpConn conn(fd);
  bool keep = true;
  while (keep && !stopping_) {
    size_t head_end;
    // Any bytes past the blank line, whether body or a pipelined request, stay in buf for the
    // steps that follow.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        // A close counts as the client's only when no partial request was buffered and the
        // destructor did not cause it.
        if (buf.empty() && !stopping_) ++closed_by_client_;
        goto done;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    {
      HttpRequest req;
      req.connection_id = id;
      req.raw_head = buf.substr(0, head_end + 4);
      size_t line_end = buf.find("\r\n");
      std::string line = buf.substr(0, line_end);
      // The target lies between the first and last spaces: "GET /a b HTTP/1.1" gives "/a b". With
      // a single space s1 == s2, so the target is empty.
      size_t s1 = line.find(' '), s2 = line.rfind(' ');
      req.method = line.substr(0, s1);
      req.target = s1 == s2 ? "" : line.substr(s1 + 1, s2 - s1 - 1);
      req.version = line.substr(s2 + 1);
      size_t pos = line_end + 2;
      // Each line is split at its first colon, and leading spaces and tabs are stripped from the
      // value. A line without a colon becomes a name with an empty value.
      while (pos < head_end) {
        size_t eol = buf.find("\r\n", pos);
        std::string h = buf.substr(pos, eol - pos);
        size_t colon = h.find(':');
        std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        req.headers.emplace_back(h.substr(0, colon), value);
        pos = eol + 2;
      }
      buf.erase(0, head_end + 4);
      size_t len = 0;
      // With answer-before-body the length stays 0, so any body bytes are left unread for the
      // handler's early answer.
      if (req.HasHeader("content-length") && !answer_before_body_) {
        len = std::stoul(req.Header("content-length"));
      }
      while (buf.size() < len) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) goto done;
        buf.append(chunk, static_cast<size_t>(n));
      }
      // Bytes beyond len stay in buf as the start of the next request on this connection.
      req.body = buf.substr(0, len);
      buf.erase(0, len);
      {
        std::lock_guard lock(mu_);
        // The request is recorded before the handler runs, so it shows in requests() even if the
        // handler blocks or never answers.
        requests_.push_back(req);
      }
      keep = handler_(req, conn);
    }
  }
done:
  // The descriptor is closed by the destructor, so its number cannot be
  // reused while the destructor may still shut it down.
  ::shutdown(fd, SHUT_RDWR);
}

// The port is bound only long enough to learn its number. It is closed on return, so connecting to
// it is refused while nothing else binds it.
int UnusedPort() {
  int port = 0;
  int fd = Listen(&port);
  ::close(fd);
  return port;
}

}  // namespace fl::test
