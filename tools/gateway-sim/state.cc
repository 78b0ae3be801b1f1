/*
 * Implements the State members that make IDs, check login tokens, register deliveries and reset
 * recorded traffic. The members that change recorded data take mu only for the change, then notify
 * cv after the lock is released, so the Wait* waiters they wake can take mu at once.
 */
#include "state.h"

#include "base/time_text.h"

namespace fl::sim {

// Expects mu held. Hex digits come out lowest nibble first, so a value ending in 0x1f gives "f1"
// right after the prefix.
std::string State::NewId(std::string_view prefix) {
  std::string s(prefix);
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t v = rng();
  for (int i = 0; i < 16; ++i) s += kHex[(v >> (4 * i)) & 15];
  return s;
}

// A token never issued and one expired by ExpireLoginTokens both give false.
bool State::TokenValid(const std::string& token) const {
  auto it = login_tokens.find(token);
  return it != login_tokens.end() && it->second;
}

std::string State::Register(const Delivery& d, const std::string& session_id,
                            std::string* created) {
  std::lock_guard lk(mu);
  // Register calls NewId while holding mu, which is the rule NewId expects.
  std::string rid = d.request_id.empty() ? NewId("r_") : d.request_id;
  *created =
      d.created_at.empty() ? FormatUtcSeconds(std::chrono::system_clock::now()) : d.created_at;
  RequestDetail det{rid, session_id, d.method, d.path,   d.headers, d.body,
                    0,   0,          "",       d.source, *created};
  // An entry already stored under the same ID is replaced.
  stored[rid] = std::move(det);
  return rid;
}

void State::NotSent(const std::string& id) {
  {
    std::lock_guard lk(mu);
    ledger.NotSent(id, false);
  }
  cv.notify_all();
}

void State::ExpireLoginTokens() {
  std::lock_guard lk(mu);
  // Entries are kept and only marked invalid, so TokenValid rejects every token issued so far.
  for (auto& [t, valid] : login_tokens) valid = false;
}

void State::ClearRecords() {
  {
    std::lock_guard lk(mu);
    frames.clear();
    pings.clear();
    closes.clear();
    timings.clear();
    timing_index.clear();
    replied = 0;
    calls.clear();
    handshakes.clear();
    ledger.Clear();
    faults.clear();
    stalls.clear();
    refuse_count = 0;
    handshake_stall = std::chrono::milliseconds(0);
    answer_pings = true;
    drop_pongs = 0;
    latest_ping_only = false;
    empty_pongs = false;
    answer_closes = true;
  }
  cv.notify_all();
}

}  // namespace fl::sim
