// A bounded in-memory ring of delivery outcomes, newest first, whose
// request and response bodies are kept only up to a byte budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_source.h"
#include "platform/shared_mutex.h"
#include "wire/message.h"

namespace fl::history {

// The outcome of one forwarded delivery.
struct RequestRecord {
  std::string request_id;  // request_id of the relayed request
  std::string method;
  std::string path;
  int64_t status = 0;       // endpoint's status; 0 when the forward failed
  int64_t duration_ms = 0;  // how long the forward took
  std::string error;        // forward failure text; empty on success
  std::string error_code;   // its code alone ("NETWORK_ERROR"); empty on success
  std::chrono::system_clock::time_point created_at;     // when the outcome was recorded
  std::shared_ptr<const wire::RelayRequest> request;    // shared, not copied
  std::shared_ptr<const wire::RelayResponse> response;  // null when the forward failed
  // The history let go of the request and response bodies to stay within
  // its memory budget: `request` and `response` are then copies that hold
  // everything but the bodies, which read as empty.
  bool bodies_dropped = false;
  // The endpoint sent more than the response body that was kept.
  bool response_truncated = false;
};

// A ring of records: once full, each Add overwrites the oldest. The bodies
// the records refer to are bounded in bytes as well: past the budget the
// oldest records lose their bodies first (the records stay, marked), and
// memory freed in bulk is handed back to the system. Safe to use from
// several threads; records handed out stay valid, bodies included.
class History {
 public:
  // Bytes of request and response bodies kept by default. A thousand
  // deliveries with bodies of a megabyte would otherwise hold a gigabyte.
  static constexpr size_t kBodyBudget = size_t{64} << 20;

  // A history holding up to `capacity` records (a capacity below 1 counts
  // as 1) and up to `body_budget` bytes of bodies. How often freed memory is
  // handed back is measured on `time`, which must outlive the history.
  explicit History(int capacity, size_t body_budget = kBodyBudget,
                   const TimeSource& time = RealTime());

  // Stores `record` as the newest, dropping the oldest when full.
  void Add(RequestRecord record);
  // Copies of up to `n` newest records, newest first; n <= 0 means all.
  std::vector<RequestRecord> List(int n) const;
  // A copy of the newest record with exactly this ID.
  std::optional<RequestRecord> Get(std::string_view request_id) const;
  // Number of records held.
  int Count() const;
  // Bytes of bodies held now; never more than the budget.
  size_t BodyBytes() const;
  // Bytes of bodies let go so far, of records overwritten or of bodies
  // dropped for the budget; with BodyBytes, every body byte ever added.
  uint64_t BodyBytesReleased() const;
  // Times freed memory was handed back to the system: at most once per
  // kTrimAfter bytes let go, and never when less than that was.
  uint64_t Trims() const;

  // Bytes let go between two hand-backs of memory to the system.
  static constexpr size_t kTrimAfter = size_t{64} << 20;

 private:
  struct Slot {
    RequestRecord record;
    size_t body_bytes = 0;  // of the bodies this slot still holds
  };

  // Whether the memory of `freed` more bytes let go should be handed back
  // now (see .cc); under the exclusive lock.
  bool ShouldTrim(size_t freed);

  std::vector<Slot> items_;
  int max_;
  int head_ = 0;              // slot the next Add writes
  int count_ = 0;             // filled slots
  uint64_t added_ = 0;        // records added so far; record number n sits in slot n % max_
  uint64_t bodies_from_ = 0;  // records numbered below this hold no bodies
  size_t body_bytes_ = 0;
  size_t body_budget_;
  uint64_t released_ = 0;  // body bytes let go so far
  // Bytes let go since memory was last handed back to the system, when
  // that was, and how often it was.
  size_t freed_since_trim_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_trim_;
  uint64_t trims_ = 0;
  const TimeSource& time_;
  mutable platform::SharedMutex mu_;
};

// A shared history of `capacity` records.
std::shared_ptr<History> NewHistory(int capacity);

}  // namespace fl::history
