#include "history/history.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/memory.h"

namespace fl::history {

namespace {

// Freed memory is handed back to the system once History::kTrimAfter bytes
// have been let go: glibc otherwise keeps freed blocks below its mmap
// threshold (which grows up to 32 MiB as large blocks come and go) in its
// arenas. A trim walks every arena and took 30 ms (up to 60) with a 64 MiB
// history, and the pages it returns fault in again under steady traffic,
// so it runs at most once a second.
constexpr std::chrono::steady_clock::duration kTrimInterval = std::chrono::seconds(1);

// Copies without the body. Field by field, so that the body is never
// copied only to be thrown away; the size checks make a new field fail to
// compile here until it is carried over too.
std::shared_ptr<const wire::RelayRequest> WithoutBody(const wire::RelayRequest& r) {
  static_assert(sizeof(wire::RelayRequest) ==
                    6 * sizeof(std::string) + 2 * sizeof(HeaderMap) + sizeof(int64_t),
                "copy every field of RelayRequest below");
  auto out = std::make_shared<wire::RelayRequest>();
  out->request_id = r.request_id;
  out->endpoint_url = r.endpoint_url;
  out->method = r.method;
  out->path = r.path;
  out->query = r.query;
  out->headers = r.headers;
  out->timeout_ms = r.timeout_ms;
  out->created_at = r.created_at;
  return out;
}

std::shared_ptr<const wire::RelayResponse> WithoutBody(const wire::RelayResponse& r) {
  static_assert(sizeof(wire::RelayResponse) ==
                    4 * sizeof(std::string) + sizeof(HeaderMap) + 2 * sizeof(int64_t),
                "copy every field of RelayResponse below");
  auto out = std::make_shared<wire::RelayResponse>();
  out->type = r.type;
  out->request_id = r.request_id;
  out->session_id = r.session_id;
  out->status = r.status;
  out->headers = r.headers;
  out->duration_ms = r.duration_ms;
  return out;
}

size_t BodyBytesOf(const RequestRecord& r) {
  size_t n = 0;
  if (r.request) n += r.request->body.size();
  if (r.response) n += r.response->body.size();
  return n;
}

// What a slot let go of, released once the lock is no longer held: the
// last reference may be this one, and freeing a large body takes a while.
using Released = std::vector<std::shared_ptr<const void>>;

void DropBodies(RequestRecord& r, Released& released) {
  if (r.request) {
    auto stripped = WithoutBody(*r.request);
    released.push_back(std::exchange(r.request, std::move(stripped)));
  }
  if (r.response) {
    auto stripped = WithoutBody(*r.response);
    released.push_back(std::exchange(r.response, std::move(stripped)));
  }
  r.bodies_dropped = true;
}

}  // namespace

// The ring grows as records arrive: a process that relays nothing (most
// commands) neither builds nor touches a thousand empty records.
History::History(int capacity, size_t body_budget, const TimeSource& time)
    : max_(std::max(capacity, 1)), body_budget_(body_budget), time_(time) {}

void History::Add(RequestRecord record) {
  Released released;
  size_t released_bytes = 0;
  [[maybe_unused]] bool trim = false;  // unused where there is no malloc_trim
  {
    std::unique_lock lock(mu_);
    Slot slot{std::move(record), 0};
    slot.body_bytes = BodyBytesOf(slot.record);
    body_bytes_ += slot.body_bytes;
    if (static_cast<int>(items_.size()) < max_) {
      items_.push_back(std::move(slot));
    } else {
      Slot& old = items_[static_cast<size_t>(head_)];
      body_bytes_ -= old.body_bytes;
      released_bytes += old.body_bytes;
      released.push_back(std::move(old.record.request));
      released.push_back(std::move(old.record.response));
      old = std::move(slot);
    }
    head_ = (head_ + 1) % max_;
    if (count_ < max_) ++count_;
    ++added_;

    // Oldest bodies first, up to the newest record's own when it alone is
    // over the budget.
    bodies_from_ = std::max(bodies_from_, added_ - static_cast<uint64_t>(count_));
    while (body_bytes_ > body_budget_ && bodies_from_ < added_) {
      Slot& s = items_[static_cast<size_t>(bodies_from_ % static_cast<uint64_t>(max_))];
      if (s.body_bytes > 0) {
        DropBodies(s.record, released);
        body_bytes_ -= s.body_bytes;
        released_bytes += s.body_bytes;
        s.body_bytes = 0;
      }
      ++bodies_from_;
    }
    released_ += released_bytes;
    trim = released_bytes > 0 && ShouldTrim(released_bytes);
  }
  // Freed, then handed back, outside the lock: both take a while.
  released.clear();
  if (trim) platform::ReturnFreedMemory();
}

bool History::ShouldTrim(size_t freed) {
  freed_since_trim_ += freed;
  if (freed_since_trim_ < kTrimAfter) return false;
  const auto now = time_.SteadyNow();
  if (last_trim_ && now - *last_trim_ < kTrimInterval) return false;
  last_trim_ = now;
  freed_since_trim_ = 0;
  ++trims_;
  return true;
}

std::vector<RequestRecord> History::List(int n) const {
  std::shared_lock lock(mu_);
  if (n <= 0 || n > count_) n = count_;
  std::vector<RequestRecord> out;
  out.reserve(static_cast<size_t>(n));
  int i = (head_ - 1 + max_) % max_;
  for (int k = 0; k < n; ++k) {
    out.push_back(items_[static_cast<size_t>(i)].record);
    i = (i - 1 + max_) % max_;
  }
  return out;
}

std::optional<RequestRecord> History::Get(std::string_view request_id) const {
  std::shared_lock lock(mu_);
  int i = (head_ - 1 + max_) % max_;
  for (int k = 0; k < count_; ++k) {
    const RequestRecord& r = items_[static_cast<size_t>(i)].record;
    if (r.request_id == request_id) return r;
    i = (i - 1 + max_) % max_;
  }
  return std::nullopt;
}

int History::Count() const {
  std::shared_lock lock(mu_);
  return count_;
}

size_t History::BodyBytes() const {
  std::shared_lock lock(mu_);
  return body_bytes_;
}

uint64_t History::BodyBytesReleased() const {
  std::shared_lock lock(mu_);
  return released_;
}

uint64_t History::Trims() const {
  std::shared_lock lock(mu_);
  return trims_;
}

std::shared_ptr<History> NewHistory(int capacity) {
  return std::make_shared<History>(capacity);
}

}  // namespace fl::history
