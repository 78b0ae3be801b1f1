// The event feed of one browser, as server-sent events: the frames of the
// session's JSON events, and a bounded queue of the frames not yet handed
// to its socket. A browser that stops reading does not make the session
// buffer without limit: once too much waits, the waiting frames are dropped
// for a single "reload" notice and the feed ends after it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fl::inspect {

using Frame = std::shared_ptr<const std::string>;

// One event as a frame: "data: <json>\n\n". Compact JSON has no line break;
// one inside the text would start another data line, which the browser
// joins back with "\n".
std::string FormatEvent(std::string_view json);

// The first frame of every feed, an {"type":"inspector.reset"} event: the
// page forgets what it shows and rebuilds it from the events that follow
// (the session's history first, then live events). Sent again after every
// reconnection, so a page never shows an event twice.
std::string ResetFrame();

// The last frame of a feed that fell behind, an {"type":"inspector.reload"}
// event with a message for the reader.
std::string ReloadFrame();

class FeedQueue {
 public:
  // A queue that lets at most `limit` bytes wait (a single frame larger
  // than that is still taken when nothing else waits).
  explicit FeedQueue(size_t limit);

  // Queues a frame; false when it was not queued: the queue had already
  // ended, or the frame would take the waiting bytes past the limit, in
  // which case everything waiting is dropped for the reload frame and the
  // queue ends.
  bool Push(Frame frame);
  // Everything waiting, oldest first, for one write; the queue is then empty.
  std::vector<Frame> Take();

  size_t bytes() const { return bytes_; }
  bool empty() const { return frames_.empty(); }
  // Whether the queue has ended (it holds or has held the reload frame).
  bool ended() const { return ended_; }

 private:
  size_t limit_;
  size_t bytes_ = 0;
  bool ended_ = false;
  std::deque<Frame> frames_;
};

}  // namespace fl::inspect
