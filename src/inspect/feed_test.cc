/*
 * Tests FormatEvent framing, the shape of both notice frames, and FeedQueue's byte limit: draining
 * in order, a lone oversized frame, and the switch to the reload notice.
 */
#include "inspect/feed.h"

#include <gtest/gtest.h>

#include <regex>

namespace fl::inspect {
namespace {

Frame F(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

TEST(FeedTest, FormatEvent) {
  EXPECT_EQ(FormatEvent(R"({"type":"warning"})"), "data: {\"type\":\"warning\"}\n\n");
  // The CR LF pair yields one new data line, not two.
  EXPECT_EQ(FormatEvent("{\n\"a\":1\r\n}"), "data: {\ndata: \"a\":1\ndata: }\n\n");
  EXPECT_EQ(FormatEvent(""), "data: \n\n");
}

TEST(FeedTest, NoticeFrames) {
  // Only the time differs from call to call, so it is matched by its shape.
  const std::regex reset(
      R"(data: \{"type":"inspector\.reset","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\}\n\n)");
  EXPECT_TRUE(std::regex_match(ResetFrame(), reset)) << ResetFrame();
  const std::regex reload(
      R"(data: \{"type":"inspector\.reload","time":"[^"]+","message":"This page fell behind the session's events\. Reload it to see them again\."\}\n\n)");
  EXPECT_TRUE(std::regex_match(ReloadFrame(), reload)) << ReloadFrame();
}

TEST(FeedTest, QueueTakesEverythingWaitingInOrder) {
  FeedQueue q(10);
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.Push(F("abc")));
  EXPECT_TRUE(q.Push(F("defg")));
  EXPECT_EQ(q.bytes(), 7u);
  const auto taken = q.Take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(*taken[0], "abc");
  EXPECT_EQ(*taken[1], "defg");
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_FALSE(q.ended());
}

TEST(FeedTest, OneFrameLargerThanTheLimitPassesWhenNothingWaits) {
  FeedQueue q(4);
  EXPECT_TRUE(q.Push(F("0123456789")));
  EXPECT_EQ(q.Take().size(), 1u);
  // Take emptied the queue, so the oversized frame is again alone and is accepted.
  EXPECT_TRUE(q.Push(F("0123456789")));
}

TEST(FeedTest, PassingTheLimitLeavesOnlyTheReloadNotice) {
  FeedQueue q(10);
  EXPECT_TRUE(q.Push(F("12345")));
  EXPECT_TRUE(q.Push(F("67890")));  // exactly the limit
  // 5 + 5 + 1 passes the limit of 10, so both waiting frames are dropped for the notice.
  EXPECT_FALSE(q.Push(F("x")));
  EXPECT_TRUE(q.ended());
  EXPECT_FALSE(q.Push(F("y")));  // nothing more once ended
  const auto taken = q.Take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_NE(taken[0]->find("\"type\":\"inspector.reload\""), std::string::npos);
  EXPECT_TRUE(q.ended());
  // Take does not reopen an ended queue.
  EXPECT_FALSE(q.Push(F("z")));
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace fl::inspect
