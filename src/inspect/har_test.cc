/*
 * Tests har::Encode on hand-built entries and on entries drawn from a full History. It covers the
 * exact log for a response and a failure given out of order, how each kind of body is written, and
 * the log with no entries. It also covers a thousand megabyte bodies of which the history keeps
 * only some.
 */
#include "inspect/har.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "history/history.h"
#include "json/encode.h"

namespace fl::inspect::har {
namespace {

using namespace std::chrono_literals;

// "set-cookie" is listed so that the response's cookie is masked as well as the request's.
const std::vector<std::string> kSensitive = {"authorization", "cookie", "set-cookie"};

// 2026-12-16T10:00:00Z and a number of milliseconds.
std::chrono::system_clock::time_point At(int ms) {
  return std::chrono::system_clock::time_point(1797415200000ms + std::chrono::milliseconds(ms));
}

// Entries are sorted by received time: refused, at 7 ms, comes before order, at 412 ms, although
// it is passed second.
TEST(Har, ALogOfAResponseAndAFailureInTheOrderReceived) {
  const HeaderMap request_headers = {
      {"Authorization", "Bearer s3cr3t"}, {"Content-Type", "application/json"}, {"X-Trace", "t-1"}};
  const HeaderMap query = {{"page", "2"}};
  const HeaderMap response_headers = {{"Content-Type", "text/plain"},
                                      {"Location", "/orders/1"},
                                      {"Set-Cookie", "sid=secret-cookie"}};
  // A lower-case name still matches the sensitive list.
  const HeaderMap refused_headers = {{"cookie", "a=b"}};

  Entry order;
  order.received = At(412);
  order.duration_ms = 14;
  order.method = "POST";
  order.url = "http://127.0.0.1:3000/orders?page=2";
  order.request_headers = &request_headers;
  order.query = &query;
  order.request_body = R"({"id":1})";
  order.status = 201;
  order.response_headers = &response_headers;
  order.response_body = "made\n";

  Entry refused;
  refused.received = At(7);
  refused.duration_ms = 2;
  refused.method = "GET";
  refused.url = "http://127.0.0.1:1/hooks";
  refused.request_headers = &refused_headers;
  // Setting error makes the response an empty one with status 0 and the error as its comment;
  // status, response headers and body stay unset.
  refused.error = "CONNECTION_REFUSED";

  // Given newest first, as the history lists them.
  const std::string log = Encode({order, refused}, "1.4.0", kSensitive);
  // "time" and the "wait" timing both equal duration_ms. bodySize 8 is the length of {"id":1},
  // statusText comes from status 201, and redirectURL is the Location value. The failed entry's
  // null query gives an empty queryString, and its empty body means no postData and bodySize 0.
  EXPECT_EQ(
      log, R"({"log":{"version":"1.2","creator":{"name":"fernloop-cli","version":"1.4.0"},)"
           R"("entries":[)"
           R"({"startedDateTime":"2026-12-16T10:00:00.007Z","time":2,)"
           R"("request":{"method":"GET","url":"http://127.0.0.1:1/hooks","httpVersion":"HTTP/1.1",)"
           R"("cookies":[],"headers":[{"name":"cookie","value":"[REDACTED]"}],"queryString":[],)"
           R"("headersSize":-1,"bodySize":0},)"
           R"("response":{"status":0,"statusText":"","httpVersion":"","cookies":[],"headers":[],)"
           R"("content":{"size":0,"mimeType":"x-unknown"},"redirectURL":"","headersSize":-1,)"
           R"("bodySize":-1,"comment":"CONNECTION_REFUSED"},)"
           R"("cache":{},"timings":{"send":0,"wait":2,"receive":0}},)"
           R"({"startedDateTime":"2026-12-16T10:00:00.412Z","time":14,)"
           R"("request":{"method":"POST","url":"http://127.0.0.1:3000/orders?page=2",)"
           R"("httpVersion":"HTTP/1.1","cookies":[],"headers":[)"
           R"({"name":"Authorization","value":"[REDACTED]"},)"
           R"({"name":"Content-Type","value":"application/json"},)"
           R"({"name":"X-Trace","value":"t-1"}],)"
           R"("queryString":[{"name":"page","value":"2"}],)"
           R"("postData":{"mimeType":"application/json","text":"{\"id\":1}"},)"
           R"("headersSize":-1,"bodySize":8},)"
           R"("response":{"status":201,"statusText":"Created","httpVersion":"HTTP/1.1",)"
           R"("cookies":[],"headers":[{"name":"Content-Type","value":"text/plain"},)"
           R"({"name":"Location","value":"/orders/1"},)"
           R"({"name":"Set-Cookie","value":"[REDACTED]"}],)"
           R"("content":{"size":5,"mimeType":"text/plain","text":"made\n"},)"
           R"("redirectURL":"/orders/1","headersSize":-1,"bodySize":5},)"
           R"("cache":{},"timings":{"send":0,"wait":14,"receive":0}}]}})"
           "\n");
  // Neither masked value may appear anywhere in the log.
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(log.find("secret-cookie"), std::string::npos);
}

// The body parts of one entry: request and response bodies that are not
// UTF-8, that were cut short, or that the history no longer keeps.
TEST(Har, BodiesAsTextBase64OrNotKept) {
  const HeaderMap none;
  struct Case {
    const char* name;
    std::string request_body;
    std::string response_body;
    bool truncated;
    bool dropped;
    std::string request_part;  // from "headersSize" back to "queryString":[]
    std::string content;       // the response's content object
  };
  // Neither side has a Content-Type, so mimeType is "x-unknown" throughout. Invalid UTF-8 goes to
  // base64, 3 bytes to 4 characters and 6 to 8. Valid text with control characters stays text with
  // JSON escapes while bodySize counts raw bytes. A truncated body keeps its text plus a comment,
  // and dropped bodies give -1 sizes and the comment on both sides.
  const Case cases[] = {
      {"bytes", std::string("\xff\x00\x01", 3), std::string("\x89PNG\r\n", 6), false, false,
       R"(,"postData":{"mimeType":"x-unknown","text":"/wAB","encoding":"base64"},)"
       R"("headersSize":-1,"bodySize":3})",
       R"("content":{"size":6,"mimeType":"x-unknown","text":"iVBORw0K","encoding":"base64"})"},
      {"control characters in text", "a\tb\x01", "\x7f", false, false,
       R"(,"postData":{"mimeType":"x-unknown","text":"a\tb\u0001"},"headersSize":-1,"bodySize":4})",
       R"("content":{"size":1,"mimeType":"x-unknown","text":"\u007f"})"},
      {"cut short", "", "partial", true, false, R"(,"headersSize":-1,"bodySize":0})",
       R"("content":{"size":7,"mimeType":"x-unknown","text":"partial",)"
       R"("comment":"The body was cut short."})"},
      {"no longer kept", "", "", false, true,
       R"(,"headersSize":-1,"bodySize":-1,"comment":"The body is no longer kept."})",
       R"("content":{"size":-1,"mimeType":"x-unknown","comment":"The body is no longer kept."})"},
  };
  for (const Case& c : cases) {
    Entry e;
    e.received = At(0);
    e.method = "POST";
    e.url = "http://127.0.0.1:3000/";
    e.request_headers = &none;
    e.request_body = c.request_body;
    e.status = 200;
    e.response_headers = &none;
    e.response_body = c.response_body;
    e.response_truncated = c.truncated;
    e.bodies_dropped = c.dropped;
    const std::string log = Encode({e}, "1.4.0", kSensitive);
    // Prefixing "queryString":[] pins the request's part, since "headersSize" text also appears in
    // the response.
    EXPECT_NE(log.find(R"("queryString":[])" + c.request_part), std::string::npos) << c.name << "\n"
                                                                                   << log;
    EXPECT_NE(log.find(c.content), std::string::npos) << c.name << "\n" << log;
  }
}

TEST(Har, AnEmptyHistoryIsALogWithoutEntries) {
  EXPECT_EQ(Encode({}, "1.4.0", kSensitive),
            R"({"log":{"version":"1.2","creator":{"name":"fernloop-cli","version":"1.4.0"},)"
            R"("entries":[]}})"
            "\n");
}

// The history at its fullest: a thousand deliveries with bodies of a
// megabyte. The log is one valid document with every delivery, the bodies
// that the history still keeps in full, and a note for each it let go.
TEST(Har, AThousandDeliveriesWithMegabyteBodies) {
  // The asserts below require that the history keeps some of these bodies and no longer keeps
  // others, so both branches of Encode run.
  constexpr int kDeliveries = 1000;
  constexpr size_t kBody = size_t{1} << 20;
  history::History history(kDeliveries);
  const HeaderMap none;
  for (int i = 0; i < kDeliveries; ++i) {
    auto request = std::make_shared<wire::RelayRequest>();
    request->request_id = "r_" + std::to_string(i);
    request->method = "POST";
    request->body = std::string(kBody, static_cast<char>('a' + i % 26));
    auto response = std::make_shared<wire::RelayResponse>();
    response->status = 200;
    response->body = "ok";
    history::RequestRecord r;
    r.request_id = request->request_id;
    r.status = 200;
    r.duration_ms = 1;
    r.created_at = At(i + 1);
    r.request = std::move(request);
    r.response = std::move(response);
    history.Add(std::move(r));
  }
  const auto records = history.List(0);
  std::vector<Entry> entries;
  int kept = 0;
  for (const history::RequestRecord& r : records) {
    Entry e;
    // Start is creation minus duration: At(i + 1) minus 1 ms gives At(i).
    e.received = r.created_at - std::chrono::milliseconds(r.duration_ms);
    e.duration_ms = r.duration_ms;
    e.method = r.request->method;
    e.url = "http://127.0.0.1:3000/";
    e.request_headers = &none;
    e.request_body = r.request->body;
    e.status = r.status;
    // Entry holds pointers and views into records, which stays alive until Encode returns.
    e.response_headers = &r.response->headers;
    e.response_body = r.response->body;
    e.bodies_dropped = r.bodies_dropped;
    kept += r.bodies_dropped ? 0 : 1;
    entries.push_back(e);
  }
  ASSERT_EQ(records.size(), size_t{kDeliveries});
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, kDeliveries);

