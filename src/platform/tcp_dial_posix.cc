/*
 * POSIX side of the dial seam. Resolve asks getaddrinfo for the stream addresses of host and port
 * and copies each record into an Endpoint before the list is freed. ConnectOne opens a
 * non-blocking socket for one endpoint, starts connect, and polls for writability in slices
 * bounded by WaitLimit until the attempt ends or the deadline passes. Each error names the call
 * that failed.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/owned_descriptor.h"
#include "platform/tcp_dial_os.h"

namespace fl::platform::tcp_dial_os {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

}  // namespace

Result<std::vector<Endpoint>> Resolve(const std::string& host, int64_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is the decimal port from std::to_string, so no service-name lookup takes place.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  // An empty host means the local system, as for a listener.
  const int rc =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &raw);
  if (rc != 0) return Error(std::string("lookup ") + host + ": " + gai_strerror(rc));
  // EndpointsOf copies every address into owned bytes, so freeing the list on return leaves the
  // endpoints valid.
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  return EndpointsOf(list.get());
}

Status ConnectOne(const Endpoint& endpoint, Clock::time_point deadline) {
  // Without SOCK_NONBLOCK, connect could block past the deadline; here it returns EINPROGRESS and
  // the wait goes through poll.
  const OwnedDescriptor fd(::socket(
      endpoint.family, endpoint.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, endpoint.protocol));
  if (fd.get() < 0) return Error("socket: " + ErrnoText(errno));
  const auto* addr = reinterpret_cast<const sockaddr*>(endpoint.address.data());
  if (::connect(fd.get(), addr, static_cast<socklen_t>(endpoint.address.size())) == 0) {
    return Status::Ok();
  }
  if (errno != EINPROGRESS) return Error("connect: " + ErrnoText(errno));
  while (true) {
    const int limit = WaitLimit(deadline);
    // Checked before every poll, so a deadline that has already passed ends the attempt without
    // another wait.
    if (limit == 0) return Error("i/o timeout", ErrorKind::kTimeout);
    pollfd p{fd.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, limit);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("poll: " + ErrnoText(errno));
    }
    if (n == 0) continue;  // re-checks the deadline
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says that the attempt ended; SO_ERROR says whether it succeeded. If
    // getsockopt itself fails, its errno is reported instead.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Error("connect: " + ErrnoText(err));
    return Status::Ok();
  }
}

}  // namespace fl::platform::tcp_dial_os
