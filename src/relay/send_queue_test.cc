#include "relay/send_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace fl::relay {
namespace {

// Writes everything that may be written now; returns the texts in order.
std::vector<std::string> WriteAll(SendQueue& q) {
  std::vector<std::string> out;
  while (const SendQueue::Entry* e = q.Next()) {
    out.push_back(*e->text);
    q.Written();
  }
  return out;
}

TEST(SendQueueTest, RepliesStayUntilAPingAfterThemIsAnswered) {
  SendQueue q(256, 100, 1 << 20);
  q.Push("r1", true);
  q.Push("pong", false);
  q.Push("r2", true);
  EXPECT_EQ(WriteAll(q), (std::vector<std::string>{"r1", "pong", "r2"}));
  EXPECT_EQ(q.unacked(), 2u);
  EXPECT_EQ(q.Uncovered(), 2u);
  const uint64_t first = q.NextPing();
  EXPECT_EQ(q.Uncovered(), 0u);
  q.Push("r3", true);
  WriteAll(q);
  const uint64_t second = q.NextPing();
  q.Acknowledge(first);
  EXPECT_EQ(q.unacked(), 1u);  // r3 came after the first ping
  q.Acknowledge(second);
  EXPECT_EQ(q.unacked(), 0u);
  EXPECT_EQ(q.unacked_bytes(), 0u);
}

TEST(SendQueueTest, AFailedConnectionPutsUnacknowledgedRepliesFirstInTheirOrder) {
  SendQueue q(256, 100, 1 << 20);
  q.Push("r1", true);
  q.Push("r2", true);
  WriteAll(q);
  q.NextPing();  // never answered: the connection died
  q.Push("r3", true);
  q.Requeue();
  EXPECT_EQ(WriteAll(q), (std::vector<std::string>{"r1", "r2", "r3"}));
  // An answer to the ping of the dead connection acknowledges nothing new.
  q.Acknowledge(1);
  EXPECT_EQ(q.unacked(), 3u);
}

TEST(SendQueueTest, WritingPausesWhenTheWindowIsFullAndNothingIsDropped) {
  SendQueue by_count(256, 2, 1 << 20);
  for (const char* r : {"a", "b", "c"}) by_count.Push(r, true);
  by_count.Push("pong", false);
  EXPECT_EQ(WriteAll(by_count), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(by_count.unsent(), 2u);
  by_count.Acknowledge(by_count.NextPing());
  EXPECT_EQ(WriteAll(by_count), (std::vector<std::string>{"c", "pong"}));

  SendQueue by_bytes(256, 100, 10);
  by_bytes.Push(std::string(8, 'x'), true);
  by_bytes.Push(std::string(8, 'y'), true);
  by_bytes.Push(std::string(8, 'z'), true);
  EXPECT_EQ(WriteAll(by_bytes).size(), 2u);  // the window closes once 10 bytes are out
  EXPECT_EQ(by_bytes.unsent(), 1u);
}

TEST(SendQueueTest, FullCountsOnlyWhatWaitsToBeWritten) {
  SendQueue q(2, 100, 1 << 20);
  q.Push("a", true);
  EXPECT_FALSE(q.Full());
  q.Push("b", true);
  EXPECT_TRUE(q.Full());
  WriteAll(q);
  EXPECT_FALSE(q.Full());
  q.Clear();
  EXPECT_EQ(q.unacked(), 0u);
  EXPECT_EQ(q.Next(), nullptr);
}

}  // namespace
}  // namespace fl::relay
