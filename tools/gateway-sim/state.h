// The simulator's shared state: credentials, sessions, stored requests,
// recorded traffic, reply accounting and faults. The I/O thread and the
// callers of GatewaySim meet here, under one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "reply_ledger.h"
#include "sim.h"

namespace fl::sim {

// An injected API failure: the next `remaining` calls on `route` answer it.
struct Fault {
  Route route;
  int64_t code;
  std::string message;
  int remaining;
};

// Every field is guarded by `mu`; members that say "takes mu" lock it
// themselves, the others expect it held.
struct State {
  mutable std::mutex mu;
  // Notified after every recorded change, for the Wait* members.
  mutable std::condition_variable cv;

  std::map<std::string, Credential> debug_tokens;
  std::map<std::string, Credential> api_keys;
  std::map<std::string, bool> login_tokens;  // token -> still valid
  std::map<std::string, SessionInfo> sessions;
  std::unordered_map<std::string, RequestDetail> stored;
  std::optional<std::string> debug_url_override;
  std::string expires_at_override;
  std::string relay_host;  // the host of ws_url; empty: 127.0.0.1

  // Recorded traffic.
  std::vector<Frame> frames;
  std::vector<PingFrame> pings;
  std::vector<std::pair<int, int>> closes;
  std::vector<DeliveryTiming> timings;
  std::unordered_map<std::string, size_t> timing_index;
  size_t replied = 0;  // timings with a reply
  std::vector<ApiCall> calls;
  std::vector<Handshake> handshakes;
  ReplyLedger ledger;
  int accepted = 0;  // relay connections accepted in all
  int open = 0;      // relay connections open now

  // Faults.
  std::vector<Fault> faults;
  std::map<Route, std::chrono::milliseconds> stalls;
  int refuse_count = 0;
  int refuse_status = 503;
  std::chrono::milliseconds handshake_stall{0};  // before a relay handshake is answered
  bool answer_pings = true;
  int drop_pongs = 0;  // the next pongs that would be sent are dropped
  bool latest_ping_only = false;
  bool empty_pongs = false;   // pongs without the ping's payload  // of pings that come close
                              // together, only the last is answered
  bool answer_closes = true;  // false: a close frame from the program is never answered

  std::mt19937_64 rng{std::random_device{}()};

  // A fresh identifier: `prefix` and 16 hex digits.
  std::string NewId(std::string_view prefix);
  // Whether `token` was issued by a login and has not been expired.
  bool TokenValid(const std::string& token) const;
  // Gives the delivery its ID (a fresh one when it has none), sets *created
  // to its creation time and stores it for GET /api/cli/requests/{id}. Takes
  // mu.
  std::string Register(const Delivery& d, const std::string& session_id, std::string* created);
  // Records that the delivery `id` never reached a relay socket. Takes mu.
  void NotSent(const std::string& id);
  // Makes every login token issued so far invalid. Takes mu.
  void ExpireLoginTokens();
  // Forgets recorded traffic and clears faults. Takes mu.
  void ClearRecords();
};

}  // namespace fl::sim
