/*
 * Turns JSON events into server-sent-event frames and bounds the bytes of them waiting per
 * browser. The two notices are JSON events stamped with the current UTC time and framed by
 * FormatEvent. Once a push would pass the limit, FeedQueue replaces everything waiting with one
 * reload frame and refuses every later push.
 */
#include "inspect/feed.h"

#include <chrono>

#include "base/time_text.h"
#include "json/encode.h"

namespace fl::inspect {

namespace {

std::string NoticeEvent(std::string_view type, std::string_view message) {
  std::string json;
  json::ObjectWriter w(json);
  w.String("type", type)
      .String("time", FormatUtcMillis(std::chrono::system_clock::now()))
      .StringOmitEmpty("message", message);
  w.Close();
  return FormatEvent(json);
}

}  // namespace

std::string FormatEvent(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 8);
  out += "data: ";
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '\r' || c == '\n') {
      // CR LF counts as one break, so "a\r\nb" becomes "data: a\ndata: b\n\n"; a lone CR or LF
      // also starts a new data line.
      if (c == '\r' && i + 1 < json.size() && json[i + 1] == '\n') ++i;
      out += "\ndata: ";
    } else {
      out += c;
    }
  }
  out += "\n\n";
  return out;
}

std::string ResetFrame() {
  return NoticeEvent("inspector.reset", {});
}

std::string ReloadFrame() {
  return NoticeEvent("inspector.reload",
                     "This page fell behind the session's events. Reload it to see them again.");
}

FeedQueue::FeedQueue(size_t limit) : limit_(limit) {}

bool FeedQueue::Push(Frame frame) {
  if (ended_) return false;
  // Testing for waiting frames lets a single frame over the limit in when the queue is empty;
  // reaching the limit exactly is still accepted.
  if (!frames_.empty() && bytes_ + frame->size() > limit_) {
    frames_.clear();
    auto reload = std::make_shared<const std::string>(ReloadFrame());
    bytes_ = reload->size();
    frames_.push_back(std::move(reload));
    ended_ = true;
    return false;
  }
  bytes_ += frame->size();
  frames_.push_back(std::move(frame));
  return true;
}

std::vector<Frame> FeedQueue::Take() {
  std::vector<Frame> out(std::make_move_iterator(frames_.begin()),
                         std::make_move_iterator(frames_.end()));
  frames_.clear();
  bytes_ = 0;
  return out;
}

}  // namespace fl::inspect
