// A bounded in-memory ring of delivery outcomes, newest first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wire/message.h"

namespace fl::history {

// The outcome of one forwarded delivery.
struct RequestRecord {
  std::string request_id;  // request_id of the relayed request
  std::string method;
  std::string path;
  int64_t status = 0;                                // endpoint's status; 0 when the forward failed
  int64_t duration_ms = 0;                           // how long the forward took
  std::string error;                                 // forward failure text; empty on success
  std::chrono::system_clock::time_point created_at;  // when the outcome was recorded
  std::shared_ptr<const wire::RelayRequest> request;    // shared, not copied
  std::shared_ptr<const wire::RelayResponse> response;  // null when the forward failed
};

// A ring of records: once full, each Add overwrites the oldest. Safe to use
// from several threads.
class History {
 public:
  // A history holding up to `capacity` records; a capacity below 1 counts as 1.
  explicit History(int capacity);

  // Stores `record` as the newest, dropping the oldest when full.
  void Add(RequestRecord record);
  // Copies of up to `n` newest records, newest first; n <= 0 means all.
  std::vector<RequestRecord> List(int n) const;
  // A copy of the newest record with exactly this ID.
  std::optional<RequestRecord> Get(std::string_view request_id) const;
  // Number of records held.
  int Count() const;

 private:
  std::vector<RequestRecord> items_;
  int max_;
  int head_ = 0;   // slot the next Add writes
  int count_ = 0;  // filled slots
  mutable std::shared_mutex mu_;
};

// A shared history of `capacity` records.
std::shared_ptr<History> NewHistory(int capacity);

}  // namespace fl::history
