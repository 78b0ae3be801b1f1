#include "inspect/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <stop_token>
#include <thread>

#include "inspect/key.h"
#include "inspect/response.h"
#include "platform/std_descriptors.h"

namespace fl::inspect {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The session's event loop on a thread of its own; the test runs code on
// it and waits for the result, as every member of Server must run there.
class Loop {
 public:
  // The work guard keeps run() from returning while no handler is queued, so the thread lives
  // until the destructor.
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  // Releasing the work and stopping the loop lets run() return so that join() ends; handlers still
  // queued then are not run.
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <typename F>
  auto Run(F f) {
    // The task lives on this frame and the posted handler refers to it. get() blocks until the
    // task has run, so the frame outlasts it, and an exception it throws reaches the caller.
    // Called from the loop thread itself, this would wait forever.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A blocking client socket with a receive time limit, so a broken server
// fails a test instead of hanging it.
class Client {
 public:
  // The receive buffer is set before connect, so the small window applies from the first byte.
  explicit Client(uint16_t port, int receive_buffer = 0) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is recorded, not fatal: one test expects it once the listener has closed.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // The write's result is ignored; a failed send shows up as a missing or wrong answer.
  void Send(std::string_view bytes) { (void)platform::WriteBytes(fd_, bytes); }
  // Reads until `text` has arrived, the peer closes or the time limit
  // passes; returns everything received so far.
  const std::string& ReadUntil(std::string_view text) {
    // Each pass searches everything received so far, so a marker split across two reads is still
    // found.
    while (received_.find(text) == std::string::npos && ReadSome()) {
    }
    return received_;
  }
  // Ends when the peer closes or a read waits out the 10 s limit.
  const std::string& ReadToEnd() {
    while (ReadSome()) {
    }
    return received_;
  }
  // Whether the peer closed (or reset) the connection, read until then.
  bool closed() const { return closed_; }
  // Reads for at most `limit`, until the peer closes; returns closed().
  bool WaitForClose(std::chrono::milliseconds limit) {
    // poll waits for the time left. A timeout or error ends the wait with closed_ unchanged, while
    // data read on the way is kept and the wait goes on.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if (!ReadSome()) break;
    }
    return closed_;
  }

 private:
  bool ReadSome() {
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // A recv that waited out the 10 s limit also lands here, with closed_ left false.
    if (n <= 0) {
      // Closed, or reset when the server closed with our bytes unread.
      closed_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  // Names are looked up lower-cased, as Parse stores them; a missing header reads as empty.
  std::string header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

Reply Parse(const std::string& raw) {
  Reply r;
  const size_t end = raw.find("\r\n\r\n");
  // Too short for a status line, or no blank line yet: status stays 0, which tests read as closed
  // without an answer.
  if (raw.size() < 12 || end == std::string::npos) return r;
  // The status digits sit at bytes 9 to 11 of "HTTP/1.1 200 ...".
  r.status = std::stoi(raw.substr(9, 3));
  // Headers start after the status line's CRLF and run up to the blank line found above.
  size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    const size_t eol = raw.find("\r\n", line);
    const std::string h = raw.substr(line, eol - line);
    std::string name = h.substr(0, h.find(':'));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The value starts two bytes after the colon, past ": "; a repeated header keeps its last
    // value.
    r.headers[name] = h.substr(h.find(':') + 2);
    line = eol + 2;
  }
  // The body is the raw rest: feed frames and chunk framing are not decoded, and any second answer
  // lands here too.
  r.body = raw.substr(end + 4);
  return r;
}

// One request on a fresh connection that closes after the answer.
Reply Exchange(uint16_t port, const std::string& head, const std::string& body = {}) {
  // Connection: close makes the server end the connection after its answer, so ReadToEnd stops
  // there. Content-Length is sent even for an empty body, as 0.
  Client c(port);
  c.Send(head + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body);
  return Parse(c.ReadToEnd());
}

// The Host this inspector accepts: the literal address and the bound port.
std::string Host(uint16_t port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

// A running inspector on 127.0.0.1 with a fixed history and a replay hook
// whose answers the test chooses.
class ServerTest : public ::testing::Test {
 protected:
  void StartServer(Limits limits = {}) {
    key_ = *NewKey();
    Hooks hooks;
    // Reads history_ on the loop each time a feed opens, so a test sets history_ before
    // StartServer.
    hooks.snapshot = [this] { return history_; };
    hooks.har = [] { return std::string(R"({"log":{"version":"1.2"}})"); };
    hooks.replay = [this](std::string id, std::function<void(Result<std::string>)> done) {
      replayed_.push_back(id);
      // Held callbacks are never called here; TearDown drops them on the loop.
      if (hold_replays_) return held_.push_back(std::move(done));
      // Answered at once, inside the hook, unlike the later answer below.
      if (id == "r_unknown") return done(Error("unknown request id r_unknown"));
      // Answered later, as a real forward is.
      asio::post(loop_.executor(), [id, done = std::move(done)] {
        done(R"({"type":"replay.response","time":"2026-12-15T10:50:28.000Z","request_id":")" + id +
             R"(","status":201,"duration_ms":3,"headers":{},"body":"again",)" +
             R"("body_truncated":false})");
      });
    };
    hooks.edit_replay = [this](EditRequest edit, std::function<void(int, std::string)> done) {
      // Records the id and body length, e.g. "r_1 40960" for a 40 KiB body.
      edited_.push_back(edit.request_id + " " + std::to_string(edit.body.size()));
      if (edit.request_id == "r_unknown") {
        return done(404, R"({"error":"no delivery r_unknown in this session"})");
      }
      asio::post(loop_.executor(), [done = std::move(done)] {
        done(200, R"({"request":{"method":"PUT"},"outcome":{"status":201}})");
      });
    };
    // Answered synchronously; only r_unknown is unknown.
    hooks.reveal = [](const std::string& id) -> Result<std::string> {
      if (id == "r_unknown") return Error("no delivery r_unknown in this session");
      return std::string(R"({"headers":{"Authorization":"Bearer s3cr3t"}})");
    };
    // Bound on the loop since every Server member runs there; port 0 lets the system pick a free
    // port, read back through port().
    auto bound = loop_.Run([&] {
      return Server::Bind(loop_.executor(), "127.0.0.1:0", key_, std::move(hooks), limits);
    });
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    server_ = std::move(bound.value());
    port_ = server_->port();
    loop_.Run([&] { server_->Start(); });
  }
  void TearDown() override {
    // Both run on the loop: Stop in the destructor, and the release of held replay callbacks,
    // happen where the server's handlers run.
    loop_.Run([&] {
      server_.reset();
      held_.clear();
    });
  }

  // Left unterminated: callers add the blank line, or Exchange adds its own headers first.
  std::string Get(const std::string& target, const std::string& extra = {}) const {
    return "GET " + target + " HTTP/1.1\r\n" + Host(port_) + extra;
  }
  // The key in the query, as the page's URL carries it.
  std::string Keyed(const std::string& path) const { return path + "?key=" + key_; }
  // A whole replay request as the page sends it.
  std::string ReplayRequest(const std::string& id) const {
    const std::string body = R"({"request_id":")" + id + R"("})";
    return "POST /replay HTTP/1.1\r\n" + Host(port_) +
           "Origin: http://127.0.0.1:" + std::to_string(port_) +
           "\r\nX-FernLoop-Inspect-Key: " + key_ +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  // Blocks until the loop has run Publish, so the event has been handed to every feed before this
  // returns.
  void Publish(const std::string& event) {
    loop_.Run([&] { server_->Publish(event); });
  }
  // Polls the server on its loop until `pred` holds (or 10 s pass).
  template <typename Pred>
  bool Eventually(Pred pred) {
    // At most 1000 polls 10 ms apart, about 10 s; the predicate reads the server on its own loop.
    for (int i = 0; i < 1000; ++i) {
      if (loop_.Run([&] { return pred(*server_); })) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Loop loop_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::string key_;
  std::vector<std::string> history_;
  std::vector<std::string> replayed_;  // touched on the loop only
  std::vector<std::string> edited_;    // "id body-size" of edited replays (on the loop only)
  // Replays left unanswered while hold_replays_ is set (on the loop only).
  bool hold_replays_ = false;
  std::vector<std::function<void(Result<std::string>)>> held_;
};

TEST_F(ServerTest, UrlNamesTheAddressAndTheKey) {
  StartServer();
  EXPECT_EQ(server_->URL(), "http://127.0.0.1:" + std::to_string(port_) + "/?key=" + key_);
}

TEST_F(ServerTest, RefusesRequestsWithoutTheKeyOrWithAForeignHost) {
  StartServer();
  struct Case {
    const char* name;
    std::string head;
    int status;
    std::string body;
  };
  const std::string key_header = "X-FernLoop-Inspect-Key: " + key_ + "\r\n";
  // Only the key and the Host are checked here. A request with no key fails on the key even for
  // the script, and an OPTIONS preflight from another origin gets the same 403, never a CORS
  // answer.
  const Case cases[] = {
      {"no key", Get("/"), 403, "forbidden: missing or wrong key\n"},
      {"no key, feed", Get("/events"), 403, "forbidden: missing or wrong key\n"},
      {"no key, script", Get("/app.js"), 403, "forbidden: missing or wrong key\n"},
      {"wrong key", Get("/?key=" + key_.substr(1)), 403, "forbidden: missing or wrong key\n"},
      {"key of another case", Get("/?key=" + key_ + "x"), 403, "forbidden: missing or wrong key\n"},
      {"foreign host",
       "GET " + Keyed("/") + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) + "\r\n",
       403, "forbidden: the Host header does not name this inspector\n"},
      {"no host", "GET " + Keyed("/") + " HTTP/1.0\r\n", 403,
       "forbidden: the Host header does not name this inspector\n"},
      {"page", Get(Keyed("/")), 200, ""},
      {"script by header", Get("/app.js", key_header), 200, ""},
      {"unknown path", Get(Keyed("/admin")), 404, "not found\n"},
      {"preflight",
       "OPTIONS /replay HTTP/1.1\r\n" + Host(port_) +
           "Origin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n",
       403, "forbidden: missing or wrong key\n"},
      {"post to the page",
       "POST " + Keyed("/") + " HTTP/1.1\r\n" + Host(port_) +
           "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n",
       405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    const Reply r = Exchange(port_, c.head);
    EXPECT_EQ(r.status, c.status) << c.name;
    // A 200 page's body is long, so only answers with a fixed body are compared.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

TEST_F(ServerTest, TheHarFileIsServedWithTheKeyOnly) {
  StartServer();
  struct Case {
    const char* name;
    std::string head;
    int status;
    std::string body;
  };
  // The HAR file takes the key from either the query or the header, and a foreign Host is refused
  // even with the right key.
  const Case cases[] = {
      {"no key", Get("/api/har"), 403, "forbidden: missing or wrong key\n"},
      {"wrong key", Get("/api/har?key=" + key_.substr(1)), 403,
       "forbidden: missing or wrong key\n"},
      {"foreign host",
       "GET " + Keyed("/api/har") + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) +
           "\r\n",
       403, "forbidden: the Host header does not name this inspector\n"},
      {"key in the query", Get(Keyed("/api/har")), 200, R"({"log":{"version":"1.2"}})"},
      {"key in the header", Get("/api/har", "X-FernLoop-Inspect-Key: " + key_ + "\r\n"), 200,
       R"({"log":{"version":"1.2"}})"},
      {"post",
       "POST " + Keyed("/api/har") + " HTTP/1.1\r\n" + Host(port_) +
           "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n",
       405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    const Reply r = Exchange(port_, c.head);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // A 200 is also offered as a download under a fixed file name, with the same policy.
    if (r.status == 200) {
      EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8") << c.name;
      EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"fernloop-cli.har\"")
          << c.name;
      EXPECT_EQ(r.header("content-security-policy"), kContentSecurityPolicy) << c.name;
    }
  }
}

TEST_F(ServerTest, EveryAnswerCarriesThePolicyAndNoCorsPermission) {
  StartServer();
  const std::string origin = "Origin: http://evil.example\r\n";
  // An Origin from another site goes on every request, including the unkeyed one and an unknown
  // path, so refusals and 404s are checked too.
  const std::string heads[] = {
      Get(Keyed("/"), origin), Get(Keyed("/app.js"), origin),  Get(Keyed("/app.css"), origin),
      Get("/", origin),        Get(Keyed("/nothing"), origin),
  };
  for (const auto& head : heads) {
    const Reply r = Exchange(port_, head);
    ASSERT_NE(r.status, 0) << head;
    EXPECT_EQ(r.header("content-security-policy"), kContentSecurityPolicy) << head;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << head;
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << head;
    EXPECT_EQ(r.header("x-frame-options"), "DENY") << head;
    EXPECT_EQ(r.header("cache-control"), "no-store") << head;
    for (const auto& [name, value] : r.headers) {
      // rfind at position 0 is a prefix test: no header name may start with access-control-.
      EXPECT_NE(name.rfind("access-control-", 0), 0u) << head << name;
    }
  }
  // Fetched again without an Origin, to check the page's content type and body.
  const Reply page = Exchange(port_, Get(Keyed("/")));
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  // The page loads its script with the key in the URL, since the script request is refused without
  // it.
  EXPECT_NE(page.body.find("/app.js?key=" + key_), std::string::npos);
  EXPECT_EQ(Exchange(port_, Get(Keyed("/app.js"))).header("content-type"),
            "text/javascript; charset=utf-8");
}

TEST_F(ServerTest, ReplayNeedsASameOriginJsonPost) {
  StartServer();
  // The page's own origin: scheme, address and bound port.
  const std::string self = "http://127.0.0.1:" + std::to_string(port_);
  const std::string key = "X-FernLoop-Inspect-Key: " + key_ + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string body = R"({"request_id":"r_1"})";
  auto post = [&](const std::string& headers) {
    return "POST /replay HTTP/1.1\r\n" + Host(port_) + headers;
  };
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    int status;
    std::string answer;
  };
  // With the key present, a missing or foreign Origin, another local port, or Sec-Fetch-Site
  // same-site all fail as cross-origin. A right Origin without the key fails on the key. The form
  // post's body is valid, so its 415 comes from the content type alone; only a JSON post gets its
  // body's shape checked.
  const Case cases[] = {
      {"no origin", post(key + json), body, 403, "forbidden: cross-origin request\n"},
      {"foreign origin", post(key + json + "Origin: http://evil.example\r\n"), body, 403,
       "forbidden: cross-origin request\n"},
      {"other local port",
       post(key + json + "Origin: http://127.0.0.1:" + std::to_string(port_ + 1) + "\r\n"), body,
       403, "forbidden: cross-origin request\n"},
      {"same site, other origin",
       post(key + json + "Origin: " + self + "\r\nSec-Fetch-Site: same-site\r\n"), body, 403,
       "forbidden: cross-origin request\n"},
      {"no key", post(json + "Origin: " + self + "\r\n"), body, 403,
       "forbidden: missing or wrong key\n"},
      {"form post", post(key + "Origin: " + self + "\r\nContent-Type: text/plain\r\n"), body, 415,
       "a replay request is a JSON object\n"},
      {"not the expected object", post(key + json + "Origin: " + self + "\r\n"), "[1]", 400,
       R"({"error":"expected {\"request_id\":\"...\"}"})"},
      {"get", Get(Keyed("/replay")), "", 405, "method not allowed\n"},
      {"unknown id", post(key + json + "Origin: " + self + "\r\n"), R"({"request_id":"r_unknown"})",
       404, R"({"error":"unknown request id r_unknown"})"},
      {"same origin", post(key + json + "Origin: " + self + "\r\nSec-Fetch-Site: same-origin\r\n"),
       body, 200,
       R"({"type":"replay.response","time":"2026-12-15T10:50:28.000Z","request_id":"r_1",)"
       R"("status":201,"duration_ms":3,"headers":{},"body":"again","body_truncated":false})"},
  };
  for (const auto& c : cases) {
    // Exchange adds Content-Length, so each body here is framed exactly.
    const Reply r = Exchange(port_, c.head, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // Only the two requests that passed every check reached the session.
  EXPECT_EQ(loop_.Run([&] { return replayed_; }), (std::vector<std::string>{"r_unknown", "r_1"}));
}

TEST_F(ServerTest, EditedReplaysAndRevealsAreSameOriginJsonPosts) {
  Limits limits;
  // Lowered from the default 8 MiB to 64 KiB (65536 bytes), so the over-limit case below needs
  // only a small announcement and its error names 65536.
  limits.max_edit_body = 64u << 10;
  StartServer(limits);
  const std::string self = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string key = "X-FernLoop-Inspect-Key: " + key_ + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  auto post = [&](const std::string& path, const std::string& headers) {
    return "POST " + path + " HTTP/1.1\r\n" + Host(port_) + headers;
  };
  // An edit object whose body is `body` letters 'a'; that length is what edited_ records.
  auto edit = [](const std::string& id, size_t body) {
    return R"({"request_id":")" + id + R"(","method":"PUT","target":"/x","body":")" +
           std::string(body, 'a') + "\"}";
  };
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    int status;
    std::string answer;
  };
  // Edits and reveals face the same key, origin and content-type refusals as a replay, each with
  // its own 415 wording; an edit of the wrong shape is answered with every field it expects.
  const Case cases[] = {
      {"edit without key", post("/replay/edited", json + self), edit("r_1", 1), 403,
       "forbidden: missing or wrong key\n"},
      {"edit from another origin", post("/replay/edited", key + json), edit("r_1", 1), 403,
       "forbidden: cross-origin request\n"},
      {"edit as a form", post("/replay/edited", key + self + "Content-Type: text/plain\r\n"),
       edit("r_1", 1), 415, "a replay request is a JSON object\n"},
      {"edit get", Get(Keyed("/replay/edited")), "", 405, "method not allowed\n"},
      {"edit of another shape", post("/replay/edited", key + json + self), R"({"id":"r_1"})", 400,
       R"({"error":"expected {\"request_id\":\"...\",\"method\":\"...\",\"target\":\"...\",)"
       R"(\"headers\":{...},\"body\":\"...\"}"})"},
      {"edit of an unknown delivery", post("/replay/edited", key + json + self),
       edit("r_unknown", 1), 404, R"({"error":"no delivery r_unknown in this session"})"},
      // Larger than any other request may be, within its own limit.
      {"edit with a 40 KiB body", post("/replay/edited", key + json + self), edit("r_1", 40 << 10),
       200, R"({"request":{"method":"PUT"},"outcome":{"status":201}})"},
      {"reveal as a form", post("/reveal", key + self + "Content-Type: text/plain\r\n"),
       R"({"request_id":"r_1"})", 415, "a reveal request is a JSON object\n"},
      {"reveal get", Get(Keyed("/reveal")), "", 405, "method not allowed\n"},
      {"reveal from another origin", post("/reveal", key + json), R"({"request_id":"r_1"})", 403,
       "forbidden: cross-origin request\n"},
      {"reveal of an unknown delivery", post("/reveal", key + json + self),
       R"({"request_id":"r_unknown"})", 404,
       R"({"error":"no delivery r_unknown in this session"})"},
      {"reveal", post("/reveal", key + json + self), R"({"request_id":"r_1"})", 200,
       R"({"headers":{"Authorization":"Bearer s3cr3t"}})"},
  };
  for (const auto& c : cases) {
    const Reply r = Exchange(port_, c.head, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // Only the two edits that passed every check reached the hook: 40 << 10 is 40960 bytes of body.
  EXPECT_EQ(loop_.Run([&] { return edited_; }),
            (std::vector<std::string>{"r_unknown 1", "r_1 40960"}));

  // A body announced over the limit is refused before it is read, and the
  // connection ends; the session never hears of it.
  Client c(port_);
  // Content-Length 65537 is one past the 65536 limit; only "{" follows, so the answer comes
  // without the rest ever being sent.
  c.Send(post("/replay/edited", key + json + self) + "Content-Length: 65537\r\n\r\n{");
  const Reply r = Parse(c.ReadToEnd());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"the edited request is larger than 65536 bytes"})");
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(loop_.Run([&] { return edited_.size(); }), 2u);
}

TEST_F(ServerTest, FeedCarriesTheHistoryThenPublishedEvents) {
  history_ = {R"({"type":"session.started","time":"t0"})",
              R"({"type":"delivery.received","time":"t1","request_id":"r_1"})"};
  StartServer();
  Client c(port_);
  // The extra CRLF ends the head that Get leaves open.
  c.Send(Get(Keyed("/events")) + "\r\n");
  c.ReadUntil("\"request_id\":\"r_1\"}\n\n");
  // Publish drops events while no feed is registered, so the test waits until the server counts
  // this one before publishing.
  ASSERT_TRUE(Eventually([](Server& s) { return s.feeds() == 1; }));
  Publish(R"({"type":"delivery.response","time":"t2","request_id":"r_1","status":200})");
  Publish(R"({"type":"warning","time":"t3","message":"a\u2028b"})");
  const std::string& got = c.ReadUntil("\"type\":\"warning\"");
  // Read on to the blank line that ends the last frame, so the regex sees it whole.
  c.ReadUntil("}\n\n");

  // got refers to the client's buffer, so it now includes what the second ReadUntil added.
  const Reply head = Parse(got);
  EXPECT_EQ(head.status, 200);
  // The feed is an event stream that ends with its connection.
  EXPECT_EQ(head.header("content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(head.header("connection"), "close");
  EXPECT_EQ(head.header("content-security-policy"), kContentSecurityPolicy);
  EXPECT_EQ(head.headers.count("access-control-allow-origin"), 0u);
  const std::regex stream(
      "retry: 2000\n\n"
      R"(data: \{"type":"inspector\.reset","time":"[^"]+"\}\n\n)"
      R"(data: \{"type":"session\.started","time":"t0"\}\n\n)"
      R"(data: \{"type":"delivery\.received","time":"t1","request_id":"r_1"\}\n\n)"
      R"(data: \{"type":"delivery\.response","time":"t2","request_id":"r_1","status":200\}\n\n)"
      R"(data: \{"type":"warning","time":"t3","message":"a\\u2028b"\}\n\n)");
  EXPECT_TRUE(std::regex_match(head.body, stream)) << head.body;
}

// Splits a feed's body into its frames' data.
std::vector<std::string> Frames(const std::string& body) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    const size_t start = body.find("data: ", at);
    if (start == std::string::npos) break;
    const size_t end = body.find("\n\n", start);
    if (end == std::string::npos) break;
    // start + 6 skips "data: ". A frame without its closing blank line is left out, and the retry
    // line has no data field, so it never counts.
    out.push_back(body.substr(start + 6, end - start - 6));
    at = end + 2;
  }
  return out;
}

std::string BigEvent(int i) {
  // 32 KiB of body each; i makes every event distinct, so a gap or a change of order shows.
  return R"({"type":"delivery.received","time":"t","request_id":"r_)" + std::to_string(i) +
         R"(","body":")" + std::string(32 * 1024, 'x') + "\"}";
}

TEST_F(ServerTest, AFeedThatFallsBehindGetsTheReloadNoticeAndEnds) {
  Limits limits;
  // 256 KiB holds fewer than eight of these events, and with a 4096-byte receive buffer the socket
  // fills long before 1000 are published.
  limits.feed_queue_bytes = 256 * 1024;
  StartServer(limits);
  Client slow(port_, 4096);  // a small receive window fills quickly
  slow.Send(Get(Keyed("/events")) + "\r\n");
  // Waits for the reset so that the feed is open before anything is published.
  slow.ReadUntil("inspector.reset");
  ASSERT_TRUE(Eventually([](Server& s) { return s.feeds() == 1; }));

  // The browser reads nothing while 32 MiB of events are published.
  constexpr int kEvents = 1000;
  // Each Publish runs on the loop before the next one is sent, so all 1000 have been offered
  // before the client reads a byte.
  for (int i = 0; i < kEvents; ++i) Publish(BigEvent(i));

  // Then it reads: what the socket buffers held, the notice, the end.
  const std::string& got = slow.ReadToEnd();
  EXPECT_TRUE(slow.closed());
  const auto frames = Frames(got);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_NE(frames.back().find(R"("type":"inspector.reload")"), std::string::npos);
  // Whole events in order up to where the queue was dropped, far fewer
  // than were published: the server did not keep them.
  const size_t delivered = frames.size() - 2;  // less the reset and the notice
  EXPECT_LT(delivered, static_cast<size_t>(kEvents) / 2);
  for (size_t i = 0; i < delivered; ++i) {
    // frames[0] is the reset (the history is empty here), so event i is frame i + 1; any gap
    // before the notice would fail.
    ASSERT_TRUE(frames[i + 1] == BigEvent(static_cast<int>(i))) << i;
  }
  // After the notice, the server closes the feed and forgets it.
  EXPECT_TRUE(Eventually([](Server& s) { return s.feeds() == 0 && s.connections() == 0; }));
}

TEST_F(ServerTest, AFeedThatNeverReadsIsCutOff) {
  Limits limits;
  limits.feed_queue_bytes = 64 * 1024;
  // 200 ms bounds both a write and the wait for the notice, so a page that takes nothing is
  // dropped quickly.
  limits.write_timeout = 200ms;
  StartServer(limits);
  Client silent(port_, 4096);
  silent.Send(Get(Keyed("/events")) + "\r\n");
  ASSERT_TRUE(Eventually([](Server& s) { return s.feeds() == 1; }));
  // 500 events of 32 KiB each far exceed the 64 KiB queue.
  for (int i = 0; i < 500; ++i) Publish(BigEvent(i));
  // Not even the notice is taken: the connection is closed anyway.
  EXPECT_TRUE(Eventually([](Server& s) { return s.connections() == 0; }));
  // Other pages are not affected.
  Client fresh(port_);
  fresh.Send(Get(Keyed("/events")) + "\r\n");
  fresh.ReadUntil("inspector.reset");
  Publish(R"({"type":"warning","time":"t","message":"still here"})");
  EXPECT_NE(fresh.ReadUntil("still here").find("still here"), std::string::npos);
}

TEST_F(ServerTest, AtMostAHandfulOfConnections) {
  Limits limits;
  // Three connections and two feeds make every limit reachable with a handful of sockets.
  limits.max_connections = 3;
  limits.max_feeds = 2;
  StartServer(limits);

  // Idle connections (nothing sent yet) make room for a new one: the
  // oldest is closed.
  std::vector<std::unique_ptr<Client>> idle;
  idle.reserve(3);
  // Connects only: nothing is sent, so none of them has a whole head.
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Client>(port_));
  ASSERT_TRUE(Eventually([](Server& s) { return s.connections() == 3; }));
  // The fourth connection, the Exchange, is served: the oldest idle one was closed to make room,
  // without an answer.
  EXPECT_EQ(Exchange(port_, Get(Keyed("/"))).status, 200);
  EXPECT_EQ(idle[0]->ReadToEnd(), "");
  EXPECT_TRUE(idle[0]->closed());
  idle.clear();
  // Closing the clients ends their server connections, so the next part starts from zero.
  ASSERT_TRUE(Eventually([](Server& s) { return s.connections() == 0; }));

  // So do connections in the middle of a request head, the oldest first:
  // a head that has not arrived whole holds no claim to its slot.
  std::vector<std::unique_ptr<Client>> partial;
  for (int i = 0; i < 3; ++i) {
    partial.push_back(std::make_unique<Client>(port_));
    // A request line without the rest of the head.
    partial.back()->Send("GET / HTTP/1.1\r\n");
  }
  ASSERT_TRUE(Eventually([](Server& s) { return s.connections() == 3; }));
  EXPECT_EQ(Exchange(port_, Get(Keyed("/"))).status, 200);
  EXPECT_EQ(partial[0]->ReadToEnd(), "");
  EXPECT_TRUE(partial[0]->closed());
  partial.clear();
  ASSERT_TRUE(Eventually([](Server& s) { return s.connections() == 0; }));

  // Feeds: a third page is told why it gets none.
  Client a(port_), b(port_);
  a.Send(Get(Keyed("/events")) + "\r\n");
  b.Send(Get(Keyed("/events")) + "\r\n");
  // Both feeds must be open before the third page asks.
  a.ReadUntil("inspector.reset");
  b.ReadUntil("inspector.reset");
  // Three connections (a, b and this one) fit the limit of 3; only the feed limit of 2 is hit.
  const Reply third = Exchange(port_, Get(Keyed("/events")));
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.body, "too many inspector pages are open: close one and reload\n");

  // Slots that hold work under way (two pages and a replay the session has
  // not answered yet) are not taken back: a new connection is refused.
  loop_.Run([&] { hold_replays_ = true; });
  // The third page's connection ends after its 503, leaving a and b.
  ASSERT_TRUE(Eventually([](Server& s) { return s.connections() == 2; }));
  Client replay(port_);
  replay.Send(ReplayRequest("r_held"));
  // The replay's whole request has arrived and its hook holds the answer, so this connection has
  // work under way.
  ASSERT_TRUE(Eventually([&](Server&) { return held_.size() == 1; }));
  Client refused(port_);
  refused.Send(Get(Keyed("/")) + "\r\n");
  // Three slots, none of them unfinished: the new connection is closed without a byte.
  EXPECT_EQ(refused.ReadToEnd(), "");
  EXPECT_TRUE(refused.closed());
}

// A slow sender holds a slot only as long as no one else needs it.
TEST_F(ServerTest, SlowRequestHeadsCannotLockOutAVisitorWithTheKey) {
  Limits limits;
  limits.header_timeout = 10min;  // only making room can let the visitors in
  limits.request_timeout = 10min;
  StartServer(limits);
  std::vector<std::unique_ptr<Client>> slow;
  // max_connections is the default 16: every slot holds a head left open in the middle of an
  // X-Slow value.
  for (size_t i = 0; i < limits.max_connections; ++i) {
    slow.push_back(std::make_unique<Client>(port_));
    slow.back()->Send("GET / HTTP/1.1\r\nX-Slow: ");
    // In order, so that the first is the oldest.
    ASSERT_TRUE(Eventually([&](Server& s) { return s.connections() == i + 1; }));
  }
  // Every slot's head grows by a byte a second, from the first to the last.
  std::jthread trickle([&](std::stop_token stop) {
    // Sleeps in 100 ms steps so that a stop request is seen quickly. Declared after slow, the
    // thread is joined before those clients are destroyed.
    while (!stop.stop_requested()) {
      for (auto& c : slow) c->Send("a");
      for (int i = 0; i < 10 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    }
  });

  // Pages open one after another and stay open: each needs a slot of its own.
  std::vector<std::unique_ptr<Client>> pages;
  for (size_t i = 0; i < 3; ++i) {
    pages.push_back(std::make_unique<Client>(port_));
    pages.back()->Send(Get(Keyed("/events")) + "\r\n");
    // ReadUntil returns once the reset arrives: the page's connection was admitted and its feed is
    // open.
    const std::string& got = pages.back()->ReadUntil("inspector.reset");
    ASSERT_EQ(Parse(got).status, 200) << "page " << i << ": " << got;
    // The oldest slow head made room, and got no answer.
    EXPECT_EQ(slow[i]->ReadToEnd(), "") << i;
    EXPECT_TRUE(slow[i]->closed()) << i;
  }
  // The others keep their slots meanwhile.
  EXPECT_TRUE(Eventually(
      [&](Server& s) { return s.feeds() == 3 && s.connections() == limits.max_connections; }));
  // The jthread's destructor would also ask it to stop and join; stopping here ends the trickle
  // first.
  trickle.request_stop();
}

TEST_F(ServerTest, AHeadThatNeverEndsIsClosedAtItsLimit) {
  Limits limits;
  limits.request_timeout = 10min;  // only the head's own limit applies
  StartServer(limits);
  Client slow(port_);
  // The head stays open in the middle of the X-Slow value, and each byte sent keeps it growing.
  slow.Send(Get(Keyed("/")) + "X-Slow: ");
  // A byte a second, for well past the head's limit of a few seconds.
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    slow.Send("a");
    // Each round waits up to 1 s for the close, so the loop spans at most about 20 s, well past
    // the default 5 s header_timeout.
    closed = slow.WaitForClose(1s);
  }
  EXPECT_TRUE(closed);
  // Nothing was written before the close.
  EXPECT_EQ(slow.ReadToEnd(), "");
  EXPECT_TRUE(Eventually([](Server& s) { return s.connections() == 0; }));
}

// Requests whose framing or Host is ambiguous are refused, and so is a
// request without the key; each refusal ends the connection, so that bytes
// after the refused head are never taken for a request of their own.
TEST_F(ServerTest, AmbiguousOrRefusedRequestsEndTheirConnection) {
  StartServer();
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  const std::string key = "X-FernLoop-Inspect-Key: " + key_ + "\r\n";
  const std::string origin = "Origin: http://" + self + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string body = R"({"request_id":"r_1"})";
  // The 20-byte body in two chunks, 5 bytes and 0xf (15) bytes, then the zero-length last chunk.
  const std::string chunked_body =
      "5\r\n" + body.substr(0, 5) + "\r\nf\r\n" + body.substr(5) + "\r\n0\r\n\r\n";
  // What a second request smuggled in the first one's body would be.
  const std::string smuggled = Get(Keyed("/app.js")) + "\r\n";
  auto post = [&](const std::string& headers) {
    // The key, Origin and JSON type are right, so only the framing or a repeated header can refuse
    // these requests.
    return "POST /replay HTTP/1.1\r\n" + Host(port_) + key + origin + json + headers;
  };
  const std::string host_twice = "bad request: more than one Host header\n";
  const std::string coding = "bad request: unsupported Transfer-Encoding\n";
  struct Case {
    const char* name;
    std::string request;  // sent whole; no answer is expected after the first
    int status;           // 0: closed without an answer
    std::string answer;
  };
  // Host twice with the same value is refused too: any second Host is. The smuggled GET after each
  // refused head must get no answer of its own.
  const Case cases[] = {
      {"Host twice, ours first", Get(Keyed("/"), "Host: evil.example\r\n") + "\r\n", 400,
       host_twice},
      {"Host twice, ours last",
       "GET " + Keyed("/") + " HTTP/1.1\r\nHost: evil.example\r\n" + Host(port_) + "\r\n", 400,
       host_twice},
      {"Host twice, the same", Get(Keyed("/"), Host(port_)) + "\r\n", 400, host_twice},
      {"Origin twice", post("Origin: http://evil.example\r\nContent-Length: 0\r\n\r\n"), 400,
       "bad request: more than one Origin header\n"},
      {"key twice", Get(Keyed("/"), key + key) + "\r\n", 400,
       "bad request: more than one X-FernLoop-Inspect-Key header\n"},
      {"Content-Type twice", post("Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n"), 400,
       "bad request: more than one Content-Type header\n"},
      {"Sec-Fetch-Site twice",
       post("Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n"
            "Content-Length: 0\r\n\r\n"),
       400, "bad request: more than one Sec-Fetch-Site header\n"},
      {"gzip", Get(Keyed("/"), "Transfer-Encoding: gzip\r\n") + "\r\n" + smuggled, 400, coding},
      {"gzip after chunked", post("Transfer-Encoding: chunked, gzip\r\n\r\n") + smuggled, 400,
       coding},
      {"gzip before chunked",
       post("Transfer-Encoding: gzip, chunked\r\n\r\n") + chunked_body + smuggled, 400, coding},
      {"gzip with a length",
       post("Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n") +
           body + smuggled,
       400, coding},
      {"chunked in HTTP/1.0",
       "POST /replay HTTP/1.0\r\n" + Host(port_) + key + origin + json +
           "Transfer-Encoding: chunked\r\n\r\n" + chunked_body + smuggled,
       400, coding},
      {"no key", Get("/") + "\r\n" + smuggled, 403, "forbidden: missing or wrong key\n"},
      // Refused by the parser itself: no answer at all.
      {"chunked twice",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n") + chunked_body +
           smuggled,
       0, ""},
      {"two lengths", post("Content-Length: 20\r\nContent-Length: 21\r\n\r\n") + body + smuggled, 0,
       ""},
      {"chunked with a length",
       post("Transfer-Encoding: chunked\r\nContent-Length: 20\r\n\r\n") + chunked_body + smuggled,
       0, ""},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.Send(c.request);
    // The body compared below is everything after the first head, so a second answer, to the
    // smuggled request, would make it differ.
    const std::string& got = client.ReadToEnd();
    EXPECT_TRUE(client.closed()) << c.name;
    const Reply r = Parse(got);
    // Status 0: the parser refused the request and the connection closed with no bytes.
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << got;
    EXPECT_EQ(r.body, c.answer) << c.name;
    // Only an answer carries a Connection header to check, and it must say close.
    if (got.starts_with("HTTP/1.1 ")) {
      EXPECT_EQ(r.header("connection"), "close") << c.name;
    }
  }
  // None of them reached the session.
  EXPECT_TRUE(loop_.Run([&] { return replayed_; }).empty());

  // One chunked body, and one length given twice alike, are fine.
  for (const std::string& head :
       {post("Transfer-Encoding: chunked\r\n\r\n") + chunked_body,
        post("Content-Length: 20\r\nContent-Length: 20\r\n\r\n") + body}) {
    Client client(port_);
    client.Send(head);
    // These keep the connection open, so reading stops at the end of the replay's JSON instead of
    // at the close.
    const Reply r = Parse(client.ReadUntil("\"body_truncated\":false}"));
    EXPECT_EQ(r.status, 200) << head;
  }
  // Both reached the hook with the id from the reassembled body.
  EXPECT_EQ(loop_.Run([&] { return replayed_; }), (std::vector<std::string>{"r_1", "r_1"}));
}

// Where the inspector listens decides what the user is told: the URL names
// the address as given, and any address other machines can reach comes with
// a warning.
TEST_F(ServerTest, TheUrlNamesTheAddressAndANetworkAddressIsWarnedOf) {
  struct Case {
    const char* address;
    const char* host;  // in the URL
    bool warned;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1", false}, {"localhost:0", "127.0.0.1", false},
      {"127.0.0.2:0", "127.0.0.2", false}, {"[::1]:0", "[::1]", false},
      {"0.0.0.0:0", "0.0.0.0", true},      {"[::]:0", "[::]", true},
  };
  for (const auto& c : cases) {
    // No hooks are needed: the server is only bound, never started.
    auto bound = loop_.Run([&] { return Server::Bind(loop_.executor(), c.address, "k", {}); });
    ASSERT_TRUE(bound.ok()) << c.address << ": " << bound.error().message();
    const std::string port = std::to_string((*bound)->port());
    const std::string host_port = std::string(c.host) + ":" + port;
    EXPECT_EQ((*bound)->URL(), "http://" + host_port + "/?key=k") << c.address;
    EXPECT_EQ((*bound)->NetworkWarning(),
              c.warned ? "The inspector listens on " + host_port +
                             ", reachable from the network: anyone with its URL can see and "
                             "replay deliveries"
                       : "")
        << c.address;
    // Destroyed on the loop, where the destructor's Stop must run.
    loop_.Run([&] { bound->reset(); });
  }
}

TEST_F(ServerTest, ABusyPortIsAnErrorNamingIt) {
  StartServer();
  const std::string addr = "127.0.0.1:" + std::to_string(port_);
  // The first server still listens on this port, so binding it again fails with address in use.
  auto second = loop_.Run([&] { return Server::Bind(loop_.executor(), addr, "k", Hooks{}); });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "listen on " + addr + ": port " + std::to_string(port_) + " is already in use");

