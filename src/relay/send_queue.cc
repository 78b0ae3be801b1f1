/*
 * Keeps two deques. Push appends to the unsent queue, and Next and Written take its front entry,
 * moving only replies into the unacked queue. NextPing stamps newly written replies with a fresh
 * ping id, and Acknowledge drops the stamped replies that a pong covers. Requeue returns
 * unacknowledged replies to the front for a new connection, and Clear empties everything.
 */
#include "relay/send_queue.h"

namespace fl::relay {

void SendQueue::Push(std::string text, bool needs_ack) {
  unsent_.push_back(Entry{std::make_shared<const std::string>(std::move(text)), needs_ack, 0});
}

const SendQueue::Entry* SendQueue::Next() const {
  if (unsent_.empty()) return nullptr;
  // Only a reply waits on the window; a pong at the front is returned even when the window is
  // full. Example: with max_unacked 2 and two replies out, a third reply at the front blocks, and
  // everything queued behind it waits too.
  if (unsent_.front().needs_ack &&
      (unacked_.size() >= max_unacked_ || unacked_bytes_ >= max_unacked_bytes_)) {
    return nullptr;
  }
  return &unsent_.front();
}

void SendQueue::Written() {
  if (unsent_.empty()) return;
  Entry e = std::move(unsent_.front());
  unsent_.pop_front();
  if (!e.needs_ack) return;
  e.ping = 0;
  unacked_bytes_ += e.text->size();
  unacked_.push_back(std::move(e));
  ++uncovered_;
}

uint64_t SendQueue::NextPing() {
  const uint64_t id = ++last_ping_;
  // Entries without a ping yet are at the back.
  for (auto it = unacked_.rbegin(); it != unacked_.rend() && it->ping == 0; ++it) it->ping = id;
  uncovered_ = 0;
  return id;
}

void SendQueue::Acknowledge(uint64_t id) {
  // Ids only grow and are stamped onto the back, so the covered replies form a prefix. The loop
  // stops at the first entry with ping 0, so replies written after the answered ping stay;
  // requeued entries were reset to 0, so an old pong frees none of them.
  while (!unacked_.empty() && unacked_.front().ping != 0 && unacked_.front().ping <= id) {
    unacked_bytes_ -= unacked_.front().text->size();
    unacked_.pop_front();
  }
}

// Taking from the back and pushing to the front keeps the replies in their original order, ahead
// of anything still unsent.
void SendQueue::Requeue() {
  while (!unacked_.empty()) {
    Entry e = std::move(unacked_.back());
    unacked_.pop_back();
    e.ping = 0;
    unsent_.push_front(std::move(e));
  }
  unacked_bytes_ = 0;
  uncovered_ = 0;
}

void SendQueue::Clear() {
  unsent_.clear();
  unacked_.clear();
  unacked_bytes_ = 0;
  uncovered_ = 0;
}

}  // namespace fl::relay
