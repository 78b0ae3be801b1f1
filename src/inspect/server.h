// The inspector of a debug session: a small local web server that shows the
// session's deliveries in a browser as they happen and can replay one.
//   auto server = Server::Bind(loop.get_executor(), "127.0.0.1:4040", key, hooks);
//   print server->URL(); server->Start();
//   ... server->Publish(event_json) for each event of the session ...
//   server->Stop();
// It serves one page (built in), its event feed and replay requests, on the
// session's own single-threaded event loop. Requests are checked as
// guard.h describes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "inspect/address.h"
#include "inspect/options.h"

namespace fl::inspect {

struct ServerState;

// Runs on the given single-threaded executor; every member is called on it.
class Server {
 public:
  // Listens on `addr` (see address.h; port 0: any free port) now, so that
  // a busy port is an error (naming the address) before anything else
  // starts; serves only after Start(). `key` is what every request must
  // carry (NewKey()).
  static Result<std::unique_ptr<Server>> Bind(boost::asio::any_io_executor ex,
                                              std::string_view addr, std::string key, Hooks hooks,
                                              Limits limits = {});
  // Stops.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:4040/?key=...": what the user opens, with the
  // address as given (0.0.0.0 and [::] too: the user chose them).
  std::string URL() const;
  // For an address other machines can reach (any but a loopback one), the
  // warning the user is shown; else empty.
  std::string NetworkWarning() const;
  // The bound port.
  uint16_t port() const { return port_; }
  // Starts accepting browsers.
  void Start();
  // Sends one event (one JSON object) to every open page, through each
  // page's bounded queue.
  void Publish(std::string json_event);
  // Closes the listener and every connection and lets go of the hooks;
  // nothing of the server runs after it returns. Idempotent.
  void Stop();

  // Open browser connections, and how many of them are event feeds.
  size_t connections() const;
  size_t feeds() const;

 private:
  Server(std::shared_ptr<ServerState> state, ListenAddress address, uint16_t port, std::string key);
  void Accept();

  std::shared_ptr<ServerState> state_;
  ListenAddress address_;
  uint16_t port_;
  std::string key_;
};

}  // namespace fl::inspect
