#include "history/history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_time.h"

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

// What the reader threads of a concurrency test did: how often each one read
// and how often it found records. Halfway through its adds, one writer
// waits until every reader has found records, so that reads overlap the
// writes that follow however the threads are scheduled.
class ReadersSawRecords {
 public:
  explicit ReadersSawRecords(int readers)
      : reads_(static_cast<size_t>(readers)), reads_with_records_(static_cast<size_t>(readers)) {}

  // Called by reader `r` after each read that found `records` records.
  void Read(int r, size_t records) {
    const auto i = static_cast<size_t>(r);
    ++reads_[i];
    if (records > 0 && reads_with_records_[i]++ == 0) ++readers_with_records_;
  }
  // Called by a writer; returns once every reader has found records, or
  // after a minute without (then ExpectEveryReaderSawRecords fails).
  void WaitForEveryReader() const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (readers_with_records_.load() < static_cast<int>(reads_.size()) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
  }
  // Once the readers are joined.
  void ExpectEveryReaderSawRecords() const {
    for (size_t i = 0; i < reads_.size(); ++i) {
      EXPECT_GT(reads_[i], 0) << "reader " << i;
      EXPECT_GT(reads_with_records_[i], 0) << "reader " << i;
    }
  }

 private:
  std::vector<int> reads_;
  std::vector<int> reads_with_records_;
  std::atomic<int> readers_with_records_{0};
};

// Many writers and readers at once: no torn records, the count never exceeds
// the capacity, and every listing is in strictly descending order per writer.
TEST(HistoryTest, ConcurrentAddAndList) {
  constexpr int kReaders = 2;
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 2000;
  History h(100);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  ReadersSawRecords saw(kReaders);

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        const int c = h.Count();
        if (c < 0 || c > 100) ++bad;
        const auto list = h.List(0);
        if (list.size() > 100) ++bad;
        saw.Read(r, list.size());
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
        if (w == 0 && i == kPerWriter / 2) saw.WaitForEveryReader();
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();

  saw.ExpectEveryReaderSawRecords();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(h.Count(), 100);
  EXPECT_EQ(h.List(0).size(), 100u);
}

// A record whose request and response carry bodies of the given sizes,
// filled with a pattern of the ID so a torn or swapped body shows.
RequestRecord WithBodies(const std::string& id, size_t request_bytes, size_t response_bytes) {
  RequestRecord r = Rec(id);
  auto req = std::make_shared<wire::RelayRequest>();
  req->request_id = id;
  req->endpoint_url = "http://127.0.0.1:3000/hook";
  req->method = "POST";
  req->path = "/hook";
  req->query = {{"q", "1"}};
  req->headers = {{"Content-Type", "application/json"}};
  req->body = std::string(request_bytes, id.back());
  req->timeout_ms = 1500;
  req->created_at = "2024-05-01T10:00:00Z";
  r.request = req;
  if (response_bytes > 0) {
    auto resp = std::make_shared<wire::RelayResponse>();
    resp->request_id = id;
    resp->session_id = "sess_1";
    resp->status = 200;
    resp->headers = {{"X-Out", "y"}};
    resp->body = std::string(response_bytes, id.back());
    resp->duration_ms = 12;
    r.response = resp;
  }
  return r;
}

std::vector<std::string> Dropped(const History& h) {
  std::vector<std::string> ids;
  for (const auto& r : h.List(0)) {
    if (r.bodies_dropped) ids.insert(ids.begin(), r.request_id);
  }
  return ids;
}

// Past the budget the oldest bodies go first; a record without bodies is
// passed over; a record over the budget on its own loses its bodies too.
TEST(HistoryBodyBudgetTest, OldestBodiesAreDroppedFirst) {
  struct Step {
    std::string id;
    size_t request_bytes, response_bytes;
    size_t held;                       // BodyBytes() after the step
    std::vector<std::string> dropped;  // oldest first
  };
  using V = std::vector<std::string>;
  const std::vector<Step> steps = {
      {"a", 40, 0, 40, {}},
      {"b", 30, 20, 90, {}},
      {"c", 0, 0, 90, {}},
      {"d", 10, 0, 100, {}},  // exactly the budget
      {"e", 5, 0, 65, V{"a"}},
      {"f", 150, 0, 0, V{"a", "b", "d", "e", "f"}},
      {"g", 10, 10, 20, V{"a", "b", "d", "e", "f"}},
  };
  History h(10, 100);
  for (const auto& s : steps) {
    h.Add(WithBodies(s.id, s.request_bytes, s.response_bytes));
    EXPECT_EQ(h.BodyBytes(), s.held) << s.id;
    EXPECT_EQ(Dropped(h), s.dropped) << s.id;
  }
  EXPECT_EQ(h.Count(), 7);
}

