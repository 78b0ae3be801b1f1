// The open relay connections and what goes over them: deliveries out,
// replies and other messages in. Lives on the I/O thread; callers on other
// threads go through GatewaySim, which posts to it.
#pragma once

#include <boost/asio.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "relay_conn.h"
#include "sim.h"
#include "sim_log.h"
#include "state.h"

namespace fl::sim {

// A delivery ready to relay: its request ID and payload JSON text.
using PreparedDelivery = std::pair<std::string, std::string>;

class RelayHub : public RelayListener {
 public:
  RelayHub(boost::asio::io_context& io, State& st, const SimLog& log)
      : io_(io), st_(st), log_(log) {}

  // Registers an accepted connection for `session_id` under the next number.
  std::shared_ptr<RelayConn> Open(boost::asio::ip::tcp::socket sock, std::string session_id);
  // The most recent usable connection of `session` ("current" or empty:
  // of any session); null when there is none.
  std::shared_ptr<RelayConn> Find(std::string_view session) const;
  // Whether no connection is registered.
  bool Empty() const { return conns_.empty(); }

  // Registers and relays one delivery on `session`'s connection; returns its
  // request ID. Without a connection the ID is booked as not sent.
  Result<std::string> Inject(const Delivery& d, std::string_view session);
  // The same with the payload as JSON text, relayed as given (compacted); an
  // object payload without request_id gets one.
  Result<std::string> InjectJson(std::string_view payload_json, std::string_view session);
  // Relays prepared deliveries on `c`, all at once (`concurrency` 0) or
  // keeping at most `concurrency` of them unanswered.
  void Relay(const std::shared_ptr<RelayConn>& c, std::vector<PreparedDelivery> todo,
             int concurrency);
  // Queues one frame on `session`'s connection.
  Status SendOn(std::string_view session, std::string frame);
  // Sends a close frame on every usable connection.
  void CloseAll(int code, const std::string& reason);
  // Ends every connection without a close frame.
  void DropAll(bool reset);
  // Closes every socket, when serving stops.
  void ShutAll();
  // Forgets every connection, booking what they still had queued as not
  // sent; after the I/O thread has stopped.
  void Clear();

  void OnRelayMessage(RelayConn& conn, bool binary, std::string data) override;
  void OnRelayEnded(RelayConn& conn) override;

 private:
  // Deliveries of one Relay() call with a concurrency limit.
  struct Batch {
    explicit Batch(boost::asio::any_io_executor ex) : wake(ex) {}
    boost::asio::steady_timer wake;  // cancelled when a reply frees a slot
    int inflight = 0;
  };

  // Queues one delivery on `c` and starts its timing.
  void SendDelivery(RelayConn& c, const std::string& rid, const std::string& payload);
  boost::asio::awaitable<void> Feed(std::shared_ptr<RelayConn> c,
                                    std::vector<PreparedDelivery> todo, int concurrency);

  boost::asio::io_context& io_;
  State& st_;
  const SimLog& log_;
  std::map<int, std::shared_ptr<RelayConn>> conns_;
  std::map<std::string, std::shared_ptr<Batch>> batch_of_;  // by request ID
};

}  // namespace fl::sim
