// The fixture and helpers of the end-to-end tests of the outputs meant for
// scripts (json lines, compact lines, the events file) and of https request
// targets: a gateway simulator with a logged-in configuration, the built
// program with a private HOME, and JSON lines read back with a JSON parser.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "config/config.h"
#include "tests/e2e/session_helpers.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tools/gateway-sim/sim.h"

namespace fl::test {

namespace json = boost::json;
using Keys = std::vector<std::string>;

inline constexpr char kDebugToken[] = "fld_formats_debug_token_51c2";
inline constexpr char kExpires[] = "2030-01-02T03:04:05Z";
inline constexpr char kDebugUrl[] = "https://debug.example/session";
inline constexpr char kCreatedAt[] = "2024-05-06T07:08:09Z";
inline constexpr char kFarewell[] = "\n✔ Session closed. Goodbye.\n";
inline constexpr char kInsecureWarning[] =
    "TLS verification of request targets is off (--insecure).";
// Bytes that are not UTF-8 (a PNG signature, a NUL, 0xFF 0xFE), and their
// base64 form.
inline constexpr char kBinary[] = "\x89PNG\r\n\x1a\n\x00\xff\xfe";
inline constexpr size_t kBinarySize = 11;
inline constexpr char kBinaryBase64[] = "iVBORw0KGgoA//4=";

inline std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

inline std::string Announcement(const std::string& fallback) {
  return "\n✔ Connected to FernLoop CLI Gateway\n\n"
         "  Session:       <sid>\n"
         "  Fallback Target: " +
         fallback + "\n  Debug URL:     " + kDebugUrl + "\n  Expires:       " + kExpires +
         "\n\n  Waiting for requests...\n\n";
}

// Every line of a JSON stream, parsed; a line that is not one JSON object
// fails the test.
inline std::vector<json::object> JsonLines(const std::string& out) {
  std::vector<json::object> lines;
  EXPECT_TRUE(out.empty() || out.back() == '\n') << "unterminated last line";
  size_t start = 0;
  for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
    const std::string line = out.substr(start, nl - start);
    start = nl + 1;
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    EXPECT_FALSE(ec) << ec.message() << " in line: " << line;
    EXPECT_TRUE(v.is_object()) << line;
    if (!ec && v.is_object()) lines.push_back(std::move(v.as_object()));
  }
  return lines;
}

inline Keys KeysOf(const json::object& o) {
  Keys keys;
  for (const auto& member : o) keys.emplace_back(member.key());
  return keys;
}

inline std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return "<no string " + std::string(key) + ">";
  return std::string(v->as_string());
}

inline int64_t Int(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_int64() ? v->as_int64() : -1;
}

inline std::map<std::string, std::string> StrMap(const json::object& o, std::string_view key) {
  std::map<std::string, std::string> m;
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_object()) return {{"<missing>", std::string(key)}};
  for (const auto& [k, value] : v->as_object()) {
    m[std::string(k)] = value.is_string() ? std::string(value.as_string()) : "<not a string>";
  }
  return m;
}

inline std::vector<std::string> Types(const std::vector<json::object>& lines) {
  std::vector<std::string> types;
  for (const auto& o : lines) types.push_back(Str(o, "type"));
  return types;
}

// The members every kind of line has, in order; `body` is "body" or
// "body_base64"; `status_text` says whether the status has a reason phrase.
inline Keys ExpectedKeys(const std::string& type, const std::string& body = "body",
                         bool status_text = true) {
  static const std::map<std::string, Keys> kKeys = {
      {"session.started",
       {"type", "time", "session_id", "debug_url", "fallback_target", "expires_at"}},
      {"delivery.received",
       {"type", "time", "request_id", "method", "endpoint_url", "endpoint_path", "target",
        "timeout_ms", "created_at", "headers", "BODY"}},
      {"delivery.response",
       {"type", "time", "request_id", "status", "STATUS_TEXT", "duration_ms", "headers", "BODY",
        "body_truncated"}},
      {"delivery.error", {"type", "time", "request_id", "error", "error_code", "duration_ms"}},
      {"replay.response",
       {"type", "time", "request_id", "status", "STATUS_TEXT", "duration_ms", "headers", "BODY",
        "body_truncated"}},
      {"replay.error", {"type", "time", "request_id", "error", "error_code", "duration_ms"}},
      {"connection.lost", {"type", "time", "error"}},
      {"connection.reconnected", {"type", "time"}},
      {"warning", {"type", "time", "message"}},
      {"session.closed", {"type", "time", "summary"}},
  };
  Keys keys = kKeys.at(type);
  std::erase_if(keys, [&](const std::string& k) { return k == "STATUS_TEXT" && !status_text; });
  for (std::string& k : keys) {
    if (k == "BODY") k = body;
    if (k == "STATUS_TEXT") k = "status_text";
  }
  return keys;
}

