#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/context.h"
#include "base/hostport.h"
#include "platform/tcp_dial.h"

namespace fl::platform {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One non-blocking connect attempt that gives up at `deadline`.
Status ConnectOne(const addrinfo& ai, Clock::time_point deadline) {
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (fd.get() < 0) return Error("socket: " + ErrnoText(errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return Status::Ok();
  if (errno != EINPROGRESS) return Error("connect: " + ErrnoText(errno));
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error("i/o timeout", ErrorKind::kTimeout);
    pollfd p{fd.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("poll: " + ErrnoText(errno));
    }
    if (n == 0) continue;  // re-checks the deadline
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Error("connect: " + ErrnoText(err));
    return Status::Ok();
  }
}

}  // namespace

Status DialTcp(std::string_view host_in, int64_t port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string address = JoinHostPort(host_in, port);
  auto fail = [&](const std::string& why, ErrorKind kind = ErrorKind::kGeneric) {
    return Error("dial tcp " + address + ": " + why, kind);
  };
  if (port < 0 || port > 65535) return fail("invalid port");

  std::string host(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  // An empty host means the local system, as for a listener.
  const int rc =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &raw);
  if (rc != 0) return fail(std::string("lookup ") + host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);

  Status last = fail("no address");
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Status st = ConnectOne(*ai, deadline);
    if (st) return st;
    last = fail(st.error().message(), st.error().kind());
    if (st.error().kind() == ErrorKind::kTimeout) break;
  }
  return last;
}

}  // namespace fl::platform
