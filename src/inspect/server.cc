/*
 * Listens for browser connections and hands each accepted socket to a Connection that shares the
 * ServerState. Bind opens and binds the acceptor at once. Start begins a chain of accepts, each
 * handler arming the next, and Admit makes room or refuses past max_connections. Publish formats
 * an event once and pushes the shared frame to every live feed; Stop closes the acceptor and every
 * connection and drops the hooks. Accept handlers hold the state weakly, so one that runs after
 * the Server is gone finds nothing and returns.
 */
#include "inspect/server.h"

#include <boost/asio/ip/tcp.hpp>

#include "inspect/assets.h"
#include "inspect/connection.h"
#include "inspect/feed.h"
#include "inspect/server_state.h"

namespace fl::inspect {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Pause before accepting again after a failed accept (no descriptor left),
// so that the loop does not spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// Prunes connections that ended without leaving the list.
size_t LiveCount(std::map<uint64_t, std::weak_ptr<Connection>>& list) {
  // Entries leave the map only by expiring or being closed; erasing the expired ones first makes
  // the count hold only live connections.
  std::erase_if(list, [](const auto& entry) { return entry.second.expired(); });
  return list.size();
}

void Admit(const std::shared_ptr<ServerState>& s, tcp::socket socket) {
  if (LiveCount(s->connections) >= s->limits.max_connections) {
    // The oldest first: a flood of new connections cannot push out one
    // that has just arrived before its head has.
    for (const auto& [id, weak] : s->connections) {
      if (auto c = weak.lock(); c && c->Unfinished()) {
        c->Close();  // leaves the list: stop iterating
        break;
      }
    }
  }
  // Checked again without pruning: the size has fallen only if the loop above closed a connection.
  // If none qualified, the new socket is closed with no answer.
  if (s->connections.size() >= s->limits.max_connections) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  // Ids grow with each admission, so the map's order is arrival order, which the eviction loop
  // above relies on.
  const uint64_t id = s->next_id++;
  auto c = std::make_shared<Connection>(std::move(socket), s, id);
  s->connections[id] = c;
  c->Start();
}

void AcceptLoop(const std::shared_ptr<ServerState>& state) {
  std::weak_ptr<ServerState> weak = state;
  // Captures only a weak pointer, so a pending accept does not keep the state alive.
  state->acceptor.async_accept([weak](error_code ec, tcp::socket socket) {
    const auto s = weak.lock();
    if (!s || s->stopped) return;
    if (ec) {
      // Aborted is what Stop's closing of the acceptor yields. Any other failure waits
      // kAcceptRetry before accepting again, and Stop's cancelling of that timer ends the wait
      // without a new accept.
      if (ec == asio::error::operation_aborted) return;
      s->accept_retry.expires_after(kAcceptRetry);
      s->accept_retry.async_wait([weak](error_code ec) {
        const auto s = weak.lock();
        if (!ec && s && !s->stopped) AcceptLoop(s);
      });
      return;
    }
    Admit(s, std::move(socket));
    AcceptLoop(s);
  });
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Bind(asio::any_io_executor ex, std::string_view addr,
                                             std::string key, Hooks hooks, Limits limits) {
  auto address = ParseListenAddress(addr);
  if (!address.ok()) return address.error();
  const std::string where = address->HostPort(address->port);
  auto fail = [&](const error_code& ec) {
    if (ec == asio::error::address_in_use) {
      return Error("listen on " + where + ": port " + std::to_string(address->port) +
                   " is already in use");
    }
    return Error("listen on " + where + ": " + ec.message());
  };

  // The guard starts with port 0 and no key because the port is known only after binding; it is
  // replaced below once it is.
  auto state = std::make_shared<ServerState>(ex, Guard(*address, 0, ""), std::move(hooks), limits,
                                             Page(key));
  const tcp::endpoint endpoint(address->ip, address->port);
  error_code ec;
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  // With port 0, the system picked the port; local_endpoint reads it back for the guard, the URL
  // and port().
  const uint16_t port = state->acceptor.local_endpoint(ec).port();
  if (ec) return fail(ec);
  state->guard = Guard(*address, port, key);
  return std::unique_ptr<Server>(new Server(std::move(state), *address, port, std::move(key)));
}

Server::Server(std::shared_ptr<ServerState> state, ListenAddress address, uint16_t port,
               std::string key)
    : state_(std::move(state)), address_(std::move(address)), port_(port), key_(std::move(key)) {}

Server::~Server() {
  Stop();
}

std::string Server::URL() const {
  return "http://" + address_.HostPort(port_) + "/?key=" + key_;
}

std::string Server::NetworkWarning() const {
  if (address_.Loopback()) return "";
  return "The inspector listens on " + address_.HostPort(port_) +
         ", reachable from the network: anyone with its URL can see and replay deliveries";
}

void Server::Start() {
  if (state_->started || state_->stopped) return;
  state_->started = true;
  AcceptLoop(state_);
}

void Server::Publish(std::string json_event) {
  ServerState& s = *state_;
  if (s.stopped || LiveCount(s.feeds) == 0) return;
  const auto frame = std::make_shared<const std::string>(FormatEvent(json_event));
  const auto feeds = s.feeds;  // a feed that falls behind leaves the list
  for (const auto& [id, weak] : feeds) {
    if (auto c = weak.lock()) c->Push(frame);
  }
}

void Server::Stop() {
  ServerState& s = *state_;
  if (s.stopped) return;
  s.stopped = true;
  error_code ignored;
  s.acceptor.close(ignored);
  s.accept_retry.cancel();
  // Taken out of the state before any Close, since a closing connection leaves the list; clear()
  // makes sure the moved-from map is empty.
  const auto connections = std::move(s.connections);
  s.connections.clear();
  s.feeds.clear();
  for (const auto& [id, weak] : connections) {
    if (auto c = weak.lock()) c->Close();
  }
  s.hooks = {};
}

size_t Server::connections() const {
  return LiveCount(state_->connections);
}
size_t Server::feeds() const {
  return LiveCount(state_->feeds);
}

}  // namespace fl::inspect
