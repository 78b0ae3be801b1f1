// The state that the inspector's server shares with its connections. The
// server owns it; connections hold it weakly, so that a handler that runs
// after the server has stopped, or is gone, finds it stopped or expired and
// does nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "inspect/guard.h"
#include "inspect/options.h"

namespace fl::inspect {

class Connection;

struct ServerState {
  ServerState(boost::asio::any_io_executor ex, Guard g, Hooks h, Limits l, std::string p)
      : acceptor(ex),
        accept_retry(ex),
        guard(std::move(g)),
        hooks(std::move(h)),
        limits(l),
        page(std::move(p)) {}

  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer accept_retry;  // pause after a failed accept (out of descriptors)
  Guard guard;
  Hooks hooks;
  Limits limits;
  std::string page;  // the page's HTML with the key in it
  bool started = false;
  bool stopped = false;
  uint64_t next_id = 1;
  // Live connections by id, oldest first, and the subset that are feeds.
  std::map<uint64_t, std::weak_ptr<Connection>> connections;
  std::map<uint64_t, std::weak_ptr<Connection>> feeds;
};

}  // namespace fl::inspect