TEST(HistoryBodyBudgetTest, ADroppedRecordKeepsEverythingButTheBodies) {
  History h(10, 10);
  const RequestRecord original = WithBodies("x", 20, 20);
  h.Add(original);
  auto got = h.Get("x");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->bodies_dropped);
  EXPECT_EQ(got->request_id, "x");
  EXPECT_EQ(got->status, 200);
  ASSERT_NE(got->request, nullptr);
  EXPECT_NE(got->request.get(), original.request.get());
  const wire::RelayRequest& q = *got->request;
  EXPECT_EQ(q.request_id, "x");
  EXPECT_EQ(q.endpoint_url, "http://127.0.0.1:3000/hook");
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/hook");
  EXPECT_EQ(q.query, original.request->query);
  EXPECT_EQ(q.headers, original.request->headers);
  EXPECT_EQ(q.body, "");
  EXPECT_EQ(q.timeout_ms, 1500);
  EXPECT_EQ(q.created_at, "2024-05-01T10:00:00Z");
  ASSERT_NE(got->response, nullptr);
  const wire::RelayResponse& p = *got->response;
  EXPECT_EQ(p.type, wire::kTypeRelayResponse);
  EXPECT_EQ(p.request_id, "x");
  EXPECT_EQ(p.session_id, "sess_1");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.headers, original.response->headers);
  EXPECT_EQ(p.body, "");
  EXPECT_EQ(p.duration_ms, 12);

  // A failed forward has no response; it stays absent.
  h.Add(WithBodies("y", 20, 0));
  EXPECT_EQ(h.Get("y")->response, nullptr);
  EXPECT_TRUE(h.Get("y")->bodies_dropped);
}

TEST(HistoryBodyBudgetTest, OverwrittenRecordsGiveTheirBytesBack) {
  History h(2, 100);
  for (const char* id : {"a", "b", "c", "d"}) h.Add(WithBodies(id, 30, 0));
  EXPECT_EQ(h.BodyBytes(), 60u);
  EXPECT_TRUE(Dropped(h).empty());
}

// A reader that holds records keeps their bodies, whatever the history
// drops afterwards.
TEST(HistoryBodyBudgetTest, RecordsAReaderHoldsKeepTheirBodies) {
  History h(100, 1500);  // room for the first five
  for (int i = 0; i < 5; ++i) h.Add(WithBodies("r" + std::to_string(i), 200, 100));
  const std::vector<RequestRecord> held = h.List(0);
  for (int i = 5; i < 20; ++i) h.Add(WithBodies("r" + std::to_string(i), 200, 100));
  ASSERT_TRUE(h.Get("r0")->bodies_dropped);
  for (const auto& r : held) {
    EXPECT_FALSE(r.bodies_dropped);
    EXPECT_EQ(r.request->body, std::string(200, r.request_id.back()));
    EXPECT_EQ(r.response->body, std::string(100, r.request_id.back()));
  }
}

// 1,200 deliveries with real megabyte bodies, added from several threads
// as the message handlers do: the 1,000 records stay, the bodies held stay
// within 64 MiB, every body the history let go is freed (nothing else
// holds it), and the freed memory was handed back to the system, as often
// as the bytes let go call for and no more. What the process as a whole
// then occupies depends on the allocator and the machine: bench/history.
TEST(HistoryBodyBudgetTest, RealLargeBodiesStayWithinTheBudget) {
  constexpr int kDeliveries = 1200;
  constexpr int kThreads = 4;
  constexpr size_t kRequest = size_t{1} << 20, kResponse = size_t{256} << 10;
  History h(1000);
  // What each delivery's request and response were, to see whether they
  // still exist.
  struct Added {
    std::weak_ptr<const wire::RelayRequest> request;
    std::weak_ptr<const wire::RelayResponse> response;
  };
  std::vector<Added> added(kDeliveries);
  std::map<std::string, int> index;
  for (int i = 0; i < kDeliveries; ++i) index["d" + std::to_string(i) + (i % 2 ? "x" : "y")] = i;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kDeliveries; i += kThreads) {
        RequestRecord r =
            WithBodies("d" + std::to_string(i) + (i % 2 ? "x" : "y"), kRequest, kResponse);
        added[static_cast<size_t>(i)] = {r.request, r.response};
        h.Add(std::move(r));
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(h.Count(), 1000);
  EXPECT_LE(h.BodyBytes(), History::kBodyBudget);
  EXPECT_GT(h.BodyBytes(), History::kBodyBudget - (kRequest + kResponse));
  // Every byte added is either held or let go.
  const uint64_t total = uint64_t{kDeliveries} * (kRequest + kResponse);
  EXPECT_EQ(h.BodyBytes() + h.BodyBytesReleased(), total);

  const auto all = h.List(0);
  size_t with_bodies = 0, held_bytes = 0;
  bool seen_dropped = false;
  std::vector<bool> listed(kDeliveries, false);
  for (const auto& r : all) {  // newest first: bodies kept only before the first dropped one
    const Added& a = added[static_cast<size_t>(index.at(r.request_id))];
    listed[static_cast<size_t>(index.at(r.request_id))] = true;
    held_bytes += r.request->body.size() + r.response->body.size();
    if (r.bodies_dropped) {
      seen_dropped = true;
      EXPECT_TRUE(r.request->body.empty() && r.response->body.empty());
      EXPECT_TRUE(a.request.expired() && a.response.expired()) << r.request_id << " not freed";
    } else {
      EXPECT_FALSE(seen_dropped) << r.request_id;
      EXPECT_EQ(r.request->body.size(), kRequest);
      EXPECT_EQ(r.request, a.request.lock()) << "kept, not copied";
      ++with_bodies;
    }
  }
  EXPECT_EQ(with_bodies, History::kBodyBudget / (kRequest + kResponse));
  EXPECT_EQ(held_bytes, h.BodyBytes());
  // The records overwritten by later ones are gone with their bodies.
  for (int i = 0; i < kDeliveries; ++i) {
    const Added& a = added[static_cast<size_t>(i)];
    if (!listed[static_cast<size_t>(i)]) {
      EXPECT_TRUE(a.request.expired() && a.response.expired()) << i;
    }
  }

  // Over 1.4 GB let go: handed back at least once, and at most once per
  // kTrimAfter bytes, however the threads and the clock went.
  EXPECT_GE(h.Trims(), 1u);
  EXPECT_LE(h.Trims(), h.BodyBytesReleased() / History::kTrimAfter);
}

