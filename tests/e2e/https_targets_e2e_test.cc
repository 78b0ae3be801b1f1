// End-to-end tests of https request targets: `--cacert` and `--insecure` on
// listen and replay against a TLS endpoint whose private CA and certificate
// for 127.0.0.1 are made when the test runs, and the gateway's own calls,
// which these options never loosen.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/formats_fixture.h"
#include "tests/support/tls_endpoint.h"

namespace fl::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr char kSecureBody[] = "secure hello";

class HttpsTargetsTest : public FormatsTest {
 protected:
  void SetUp() override {
    FormatsTest::SetUp();
    tls_ = MakeTlsFiles(certs_.path());
    ASSERT_EQ(tls_.error, "");
  }

  // "NETWORK_ERROR: <Method> "<url>": <the cause>".
  static std::string NetworkError(const std::string& method, const std::string& url,
                                  const std::string& cause) {
    return "NETWORK_ERROR: " + method + " \"" + url + "\": " + cause;
  }

  TempDir certs_;
  TlsFiles tls_;
};

constexpr char kUntrusted[] = "SSL certificate problem: unable to get local issuer certificate";

TEST_F(HttpsTargetsTest, ListenTrustsTargetsThroughCacertOrInsecureOnly) {
  TlsEndpoint secure(tls_, kSecureBody);
  WriteConfig(UnusedPort());
  const std::string by_ip = secure.url() + "/tls";
  const std::string by_name = secure.url("localhost") + "/tls";
  const std::string wrong_name =
      "SSL: no alternative certificate subject name matches target host name 'localhost'";
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string by_ip, by_name;  // the error, or "" for the endpoint's answer
  } cases[] = {
      {"system roots only",
       {},
       NetworkError("Get", by_ip, kUntrusted),
       NetworkError("Get", by_name, kUntrusted)},
      // The CA is trusted; the host name is still checked.
      {"--cacert", {"--cacert", tls_.ca}, "", NetworkError("Get", by_name, wrong_name)},
      {"--insecure", {"--insecure"}, "", ""},
  };
  int answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.Reset();
    std::vector<std::string> args = {"listen", "--format", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = Start(args);
    ServeReadyJson(*p);
    Deliver(MakeDelivery("req_ip", by_ip, "/tls"));
    Deliver(MakeDelivery("req_name", by_name, "/tls"));
    const ProcessResult r = Finish(*p);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto lines = JsonLines(r.out);
    ExpectWellFormed(lines);
    std::vector<std::string> outcomes;
    for (const json::object& e : lines) {
      const std::string type = Str(e, "type");
      if (type == "delivery.error") outcomes.push_back(Str(e, "error"));
      if (type == "delivery.response") {
        EXPECT_EQ(Int(e, "status"), 200);
        EXPECT_EQ(Str(e, "body"), kSecureBody);
        outcomes.emplace_back("");
        ++answered;
      }
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{c.by_ip, c.by_name}));
  }
  EXPECT_EQ(secure.served(), answered);
  EXPECT_EQ(answered, 3);
}

TEST_F(HttpsTargetsTest, InsecureIsAnnouncedOnceAfterTheSessionAnnouncement) {
  TlsEndpoint secure(tls_, kSecureBody);
  const int fallback = UnusedPort();
  WriteConfig(fallback);
  auto p = Start({"listen", "--insecure"});
  ServeReady(*p);
  Deliver(MakeDelivery("req_tls", secure.url(), "/tls"));
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string out = ReplaceAll(r.out, sid_, "<sid>");
  const std::string head = Announcement("http://127.0.0.1:" + std::to_string(fallback)) + "⚠ " +
                           kInsecureWarning + "\n\nReceived Delivery Attempt\n";
  EXPECT_EQ(out.substr(0, head.size()), head) << out;
  EXPECT_EQ(Count(out, "⚠ "), 1u) << out;
  EXPECT_EQ(Count(out, "  Request Target: " + secure.url() + "/tls\n"), 1u) << out;
  EXPECT_EQ(Count(out, "  Status:        200 OK\n"), 1u) << out;
  EXPECT_EQ(Count(out, "    secure hello\n"), 1u) << out;
}

TEST_F(HttpsTargetsTest, ReplayFollowsARedirectToAnHttpsTargetOnTheSameTerms) {
  TlsEndpoint secure(tls_, kSecureBody);
  HttpServer hop([&](const HttpRequest&, HttpConn& c) {
    c.Respond(307, "", {{"Location", secure.url() + "/replayed"}}, "Temporary Redirect");
    return false;
  });
  sim::RequestDetail stored;
  stored.request_id = "req_stored";
  stored.method = "POST";
  stored.path = "/hooks/pay";
  stored.body = R"({"n":1})";
  sim_.StoreRequest(stored);
  WriteConfig(hop.port());
  const struct {
    std::vector<std::string> args;
    std::string error;  // "" for the endpoint's answer
  } cases[] = {
      {{}, NetworkError("Post", secure.url() + "/replayed", kUntrusted)},
      {{"--cacert", tls_.ca}, ""},
      {{"--insecure"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "system roots only" : c.args[0]);
    std::vector<std::string> args = {"replay", "req_stored", "--format", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = RunToEnd(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = JsonLines(r.out);
    ExpectWellFormed(lines);
    ASSERT_EQ(lines.size(), 1u);
    if (!c.error.empty()) {
      EXPECT_EQ(Str(lines[0], "type"), "replay.error");
      EXPECT_EQ(Str(lines[0], "error"), c.error);
    } else {
      EXPECT_EQ(Str(lines[0], "type"), "replay.response");
      EXPECT_EQ(Int(lines[0], "status"), 200);
      EXPECT_EQ(Str(lines[0], "body"), kSecureBody);
    }
  }
  EXPECT_EQ(secure.served(), 2);
}

TEST_F(HttpsTargetsTest, TheGatewayIsVerifiedWhateverTheTargetOptionsSay) {
  // The gateway itself is served with the private CA's certificate.
  TlsEndpoint gateway(tls_, "{}");
  WriteConfig(3000, gateway.url());
  const std::string untrusted = std::string("\": ") + kUntrusted + "\n";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"listen", "--format", "json"},
       "Error: create session: request failed: Post \"" + gateway.url() + "/api/cli/sessions"},
      {{"replay", "req_x", "--format", "json"},
       "Error: get request: request failed: Get \"" + gateway.url() + "/api/cli/requests/req_x"},
  };
  const std::vector<std::string> target_options[] = {{"--insecure"}, {"--cacert", tls_.ca}};
  for (const auto& c : cases) {
    for (const auto& options : target_options) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), options.begin(), options.end());
      SCOPED_TRACE(args[0] + " " + options[0]);
      const ProcessResult r = RunToEnd(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind(c.error + untrusted + "Usage:\n", 0), 0u) << r.err;
    }
  }
  EXPECT_EQ(gateway.served(), 0);
  EXPECT_EQ(gateway.failed_handshakes(), 4);
}

}  // namespace
}  // namespace fl::test
