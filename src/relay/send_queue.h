// The relay's outgoing messages: those waiting to be written, and the replies
// written but not yet known to have reached the gateway.
//
// A write that the kernel accepted proves nothing: the gateway may already
// be gone. A reply counts as delivered only once a pong has answered a ping
// written after it (the gateway answers a ping only after reading every
// frame before it); the pong to a later ping confirms it as well, so a lost
// pong costs only the wait for the next one. Replies still unacknowledged when a connection fails
// are written again, first and in order, on the next one; the gateway matches replies by request
// ID, so a duplicate is harmless and a loss is not.
//
// Bounds: at most `capacity` messages wait to be written (senders wait for
// room), and at most `max_unacked` replies or `max_unacked_bytes` bytes are
// written ahead of their acknowledgement; past that, writing pauses until the
// gateway acknowledges. Nothing is ever dropped, except by Clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace fl::relay {

class SendQueue {
 public:
  struct Entry {
    std::shared_ptr<const std::string> text;
    bool needs_ack = false;  // replies do; pongs to application pings do not
    uint64_t ping = 0;       // the first ping written after it (0: none yet)
  };

  SendQueue(size_t capacity, size_t max_unacked, size_t max_unacked_bytes)
      : capacity_(capacity), max_unacked_(max_unacked), max_unacked_bytes_(max_unacked_bytes) {}

  // Whether a sender must wait before Push.
  bool Full() const { return unsent_.size() >= capacity_; }
  void Push(std::string text, bool needs_ack);

  // The next message to write, or null when there is none or the window of
  // unacknowledged replies is full.
  const Entry* Next() const;
  // The message returned by Next has been written.
  void Written();

  // Replies written since the last ping; a ping is due when there are any.
  size_t Uncovered() const { return uncovered_; }
  // Returns the id of a ping about to be written after everything written
  // so far.
  uint64_t NextPing();
  // A pong answered ping `id`: every reply written before it has arrived.
  void Acknowledge(uint64_t id);
  // The connection failed: unacknowledged replies go back to the front of
  // the queue, in their order.
  void Requeue();
  // Drops everything (the connection is closed for good).
  void Clear();

  size_t unsent() const { return unsent_.size(); }
  size_t unacked() const { return unacked_.size(); }
  size_t unacked_bytes() const { return unacked_bytes_; }

 private:
  const size_t capacity_;
  const size_t max_unacked_;
  const size_t max_unacked_bytes_;
  std::deque<Entry> unsent_;
  std::deque<Entry> unacked_;
  size_t unacked_bytes_ = 0;
  size_t uncovered_ = 0;
  uint64_t last_ping_ = 0;
};

}  // namespace fl::relay
