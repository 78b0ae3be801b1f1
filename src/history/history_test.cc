#include "history/history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace fl::history {
namespace {

RequestRecord Rec(const std::string& id, int64_t status = 200) {
  RequestRecord r;
  r.request_id = id;
  r.method = "POST";
  r.path = "/hook";
  r.status = status;
  return r;
}

std::vector<std::string> Ids(const std::vector<RequestRecord>& recs) {
  std::vector<std::string> ids;
  for (const auto& r : recs) ids.push_back(r.request_id);
  return ids;
}

TEST(HistoryTest, EmptyHistoryHasNothing) {
  History h(1000);
  EXPECT_EQ(h.Count(), 0);
  for (int n : {-5, 0, 1, 10}) EXPECT_TRUE(h.List(n).empty()) << n;
  EXPECT_FALSE(h.Get("").has_value());
  EXPECT_FALSE(h.Get("req_1").has_value());
}

TEST(HistoryTest, ListIsNewestFirstAndClampsN) {
  History h(10);
  h.Add(Rec("a"));
  h.Add(Rec("b"));
  using V = std::vector<std::string>;
  EXPECT_EQ(Ids(h.List(0)), (V{"b", "a"}));
  EXPECT_EQ(Ids(h.List(-5)), (V{"b", "a"}));
  EXPECT_EQ(Ids(h.List(3)), (V{"b", "a"}));
  EXPECT_EQ(Ids(h.List(1)), (V{"b"}));
}

TEST(HistoryTest, WrapsAfterCapacityPlusOneAdditions) {
  History h(1000);
  for (int i = 1; i <= 1001; ++i) h.Add(Rec("req_" + std::to_string(i)));
  EXPECT_EQ(h.Count(), 1000);
  const auto all = h.List(0);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().request_id, "req_1001");
  EXPECT_EQ(all.back().request_id, "req_2");
  for (size_t k = 0; k < all.size(); ++k) {
    ASSERT_EQ(all[k].request_id, "req_" + std::to_string(1001 - k));
  }
  EXPECT_FALSE(h.Get("req_1").has_value());
  ASSERT_TRUE(h.Get("req_2").has_value());
  EXPECT_TRUE(h.Get("req_1001").has_value());

  // A later record reusing the lost ID is found.
  h.Add(Rec("req_1", 201));
  auto got = h.Get("req_1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 201);
  EXPECT_FALSE(h.Get("req_2").has_value());
}

TEST(HistoryTest, DuplicateIdsGiveTheNewest) {
  History h(5);
  h.Add(Rec("dup", 200));
  h.Add(Rec("other", 500));
  h.Add(Rec("dup", 404));
  auto got = h.Get("dup");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 404);
  // Exact byte comparison: no case folding, no prefixes.
  EXPECT_FALSE(h.Get("DUP").has_value());
  EXPECT_FALSE(h.Get("du").has_value());
}

TEST(HistoryTest, CapacityOneKeepsOnlyTheLast) {
  History h(1);
  for (const char* id : {"x", "y", "z"}) {
    h.Add(Rec(id));
    EXPECT_EQ(h.Count(), 1);
    EXPECT_EQ(Ids(h.List(0)), std::vector<std::string>{id});
  }
  EXPECT_FALSE(h.Get("x").has_value());
  EXPECT_TRUE(h.Get("z").has_value());
}

TEST(HistoryTest, CapacityBelowOneActsAsOne) {
  for (int cap : {0, -3}) {
    History h(cap);
    h.Add(Rec("a"));
    h.Add(Rec("b"));
    EXPECT_EQ(h.Count(), 1) << cap;
    EXPECT_EQ(Ids(h.List(0)), std::vector<std::string>{"b"}) << cap;
  }
}

TEST(HistoryTest, CopiesAreIndependentButShareRequestAndResponse) {
  auto h = NewHistory(3);
  RequestRecord r = Rec("a");
  r.request = std::make_shared<wire::RelayRequest>(wire::RelayRequest{.request_id = "a"});
  r.response = std::make_shared<wire::RelayResponse>();
  const auto* req_ptr = r.request.get();
  h->Add(r);

  auto copy = h->Get("a");
  ASSERT_TRUE(copy.has_value());
  copy->status = 999;
  copy->request_id = "changed";
  auto listed = h->List(1);
  listed[0].path = "/changed";

  auto again = h->Get("a");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->path, "/hook");
  EXPECT_EQ(again->request.get(), req_ptr);
  EXPECT_EQ(again->response.get(), r.response.get());
}

TEST(HistoryTest, FailedForwardKeepsNullResponse) {
  History h(2);
  RequestRecord r = Rec("f", 0);
  r.error = "CONNECTION_REFUSED";
  h.Add(r);
  auto got = h.Get("f");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->response, nullptr);
  EXPECT_EQ(got->error, "CONNECTION_REFUSED");
}

// Many writers and readers at once: no torn records, the count never exceeds
// the capacity, and every listing is in strictly descending order per writer.
TEST(HistoryTest, ConcurrentAddAndList) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 2000;
  History h(100);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const int c = h.Count();
        if (c < 0 || c > 100) ++bad;
        const auto list = h.List(0);
        if (list.size() > 100) ++bad;
        std::vector<int64_t> last(kWriters, INT64_MAX);
        for (const auto& rec : list) {
          const int w = static_cast<int>(rec.status / 100000);
          const int64_t seq = rec.status % 100000;
          if (rec.request_id != "w" + std::to_string(w) + "-" + std::to_string(seq)) ++bad;
          if (seq >= last[static_cast<size_t>(w)]) ++bad;
          last[static_cast<size_t>(w)] = seq;
        }
        (void)h.Get("w0-5");
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        h.Add(Rec("w" + std::to_string(w) + "-" + std::to_string(i), int64_t{w} * 100000 + i));
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(h.Count(), 100);
  EXPECT_EQ(h.List(0).size(), 100u);
}

}  // namespace
}  // namespace fl::history