  const std::string log = Encode(std::move(entries), "1.4.0", kSensitive);
  // The trailing newline is removed before the log is parsed as one JSON document.
  EXPECT_TRUE(json::CompactHTMLEscaped(log.substr(0, log.size() - 1)).ok());
  auto count = [&](std::string_view text) {
    int n = 0;
    // Counts occurrences, searching again one character past each match.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(R"("startedDateTime")"), kDeliveries);
  // A kept entry ends its request with "bodySize":1048576}. The response body "ok" gives 2 and a
  // dropped one gives -1, so this counts only kept entries.
  EXPECT_EQ(count(R"("bodySize":1048576})"), kept);
  // A dropped entry carries the comment twice, once in the request and once in the response
  // content.
  EXPECT_EQ(count(R"("comment":"The body is no longer kept.")"), 2 * (kDeliveries - kept));
  // The newest delivery is the last entry, with its whole body.
  const std::string newest(kBody, static_cast<char>('a' + (kDeliveries - 1) % 26));
  const std::string_view post = R"("postData":{"mimeType":"x-unknown","text":")";
  // Comparing kBody + 1 characters with the body and a closing quote checks that the text is whole
  // and ends there; rfind picks the last postData, the newest entry's.
  EXPECT_EQ(log.compare(log.rfind(post) + post.size(), kBody + 1, newest + '"'), 0);
}

}  // namespace
}  // namespace fl::inspect::har