  // A host name is refused while the address is parsed, before any socket is opened.
  auto bad = loop_.Run([&] { return Server::Bind(loop_.executor(), "example.com:1", "k", {}); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "invalid inspector address \"example.com:1\": the host must be an IP address or "
            "localhost");
}

TEST_F(ServerTest, StopClosesEverythingAndLetsGoOfTheHooks) {
  history_ = {R"({"type":"session.started","time":"t0"})"};
  StartServer();
  Client feed(port_), idle(port_);
  feed.Send(Get(Keyed("/events")) + "\r\n");
  feed.ReadUntil("session.started");
  // The feed and the idle connection are both counted before Stop.
  ASSERT_TRUE(Eventually([](Server& s) { return s.connections() == 2; }));

  loop_.Run([&] {
    server_->Stop();
    // Published after Stop in the same loop turn; the stopped flag makes Publish return at once.
    server_->Publish(R"({"type":"warning","time":"t","message":"after stop"})");
  });
  feed.ReadToEnd();
  EXPECT_TRUE(feed.closed());
  // received_ holds every byte read, so this searches the whole feed for the event published after
  // Stop.
  EXPECT_EQ(feed.ReadToEnd().find("after stop"), std::string::npos);
  EXPECT_EQ(idle.ReadToEnd(), "");
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(loop_.Run([&] { return server_->connections(); }), 0u);
  Client late(port_);
  // The acceptor is closed, so a new connect is refused.
  EXPECT_FALSE(late.connected());
}

TEST_F(ServerTest, AReplayAnsweredAfterStopSendsNothing) {
  std::function<void(Result<std::string>)> pending;
  key_ = *NewKey();
  Hooks hooks;
  // Captured only by the replay hook: its use count shows whether the hooks still exist.
  auto held = std::make_shared<int>(0);
  hooks.replay = [&pending, held](std::string, std::function<void(Result<std::string>)> done) {
    pending = std::move(done);
  };
  // Bound with only a replay hook, so the test holds the done callback itself.
  server_ = loop_.Run([&] {
    return std::move(Server::Bind(loop_.executor(), "127.0.0.1:0", key_, std::move(hooks)).value());
  });
  port_ = server_->port();
  loop_.Run([&] { server_->Start(); });

  Client c(port_);
  // Content-Length 18 is the length of {"request_id":"a"}.
  c.Send("POST /replay HTTP/1.1\r\n" + Host(port_) + "Origin: http://127.0.0.1:" +
         std::to_string(port_) + "\r\nX-FernLoop-Inspect-Key: " + key_ +
         "\r\nContent-Type: application/json\r\nContent-Length: 18\r\n\r\n{\"request_id\":\"a\"}");
  // The hook has run and stored done: the request passed every check.
  ASSERT_TRUE(Eventually([&](Server&) { return static_cast<bool>(pending); }));
  loop_.Run([&] { server_->Stop(); });
  EXPECT_EQ(held.use_count(), 1);  // the hooks are gone
  loop_.Run([&] {
    // The session answers late, after Stop has closed the connection, so the answer has nowhere to
    // go.
    pending(std::string(R"({"type":"replay.response"})"));
    // Destroyed on the loop, like every other callback the server handed out.
    pending = nullptr;
  });
  // Not even a status line: Stop closed the connection while the replay was pending.
  EXPECT_EQ(c.ReadToEnd(), "");
  EXPECT_TRUE(c.closed());
}

}  // namespace
}  // namespace fl::inspect
