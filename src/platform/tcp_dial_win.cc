#include <winsock2.h>
// winsock2.h first: ws2tcpip.h depends on it.
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>

#include "base/context.h"
#include "base/hostport.h"
#include "platform/tcp_dial.h"
#include "platform/windows_text.h"

namespace fl::platform {
namespace {

struct AddrInfoDeleter {
  void operator()(ADDRINFOW* ai) const { FreeAddrInfoW(ai); }
};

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
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// One non-blocking connect attempt that gives up at `deadline`.
Status ConnectOne(const ADDRINFOW& ai, Clock::time_point deadline) {
  Socket s(socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol));
  if (s.get() == INVALID_SOCKET) return Error("socket: " + WindowsErrorText(WSAGetLastError()));
  u_long nonblocking = 1;
  ioctlsocket(s.get(), FIONBIO, &nonblocking);
  if (connect(s.get(), ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == 0) return Status::Ok();
  const int started = WSAGetLastError();
  if (started != WSAEWOULDBLOCK) return Error("connect: " + WindowsErrorText(started));
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error("i/o timeout", ErrorKind::kTimeout);
    WSAPOLLFD p{};
    p.fd = s.get();
    p.events = POLLWRNORM;
    const int n = WSAPoll(&p, 1, static_cast<INT>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n < 0) return Error("poll: " + WindowsErrorText(WSAGetLastError()));
    if (n == 0) continue;  // re-checks the deadline
    int err = 0;
    int len = sizeof err;
    if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
      err = WSAGetLastError();
    }
    if (err != 0) return Error("connect: " + WindowsErrorText(static_cast<DWORD>(err)));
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
  if (!StartWinsock()) return fail("Winsock could not be started");

  std::string host(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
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
  if (rc != 0) return fail("lookup " + host + ": " + WindowsErrorText(static_cast<DWORD>(rc)));
  std::unique_ptr<ADDRINFOW, AddrInfoDeleter> list(raw);

  Status last = fail("no address");
  for (const ADDRINFOW* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Status st = ConnectOne(*ai, deadline);
    if (st) return st;
    last = fail(st.error().message(), st.error().kind());
    if (st.error().kind() == ErrorKind::kTimeout) break;
  }
  return last;
}

}  // namespace fl::platform
