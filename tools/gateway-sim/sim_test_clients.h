// Clients of the gateway simulator for its tests: HTTP calls, a Beast
// WebSocket client of the relay, and a fixture with a running simulator.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/headers.h"
#include "tests/support/http_call.h"
#include "tools/gateway-sim/sim.h"

namespace fl::sim::simtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::ip::tcp;

struct HttpResult {
  long status = 0;
  std::string body;
  json::object env;  // the parsed envelope
};

// One HTTP call of at most 10 seconds on a connection of its own; the body
// is sent when `body` is given.
inline HttpResult Call(const std::string& method, const std::string& url,
                       std::optional<std::string> body = std::nullopt,
                       const std::string& bearer = "") {
  HeaderMap headers = {{"Content-Type", "application/json"}};
  if (!bearer.empty()) headers["Authorization"] = "Bearer " + bearer;
  test::CallResult call =
      test::HttpCall(method, url, headers, body.value_or(""), std::chrono::seconds(10));
  EXPECT_EQ(call.error, "") << method << " " << url;
  HttpResult r;
  r.status = call.status;
  r.body = std::move(call.body);
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (!ec && v.is_object()) r.env = v.get_object();
  return r;
}

// The string at key `k`; empty when absent or not a string.
inline std::string S(const json::object& o, std::string_view k) {
  auto it = o.find(k);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}
// The envelope's code.
inline int64_t Code(const HttpResult& r) {
  return r.env.at("code").as_int64();
}
// The envelope's data object.
inline const json::object& Data(const HttpResult& r) {
  return r.env.at("data").as_object();
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.AddDebugToken("fld_test_token", Credential{"proj_1", "app_1", "key_123456789", "project"});
    sim_.AddApiKey("flk_test_key", Credential{"proj_2", "app_2", "key_2", "app"});
    auto port = sim_.Start("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().message();
    base_ = sim_.BaseUrl();
  }

  std::string LoginToken() {
    auto r = Call("POST", base_ + "/api/cli/auth/login", R"({"token":"fld_test_token"})");
    return S(Data(r), "token");
  }

  // Logs in and creates a session; returns {login token, session id}.
  std::pair<std::string, std::string> NewSession() {
    std::string token = LoginToken();
    auto r =
        Call("POST", base_ + "/api/cli/sessions",
             R"({"project_id":"p","name":"n","local_host":"127.0.0.1","local_port":3000})", token);
    return {token, S(Data(r), "session_id")};
  }

  GatewaySim sim_;
  std::string base_;
};

// A Beast WebSocket client of the relay.
struct WsClient {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  beast::error_code Connect(int port, const std::string& target, const std::string& bearer) {
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)), ec);
    if (ec) return ec;
    ws.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
      if (!bearer.empty()) req.set(beast::http::field::authorization, "Bearer " + bearer);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    return ec;
  }
  std::string Read(beast::error_code& ec) {
    beast::flat_buffer b;
    ws.read(b, ec);
    return beast::buffers_to_string(b.data());
  }
  std::string Read() {
    beast::error_code ec;
    std::string s = Read(ec);
    EXPECT_FALSE(ec) << ec.message();
    return s;
  }
};

// The relay target of a session with the token in the query.
inline std::string Target(const std::string& sid, const std::string& token) {
  return "/relay/" + sid + "?token=" + token;
}

// A reply as the program sends it.
inline std::string ReplyText(const std::string& type, const std::string& rid,
                             const std::string& sid) {
  std::string ids = R"("request_id":")" + rid + R"(","session_id":")" + sid + R"(")";
  std::string rest =
      type == "relay.response"
          ? R"("status":200,"body":"","duration_ms":1)"
          : R"("error_code":"LOCAL_TIMEOUT","message":"LOCAL_TIMEOUT","duration_ms":1)";
  return R"({"type":")" + type + R"(",)" + ids + R"(,"payload":{"type":")" + type + R"(",)" + ids +
         "," + rest + "}}";
}

// Polls `done` until it holds or `limit` passes; returns its last value.
template <typename Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace fl::sim::simtest
