// One accepted relay WebSocket, served on the I/O thread only. Its reader
// takes the program's frames strictly in arrival order and finishes each one
// (recording it, queueing any answer) before it looks at the next; its writer
// sends queued frames in queue order. So the pong to a ping leaves only after
// every frame received before that ping has been recorded.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "frame_codec.h"
#include "sim_log.h"
#include "state.h"

namespace fl::sim {

class RelayConn;

// What a relay connection reports to its owner, on the I/O thread.
class RelayListener {
 public:
  virtual ~RelayListener() = default;
  // A whole data message (text or binary, fragments joined) arrived.
  virtual void OnRelayMessage(RelayConn& conn, bool binary, std::string data) = 0;
  // The connection has ended and its socket is closed.
  virtual void OnRelayEnded(RelayConn& conn) = 0;
};

class RelayConn : public std::enable_shared_from_this<RelayConn> {
 public:
  // Larger inbound messages close the relay with code 1009.
  static constexpr size_t kMaxMessage = 256u << 20;

  // `id` is the 1-based connection number, `session_id` the session the
  // handshake named. `st`, `log` and `listener` must outlive the connection.
  RelayConn(boost::asio::ip::tcp::socket sock, int id, std::string session_id, State& st,
            const SimLog& log, RelayListener& listener);

  // The 1-based connection number.
  int id() const { return id_; }
  // The session the handshake named.
  const std::string& session_id() const { return session_id_; }
  // Whether the socket has been given up.
  bool closed() const { return closed_; }
  // Whether messages may still go out: not closed and no close frame sent.
  bool usable() const { return !closed_ && !close_sent_; }

  // Serves the connection until it ends: writes `upgrade_answer` first, then
  // reads frames starting with `read_ahead` (bytes read past the handshake).
  // The caller keeps the connection alive until this returns.
  boost::asio::awaitable<void> Run(std::string read_ahead, std::string upgrade_answer);
  // Queues bytes for the writer; `close_after`: shut the socket once they
  // are written. Ignored once closed.
  void Queue(std::string bytes, bool close_after = false);
  // Queues the frame of delivery `request_id` and books it in the reply
  // ledger, which learns whether it was written. False, with nothing queued
  // or booked, once closed.
  bool QueueDelivery(const std::string& request_id, std::string frame);
  // Sends a close frame; forces the socket shut after `grace` when the
  // program has not ended the connection by then.
  void Close(int code, const std::string& reason, std::chrono::steady_clock::duration grace);
  // Ends the connection without a close frame; `reset`: with a TCP RST.
  void Drop(bool reset);
  // Closes the socket and wakes the writer.
  void Shut();
  // Empties the send queue, booking its deliveries as not sent.
  void DiscardQueue();

 private:
  struct Out {
    std::string bytes;
    bool close_after = false;
    std::string request_id;  // set for a delivery frame
  };

  boost::asio::awaitable<void> ReadLoop();
  static boost::asio::awaitable<void> WriteLoop(std::shared_ptr<RelayConn> self);
  // Reads until rbuf_ holds `n` bytes; false when a read fails.
  boost::asio::awaitable<bool> Fill(size_t n);
  // Reads until rbuf_ starts with a whole frame header; nullopt when a read
  // fails first.
  boost::asio::awaitable<std::optional<FrameHeader>> ReadHeader();
  void OnPing(const std::string& payload);
  // Returns true when the connection should end.
  bool OnClose(const std::string& payload);

  boost::asio::ip::tcp::socket sock_;
  boost::asio::steady_timer wake_;  // cancelled to wake the writer
  // A pong held back briefly when only the latest ping is answered: a later
  // ping replaces it.
  struct HeldPong {
    std::string payload;
    size_t ping_index = 0;  // its record in State::pings (cleared records: none)
  };
  std::optional<HeldPong> held_pong_;
  boost::asio::steady_timer pong_hold_;
  int id_;
  std::string session_id_;
  State& st_;
  const SimLog& log_;
  RelayListener& listener_;
  std::string rbuf_;  // bytes read but not yet parsed
  std::deque<Out> outq_;
  size_t messages_ = 0;  // whole data messages received
  bool close_sent_ = false;
  bool closed_ = false;
};

}  // namespace fl::sim
