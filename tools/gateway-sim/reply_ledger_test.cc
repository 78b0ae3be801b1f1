/*
 * Checks ReplyLedger::Summary against hand-built event sequences: replies counted per written
 * delivery, each way a delivery can fail to leave, and writer events that arrive after Clear. The
 * Relay helper queues and writes each ID once, the path of a frame that reaches its socket.
 */
#include "tools/gateway-sim/reply_ledger.h"

#include <gtest/gtest.h>

namespace fl::sim {
namespace {

using Ids = std::vector<std::string>;

// Queues and writes one delivery for each id.
void Relay(ReplyLedger& l, const Ids& ids) {
  for (const auto& id : ids) {
    l.Queued(id);
    l.Written(id);
  }
}

TEST(ReplyLedger, CountsRepliesPerWrittenDelivery) {
  ReplyLedger l;
  Relay(l, {"a", "b", "c", "d"});
  // d is written twice and gets two replies, so it counts as answered, not duplicated; b is
  // written once and gets three replies, which makes 2 duplicate replies.
  Relay(l, {"d"});  // relayed twice: two replies are not duplicates
  l.Replied("a");
  l.Replied("b");
  l.Replied("b");
  l.Replied("b");
  l.Replied("d");
  l.Replied("d");
  l.Replied("x");  // never relayed
  ReplyAccounting a = l.Summary();
  EXPECT_EQ(a.relayed, 4u);
  EXPECT_EQ(a.answered, 3u);
  EXPECT_EQ(a.missing, 1u);
  EXPECT_EQ(a.missing_ids, Ids{"c"});
  EXPECT_EQ(a.duplicated, 1u);
  EXPECT_EQ(a.duplicated_ids, Ids{"b"});
  EXPECT_EQ(a.duplicate_replies, 2u);
  EXPECT_EQ(a.unexpected_replies, 1u);
  EXPECT_EQ(a.not_sent, 0u);
  EXPECT_EQ(a.pending, 0u);
}

TEST(ReplyLedger, DeliveriesThatNeverLeft) {
  ReplyLedger l;
  l.NotSent("no_relay", false);
  l.Queued("ended_first");
  l.NotSent("ended_first", true);
  l.Queued("write_failed");
  l.Written("write_failed");
  l.WriteFailed("write_failed");
  // Queued but never written, so it counts as pending and not as not sent.
  l.Queued("waiting");
  ReplyAccounting a = l.Summary();
  EXPECT_EQ(a.not_sent, 3u);
  EXPECT_EQ(a.not_sent_ids, (Ids{"no_relay", "ended_first", "write_failed"}));
  EXPECT_EQ(a.pending, 1u);
  EXPECT_EQ(a.relayed, 0u);
  EXPECT_EQ(a.missing, 0u);
}

TEST(ReplyLedger, ClearForgetsFramesStillQueued) {
  ReplyLedger l;
  l.Queued("old");
  l.Clear();
  l.Written("old");  // the writer catches up after the clear
  // After Clear none of these finds an entry, so each changes nothing and the summary stays empty;
  // only Replied creates an entry, and it counts as unexpected.
  l.NotSent("old", true);
  l.WriteFailed("old");
  ReplyAccounting a = l.Summary();
  EXPECT_EQ(a.relayed, 0u);
  EXPECT_EQ(a.not_sent, 0u);
  EXPECT_EQ(a.pending, 0u);
  l.Replied("old");
  EXPECT_EQ(l.Summary().unexpected_replies, 1u);
}

}  // namespace
}  // namespace fl::sim
