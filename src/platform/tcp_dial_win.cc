/*
 * Windows side of the dial seam. Resolve starts Winsock once, widens host and port, and copies the
 * GetAddrInfoW records into Endpoints. ConnectOne switches the socket to non-blocking, starts
 * connect, and waits with WSAPoll for writability in slices bounded by WaitLimit, then reads
 * SO_ERROR for the outcome. Socket closes the handle on every return path.
 */
#include <winsock2.h>
// winsock2.h first: ws2tcpip.h depends on it.
#include <ws2tcpip.h>

#include <memory>

#include "platform/tcp_dial_os.h"
#include "platform/windows_text.h"

namespace fl::platform::tcp_dial_os {
namespace {

struct AddrInfoDeleter {
  void operator()(ADDRINFOW* ai) const { FreeAddrInfoW(ai); }
};

// Owns one SOCKET and closes it on destruction unless it is INVALID_SOCKET. Copying is deleted so
// that no two owners close the same handle.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

// Winsock is started once for the process and left running: Asio's sockets
// share it.
bool StartWinsock() {
  // The static local is initialised once, even under concurrent first calls. A failed start is
  // cached as well, so later calls do not retry it.
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

Result<std::vector<Endpoint>> Resolve(const std::string& host, int64_t port) {
  // GetAddrInfoW and the socket calls below need Winsock started first.
  if (!StartWinsock()) return Error("Winsock could not be started");
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* raw = nullptr;
  const std::wstring service = Widen(std::to_string(port));
  const std::wstring wide_host = Widen(host);
  // An empty host means the local system, as for a listener.
  const int rc =
      GetAddrInfoW(host.empty() ? nullptr : wide_host.c_str(), service.c_str(), &hints, &raw);
  // GetAddrInfoW returns its error code directly, and that code is what is turned into text.
  if (rc != 0) return Error("lookup " + host + ": " + WindowsErrorText(static_cast<DWORD>(rc)));
  std::unique_ptr<ADDRINFOW, AddrInfoDeleter> list(raw);
  return EndpointsOf(list.get());
}

Status ConnectOne(const Endpoint& endpoint, Clock::time_point deadline) {
  Socket s(socket(endpoint.family, endpoint.socktype, endpoint.protocol));
  if (s.get() == INVALID_SOCKET) return Error("socket: " + WindowsErrorText(WSAGetLastError()));
  u_long nonblocking = 1;
  ioctlsocket(s.get(), FIONBIO, &nonblocking);
  const auto* addr = reinterpret_cast<const sockaddr*>(endpoint.address.data());
  if (connect(s.get(), addr, static_cast<int>(endpoint.address.size())) == 0) return Status::Ok();
  // Taken immediately, before any other Winsock call can overwrite the last error. WSAEWOULDBLOCK
  // is how a non-blocking connect reports an attempt in progress.
  const int started = WSAGetLastError();
  if (started != WSAEWOULDBLOCK) return Error("connect: " + WindowsErrorText(started));
  while (true) {
    const int limit = WaitLimit(deadline);
    if (limit == 0) return Error("i/o timeout", ErrorKind::kTimeout);
    WSAPOLLFD p{};
    p.fd = s.get();
    // Writability signals that the connect attempt has ended, whether it succeeded or failed.
    p.events = POLLWRNORM;
    const int n = WSAPoll(&p, 1, limit);
    if (n < 0) return Error("poll: " + WindowsErrorText(WSAGetLastError()));
    if (n == 0) continue;  // re-checks the deadline
    int err = 0;
    int len = sizeof err;
    // Winsock's getsockopt takes a char buffer. If the call fails, its own error code stands in
    // for the connect result.
    if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
      err = WSAGetLastError();
    }
    if (err != 0) return Error("connect: " + WindowsErrorText(static_cast<DWORD>(err)));
    return Status::Ok();
  }
}

}  // namespace fl::platform::tcp_dial_os
