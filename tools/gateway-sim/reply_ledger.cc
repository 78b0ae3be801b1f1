/*
 * Keeps one Entry per request ID, in order of first sight, plus an index from ID to position, so
 * Summary lists IDs in the order they appeared. A frame moves from queued to written, from written
 * to not_sent, or from queued to not_sent, and each move is refused when its source count is zero.
 */
#include "reply_ledger.h"

namespace fl::sim {

ReplyLedger::Entry* ReplyLedger::Find(const std::string& id, bool create) {
  auto it = index_.find(id);
  if (it != index_.end()) return &entries_[it->second].second;
  if (!create) return nullptr;
  index_.emplace(id, entries_.size());
  entries_.emplace_back(id, Entry{});
  return &entries_.back().second;
}

void ReplyLedger::Queued(const std::string& id) {
  Find(id, true)->queued++;
}

// Frames queued before a Clear() are no longer tracked: their later fate is
// ignored rather than booked against a fresh entry.
void ReplyLedger::Written(const std::string& id) {
  Entry* e = Find(id, false);
  if (!e || e->queued == 0) return;
  e->queued--;
  e->written++;
}

void ReplyLedger::WriteFailed(const std::string& id) {
  Entry* e = Find(id, false);
  if (!e || e->written == 0) return;
  e->written--;
  e->not_sent++;
}

void ReplyLedger::NotSent(const std::string& id, bool queued) {
  // An ID with no connection never passed through Queued, so its entry is created here; a queued
  // frame needs an existing entry.
  Entry* e = Find(id, !queued);
  if (!e) return;
  if (queued) {
    if (e->queued == 0) return;
    e->queued--;
  }
  e->not_sent++;
}

void ReplyLedger::Replied(const std::string& id) {
  Find(id, true)->replies++;
}

ReplyAccounting ReplyLedger::Summary() const {
  ReplyAccounting a;
  for (const auto& [id, e] : entries_) {
    // Any written frame counts the delivery as relayed. If written is 1 and replies is 3, it is
    // answered and duplicated, with 2 duplicate replies.
    if (e.written > 0) {
      a.relayed++;
      if (e.replies == 0) {
        a.missing++;
        a.missing_ids.push_back(id);
      } else {
        a.answered++;
      }
      if (e.replies > e.written) {
        a.duplicated++;
        a.duplicate_replies += size_t(e.replies - e.written);
        a.duplicated_ids.push_back(id);
      }
      continue;
    }
    a.unexpected_replies += size_t(e.replies);
    if (e.queued > 0) {
      a.pending++;
    } else if (e.not_sent > 0) {
      a.not_sent++;
      a.not_sent_ids.push_back(id);
    }
  }
  return a;
}

void ReplyLedger::Clear() {
  index_.clear();
  entries_.clear();
}

}  // namespace fl::sim