// Freed memory is handed back only once enough has been let go: a history
// that drops and overwrites bodies adding up to less never trims, one that
// lets go of more does.
TEST(HistoryBodyBudgetTest, MemoryIsHandedBackOnlyAfterEnoughWasLetGo) {
  constexpr size_t kBody = size_t{1} << 20;
  const size_t below = History::kTrimAfter / kBody - 1;  // bodies of a megabyte
  History h(8, 4 * kBody);
  for (size_t i = 0; i < below + 4; ++i) h.Add(WithBodies("b" + std::to_string(i), kBody, 0));
  EXPECT_EQ(h.BodyBytesReleased(), below * kBody);
  EXPECT_EQ(h.Trims(), 0u);
  h.Add(WithBodies("last", kBody, 0));
  EXPECT_EQ(h.BodyBytesReleased(), History::kTrimAfter);
  EXPECT_EQ(h.Trims(), 1u);

  // Records without bodies let go of nothing.
  History none(2);
  for (int i = 0; i < 100; ++i) none.Add(Rec("r" + std::to_string(i)));
  EXPECT_EQ(none.BodyBytesReleased(), 0u);
  EXPECT_EQ(none.Trims(), 0u);
}

// Past the byte threshold, memory is handed back at most once a second of
// the history's clock: what is let go meanwhile waits for the next Add
// after the second is up, and the bytes count anew from each trim.
TEST(HistoryBodyBudgetTest, MemoryIsHandedBackAtMostOnceASecond) {
  using namespace std::chrono_literals;
  constexpr size_t kBody = size_t{1} << 20;
  constexpr int kThreshold = static_cast<int>(History::kTrimAfter / kBody);
  struct Step {
    std::chrono::milliseconds advance;
    int megabytes;  // let go by as many Adds of a body of a megabyte
    uint64_t trims;
  };
  const std::vector<Step> steps = {
      {0ms, kThreshold, 1},          // the first time, at once
      {0ms, kThreshold, 1},          // enough again, but within the second
      {999ms, 1, 1},                 //
      {1ms, 1, 2},                   // the second is up
      {10000ms, kThreshold - 1, 2},  // counted from the last trim
      {0ms, 1, 3},                   //
  };
  test::FakeTime time;
  History h(8, 4 * kBody, time);
  int added = 0;
  for (; added < 4; ++added) h.Add(WithBodies("b" + std::to_string(added), kBody, 0));
  ASSERT_EQ(h.BodyBytesReleased(), 0u);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.advance.count());
    time.Advance(step.advance);
    for (int i = 0; i < step.megabytes; ++i, ++added) {
      h.Add(WithBodies("b" + std::to_string(added), kBody, 0));
    }
    EXPECT_EQ(h.Trims(), step.trims);
  }
}

// Writers with bodies and readers that look into them, at once: every
// body a reader sees is whole or, for a dropped record, empty.
TEST(HistoryBodyBudgetTest, ConcurrentAddsAndReadsSeeWholeOrDroppedBodies) {
  constexpr int kReaders = 2;
  constexpr int kPerWriter = 1000;
  History h(50, 20000);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  ReadersSawRecords saw(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        const auto list = h.List(0);
        for (const auto& rec : list) {
          const char c = rec.request_id.back();
          const std::string& body = rec.request->body;
          if (rec.bodies_dropped ? !body.empty() : body != std::string(1000, c)) ++bad;
        }
        saw.Read(r, list.size());
        if (h.BodyBytes() > 20000) ++bad;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        h.Add(WithBodies("w" + std::to_string(w) + "-" + std::to_string(i % 10), 1000, 500));
        if (w == 0 && i == kPerWriter / 2) saw.WaitForEveryReader();
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  saw.ExpectEveryReaderSawRecords();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(h.Count(), 50);
}

}  // namespace
}  // namespace fl::history