// Checks the members of every line against its type, and its time.
inline void ExpectWellFormed(const std::vector<json::object>& lines) {
  static const std::regex kUtcMillis(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  std::string previous;
  for (const auto& o : lines) {
    const std::string type = Str(o, "type");
    const std::string body = o.contains("body_base64") ? "body_base64" : "body";
    const bool status_text = o.contains("status_text");
    EXPECT_EQ(KeysOf(o), ExpectedKeys(type, body, status_text)) << json::serialize(o);
    if (status_text) {
      EXPECT_NE(Str(o, "status_text"), "") << json::serialize(o);
    }
    if (o.contains("error_code")) {
      // The code is the failure text's own beginning, never anything else.
      const std::string code = Str(o, "error_code");
      EXPECT_TRUE(code == "LOCAL_TIMEOUT" || code == "CONNECTION_REFUSED" ||
                  code == "NETWORK_ERROR" || code == "BUILD_REQUEST_ERROR")
          << code;
      EXPECT_EQ(Str(o, "error").rfind(code, 0), 0u) << json::serialize(o);
    }
    const std::string time = Str(o, "time");
    EXPECT_TRUE(std::regex_match(time, kUtcMillis)) << time;
    EXPECT_LE(previous, time) << "times go back";
    previous = time;
  }
}

// The raw lines hold no control character: everything is escaped.
inline void ExpectNoRawControls(const std::string& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    const bool c1 = c == 0xC2 && i + 1 < out.size() &&
                    static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(out[i + 1]) <= 0x9F;
    if ((c < 0x20 && c != '\n') || c == 0x7F || c1) {
      ADD_FAILURE() << "raw control byte " << static_cast<int>(c) << " at " << i;
      return;
    }
  }
}

// An endpoint that answers every request at once and keeps the connection:
// one that closed without saying so would race the next delivery sent on it.
inline HttpServer::Handler Answer(int status, std::string reason, std::string body,
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  return [=](const HttpRequest&, HttpConn& c) {
    c.Respond(status, body, headers, reason);
    return true;
  };
}

class FormatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = sim_.Start();
    ASSERT_TRUE(port.ok()) << port.error().message();
    sim_.AddDebugToken(kDebugToken);
    sim_.SetSessionAnswer(kDebugUrl, kExpires);
    auto login = api::NewClient(sim_.BaseUrl(), "")
                     .LoginWithToken(Context::WithTimeout(std::chrono::seconds(10)), kDebugToken);
    ASSERT_TRUE(login.ok()) << login.error().message();
    login_token_ = login->token;
    sim_.Reset();
  }

  // No credential may be printed, in any format.
  void TearDown() override {
    for (const std::string& text : printed_) {
      EXPECT_EQ(text.find(login_token_), std::string::npos) << text;
      EXPECT_EQ(text.find(kDebugToken), std::string::npos) << text;
    }
  }

  // The configured redact list replaces the built-in one: X-Signature is
  // masked, Cookie is not.
  void WriteConfig(int port, std::string endpoint = "") {
    config::Config cfg = config::DefaultConfig();
    cfg.endpoint = endpoint.empty() ? sim_.BaseUrl() : endpoint;
    cfg.token = login_token_;
    cfg.default_port = port;
    cfg.redact_headers = {"authorization", "set-cookie", "x-signature"};
    home_.Write("fernloop/config.yaml", config::EncodeConfig(cfg));
  }

  // `timings` non-empty: the test build with shortened limits.
  ProcessOptions Options(std::vector<std::string> args, const std::string& timings = "") {
    return IsolatedProgram(home_.path(), args, timings);
  }

  std::unique_ptr<Process> Start(std::vector<std::string> args, const std::string& timings = "") {
    return std::make_unique<Process>(Options(std::move(args), timings));
  }

  ProcessResult RunToEnd(std::vector<std::string> args) {
    ProcessResult r = RunProcess(Options(std::move(args)), std::chrono::seconds(60));
    printed_.push_back(r.out);
    printed_.push_back(r.err);
    return r;
  }

  // Waits until the session serves: announced (`announced` is in its
  // output) and the relay connected.
  void ServeReady(Process& p, const std::string& announced = "  Waiting for requests...\n\n") {
    ASSERT_TRUE(p.WaitForOutput(announced, std::chrono::seconds(20)))
        << p.Output() << p.ErrorOutput();
    sid_ = WaitForRelaySession(sim_, std::chrono::seconds(10));
    ASSERT_FALSE(sid_.empty()) << "no relay connection";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  void ServeReadyJson(Process& p) { ServeReady(p, R"("type":"session.started")"); }

  ProcessResult Finish(Process& p) {
    p.Signal(SIGINT);
    ProcessResult r = p.Wait(std::chrono::seconds(20));
    printed_.push_back(r.out);
    printed_.push_back(r.err);
    return r;
  }

  // Injects and waits for its reply; returns the reply's bytes.
  std::string Deliver(const sim::Delivery& d) {
    const size_t before = sim_.Replies().size();
    auto rid = sim_.InjectDelivery(d);
    EXPECT_TRUE(rid.ok()) << rid.error().message();
    auto replies = sim_.WaitForReplies(before + 1, std::chrono::seconds(15));
    return replies.size() > before ? replies[before].data : "<no reply>";
  }

  std::string Path(const std::string& rel) const { return home_.path() + "/" + rel; }

  TempDir home_;
  sim::GatewaySim sim_;
  std::string login_token_;
  std::string sid_;
  std::vector<std::string> printed_;
};

inline sim::Delivery MakeDelivery(std::string rid, std::string endpoint_url, std::string path,
                                  std::string method = "GET") {
  sim::Delivery d;
  d.request_id = std::move(rid);
  d.endpoint_url = std::move(endpoint_url);
  d.path = std::move(path);
  d.method = std::move(method);
  d.created_at = kCreatedAt;
  return d;
}

}  // namespace fl::test
