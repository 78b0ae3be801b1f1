// Counts, per request ID, the deliveries written to the relay and the replies
// that came back, so lost and duplicated replies show. Not synchronised: the
// simulator's state lock guards it.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim.h"

namespace fl::sim {

class ReplyLedger {
 public:
  // A delivery frame for `id` was queued on a relay connection.
  void Queued(const std::string& id);
  // A queued frame for `id` was handed to its socket.
  void Written(const std::string& id);
  // A frame for `id` counted by Written could not be written after all.
  void WriteFailed(const std::string& id);
  // A delivery for `id` will never be written: there was no relay connection
  // (queued false), or its connection ended before the frame left (true).
  void NotSent(const std::string& id, bool queued);
  // A "relay.response" or "relay.error" carrying `id` arrived.
  void Replied(const std::string& id);

  // The counts and the IDs behind them.
  ReplyAccounting Summary() const;
  // Forgets everything.
  void Clear();

 private:
  struct Entry {
    int queued = 0;    // frames waiting to be written
    int written = 0;   // frames handed to a socket
    int not_sent = 0;  // deliveries that never left
    int replies = 0;
  };
  // The entry of `id`, created when `create`; null when absent.
  Entry* Find(const std::string& id, bool create);

  std::unordered_map<std::string, size_t> index_;
  std::vector<std::pair<std::string, Entry>> entries_;  // in order of first sight
};

}  // namespace fl::sim
