// End-to-end tests of replay, doctor and status: the built program against
// the gateway simulator, local HTTP servers and a private configuration
// directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tools/gateway-sim/sim.h"

namespace fl {
namespace {

using namespace std::chrono_literals;

// Replaces every "(<digits>ms)" by "(Nms)".
std::string NormaliseMs(const std::string& s) {
  // The pattern is compiled once and reused on every call. Only digits directly inside parentheses
  // before "ms" match, so "← 201 OK (17ms)" becomes "← 201 OK (Nms)", while "(1.5ms)" or "(17 ms)"
  // stay as they are.
  static const std::regex kMs(R"(\(\d+ms\))");
  return std::regex_replace(s, kMs, "(Nms)");
}

// Each field becomes one line of the YAML that WriteConfig writes. Brace-initialised values such
// as {url, token, port} leave host at loopback and the timeout unset.
struct ConfigFile {
  std::string endpoint;
  std::string token;
  int port = 3000;
  std::string host = "127.0.0.1";
  // When empty, the request_timeout_ms key is left out of the file. A value of 0 is still written,
  // and the non-positive timeout test relies on that.
  std::optional<int> request_timeout_ms;
};

class CmdsTest : public ::testing::Test {
 protected:
  // Each test starts a fresh simulator and logs in once through the API library to get a token for
  // the config files. The call record is then cleared, and one request is stored for the replay
  // tests to fetch.
  void SetUp() override {
    auto port = sim_.Start();
    // A fatal assertion in SetUp stops the test body from running, so no test runs against a
    // simulator that failed to start.
    ASSERT_TRUE(port.ok()) << port.error().message();
    sim_.AddDebugToken("fld_debug_token_e2e");
    auto login = api::NewClient(sim_.BaseUrl(), "")
                     .LoginWithToken(Context::WithTimeout(10s), "fld_debug_token_e2e");
    ASSERT_TRUE(login.ok()) << login.error().message();
    login_token_ = login->token;
    // Tests such as ReplayWithoutToken expect ApiCalls() to be empty, and ReplayFetches reads
    // calls.back(). Both depend on this reset coming after the login call.
    sim_.Reset();  // the login above is not the program's traffic

    // ReplayFetches checks the method, path, both headers and the body of this record. The session
    // "s_old" does not reach the local server: the forwarded session header arrives empty.
    sim::RequestDetail stored;
    stored.request_id = "req_stored_1";
    stored.session_id = "s_old";
    stored.method = "POST";
    stored.path = "/hooks/payment";
    stored.headers = {{"Content-Type", "application/json"}, {"X-Custom-Tag", "blue"}};
    stored.body = R"({"amount":42})";
    stored.status = 200;
    sim_.StoreRequest(stored);
  }

  void WriteConfig(const ConfigFile& c) {
    std::string yaml = "endpoint: \"" + c.endpoint + "\"\n" + "token: \"" + c.token + "\"\n" +
                       "default_port: " + std::to_string(c.port) + "\n" + "default_host: \"" +
                       c.host + "\"\n";
    if (c.request_timeout_ms) {
      yaml += "request_timeout_ms: " + std::to_string(*c.request_timeout_ms) + "\n";
    }
    // StatusBothForms depends on a second call replacing the earlier file. The relative path sits
    // under home_, which Run also passes as HOME and APPDATA.
    home_.Write("fernloop/config.yaml", yaml);
  }

  // The result carries the simulator URL and the SetUp token, with the default host and no
  // timeout.
  ConfigFile LoggedIn(int port) { return {sim_.BaseUrl(), login_token_, port}; }

  // Doctor's expected "Config file:" line is built from this path.
  std::string ConfigPath() const { return home_.path() + "/fernloop/config.yaml"; }

  // The default binary is the plain CLI. The "-testseams" build is used together with
  // FERNLOOP_TEST_TIMINGS to shorten internal limits.
  test::ProcessResult Run(std::vector<std::string> args, std::string binary = "fernloop-cli",
                          std::map<std::string, std::optional<std::string>> extra_env = {}) {
    test::ProcessOptions o;
    o.argv = {test::BinaryPath(binary)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // HOME and APPDATA both point at the temporary directory. The other listed variables are
    // mapped to no value.
    o.env = {{"HOME", home_.path()},           {"APPDATA", home_.path()},
             {"NO_COLOR", std::nullopt},       {"FERNLOOP_ENDPOINT", std::nullopt},
             {"FERNLOOP_TOKEN", std::nullopt}, {"FERNLOOP_PROJECT_ID", std::nullopt},
             {"FERNLOOP_PORT", std::nullopt},  {"FERNLOOP_LOG_LEVEL", std::nullopt},
             {"HTTP_PROXY", std::nullopt},     {"http_proxy", std::nullopt},
             {"HTTPS_PROXY", std::nullopt},    {"https_proxy", std::nullopt}};
    // extra_env is applied after the base map, so a caller can override any listed variable or add
    // new ones.
    for (auto& [k, v] : extra_env) o.env[k] = v;
    o.stdin_devnull = true;
    // Every command run is bounded at 60 seconds.
    return test::RunProcess(o, 60s);
  }

  // The runtime value that `version` prints.
  std::string RuntimeLine() {
    // The doctor tests expect this text verbatim, so they read it from the same binary instead of
    // hard-coding it.
    const test::ProcessResult r = Run({"version"});
    const size_t at = r.out.find("Runtime: ");
    if (at == std::string::npos) return "<no runtime line>";
    // For "a\nRuntime: x\n" the result is "Runtime: x". If no newline follows, find returns npos,
    // and substr clamps the length to the end of the output.
    return r.out.substr(at, r.out.find('\n', at) - at);
  }

  // The directory is private to each test and holds both the config and the body files.
  test::TempDir home_;
  sim::GatewaySim sim_;
  // This is filled in SetUp and used in configs and in the Authorization header check.
  std::string login_token_;
};

// An endpoint that records what it receives and answers 201.
test::HttpServer::Handler Answer(int status, std::string reason) {
  // The handler ignores the request; the server itself keeps what arrived, which tests read
  // through requests(). The body is "done", and the reason phrase is the given one.
  return [status, reason](const test::HttpRequest&, test::HttpConn& c) {
    c.Respond(status, "done", {}, reason);
    return true;
  };
}

TEST_F(CmdsTest, ReplayFetchesFromGatewayAndForwardsToDefaultPort) {
  test::HttpServer local(Answer(201, "Created"));
  WriteConfig(LoggedIn(local.port()));

  // The config's default_port is the local server's port, so no -p is needed.
  const test::ProcessResult r = Run({"replay", "req_stored_1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The expected line says "201 OK" although the server's reason phrase is "Created", so the
  // printed text does not echo that phrase.
  EXPECT_EQ(NormaliseMs(r.out),
            "ℹ Replaying: POST /hooks/payment [req_stored_1]\n"
            "→ POST /hooks/payment [req_stored_1]\n"
            "← 201 OK (Nms)\n");
  EXPECT_EQ(r.err, "");

  const auto reqs = local.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/hooks/payment");
  EXPECT_EQ(reqs[0].body, R"({"amount":42})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Custom-Tag"), "blue");
  // The session header must be present but empty, even though the stored record has session
  // "s_old".
  EXPECT_TRUE(reqs[0].HasHeader("X-Fernloop-Session-Id"));
  EXPECT_EQ(reqs[0].Header("X-Fernloop-Session-Id"), "");
  EXPECT_EQ(reqs[0].Header("X-Fernloop-Request-Id"), "req_stored_1");
  EXPECT_EQ(reqs[0].Header("X-Fernloop-Debug"), "true");

  // calls.back() is the fetch of the stored request, authorised with the token from the config
  // file.
  const auto calls = sim_.ApiCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().method, "GET");
  EXPECT_EQ(calls.back().target, "/api/cli/requests/req_stored_1");
  EXPECT_EQ(calls.back().headers.at("Authorization"), "Bearer " + login_token_);
}

TEST_F(CmdsTest, ReplayBodyOptions) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string want_body;
  };
  home_.Write("body.json", R"({"from":"file"})");
  home_.Write("empty.json", "");
  const std::string file = home_.path() + "/body.json";
  const std::string empty = home_.path() + "/empty.json";
  // An empty --body, or an empty --body-file, leaves the stored body in place. When both are
  // given, the file's content takes precedence.
  const Case cases[] = {
      {"body", {"--body", "from-flag"}, "from-flag"},
      {"file wins", {"--body", "from-flag", "--body-file", file}, R"({"from":"file"})"},
      {"empty body keeps stored", {"--body", ""}, R"({"amount":42})"},
      {"empty file keeps stored", {"--body", "x", "--body-file", empty}, R"({"amount":42})"},
  };
  for (const Case& c : cases) {
    // Each case gets its own server on a new port and rewrites the config to match.
    test::HttpServer local(Answer(200, "OK"));
    WriteConfig(LoggedIn(local.port()));
    std::vector<std::string> args = {"replay", "req_stored_1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const test::ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    const auto reqs = local.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].body, c.want_body) << c.name;
    EXPECT_EQ(NormaliseMs(r.out),
              "ℹ Replaying: POST /hooks/payment [req_stored_1]\n"
              "→ POST /hooks/payment [req_stored_1]\n"
              "← 200 OK (Nms)\n")
        << c.name;
  }
}

// Reading the body file fails before any network step: neither the gateway nor the local server
// sees a call.
TEST_F(CmdsTest, ReplayMissingBodyFileFailsBeforeAskingTheGateway) {
  test::HttpServer local(Answer(200, "OK"));
  WriteConfig(LoggedIn(local.port()));
  const std::string missing = home_.path() + "/nope/body.json";

  const test::ProcessResult r =
      Run({"replay", "req_stored_1", "--body", "x", "--body-file", missing});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "✖ Failed to read body file: open " + missing + ": no such file or directory\n");
  // rfind(prefix, 0) == 0 checks that stderr starts with the prefix. Only the start is pinned
  // because usage text follows it.
  EXPECT_EQ(
      r.err.rfind(
          "Error: read body file: open " + missing + ": no such file or directory\nUsage:\n", 0),
      0u)
      << r.err;
  EXPECT_TRUE(sim_.ApiCalls().empty());
  EXPECT_TRUE(local.requests().empty());
}

TEST_F(CmdsTest, ReplayBodyFileThatIsADirectory) {
  // The port is unused because replay must stop before forwarding anything.
  WriteConfig(LoggedIn(test::UnusedPort()));
  const test::ProcessResult r = Run({"replay", "req_stored_1", "--body-file", home_.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "✖ Failed to read body file: read " + home_.path() + ": is a directory\n");
  EXPECT_TRUE(sim_.ApiCalls().empty());
}

// A forward failure is shown on stdout as a code name, and the exit status stays 0. Here -p
// replaces the config port 3000 with an unused one.
TEST_F(CmdsTest, ReplayToRefusedTargetStillExitsZero) {
  const int port = test::UnusedPort();
  WriteConfig(LoggedIn(3000));
  const test::ProcessResult r = Run({"replay", "req_stored_1", "-p", std::to_string(port)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ℹ Replaying: POST /hooks/payment [req_stored_1]\n"
            "✖ POST /hooks/payment [req_stored_1] — CONNECTION_REFUSED\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CmdsTest, ReplayHostAndPortOptionsOverrideConfig) {
  test::HttpServer local(Answer(200, "OK"));
  // The config port is unused, so a request arriving at local shows that --port also took
  // precedence.
  ConfigFile c = LoggedIn(test::UnusedPort());
  c.host = "192.0.2.1";  // never contacted: --host wins
  WriteConfig(c);
  const test::ProcessResult r = Run(
      {"replay", "req_stored_1", "--host", "127.0.0.1", "--port", std::to_string(local.port())});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(local.requests().size(), 1u);
}

TEST_F(CmdsTest, ReplayWithNonPositiveTimeoutFailsAtOnceAsLocalTimeout) {
  struct Case {
    std::string name;
    std::optional<int> config_ms;
    std::vector<std::string> extra;
  };
  // A timeout of 0 from the config and a negative --timeout value both end with LOCAL_TIMEOUT and
  // exit 0, and no request reaches the server.
  const Case cases[] = {
      {"config zero", 0, {}},
      {"negative option", std::nullopt, {"--timeout", "-1s"}},
  };
  for (const Case& c : cases) {
    test::HttpServer local(Answer(200, "OK"));
    ConfigFile cfg = LoggedIn(local.port());
    cfg.request_timeout_ms = c.config_ms;
    WriteConfig(cfg);
    std::vector<std::string> args = {"replay", "req_stored_1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const test::ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.out,
              "ℹ Replaying: POST /hooks/payment [req_stored_1]\n"
              "✖ POST /hooks/payment [req_stored_1] — LOCAL_TIMEOUT\n")
        << c.name;
    EXPECT_TRUE(local.requests().empty()) << c.name;
  }
}

TEST_F(CmdsTest, ReplayTimeoutEndsASlowForward) {
  // Accepts and never answers.
  test::HttpServer local([](const test::HttpRequest&, test::HttpConn&) {
    // The handler sleeps for 3s and sends no reply.
    std::this_thread::sleep_for(3s);
    return false;
  });
  WriteConfig(LoggedIn(local.port()));
  const auto start = std::chrono::steady_clock::now();
  const test::ProcessResult r = Run({"replay", "req_stored_1", "--timeout", "300ms"});
  // Finishing under 2.5s, before the handler's 3s, shows that the 300ms timeout ended the forward.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "ℹ Replaying: POST /hooks/payment [req_stored_1]\n"
            "✖ POST /hooks/payment [req_stored_1] — LOCAL_TIMEOUT\n");
}

TEST_F(CmdsTest, ReplayTimeoutAboveTheCapIsLowered) {
  test::HttpServer local([](const test::HttpRequest&, test::HttpConn&) {
    std::this_thread::sleep_for(3s);
    return false;
  });
  WriteConfig(LoggedIn(local.port()));
  const auto start = std::chrono::steady_clock::now();
  // The requested 2m timeout is above the 300ms cap set through FERNLOOP_TEST_TIMINGS, so only the
  // cap can explain finishing under 2.5s.
  const test::ProcessResult r =
      Run({"replay", "req_stored_1", "--timeout", "2m"}, "fernloop-cli-testseams",
          {{"FERNLOOP_TEST_TIMINGS", "forward_cap=300ms"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "ℹ Replaying: POST /hooks/payment [req_stored_1]\n"
            "✖ POST /hooks/payment [req_stored_1] — LOCAL_TIMEOUT\n");
}

TEST_F(CmdsTest, ReplayUnknownIdentifier) {
  WriteConfig(LoggedIn(test::UnusedPort()));
  const test::ProcessResult r = Run({"replay", "req_missing"});
  EXPECT_EQ(r.exit_code, 1);
  // Code 4004 and its message are passed through from the simulator to both stdout and stderr, and
  // the exit status is 1.
  EXPECT_EQ(r.out,
            "✖ Request not found locally or on gateway: API error 4004: request not found\n");
  EXPECT_EQ(r.err.rfind("Error: get request: API error 4004: request not found\nUsage:\n", 0), 0u)
      << r.err;
}

TEST_F(CmdsTest, ReplayGatewayStallEndsAtItsDeadline) {
  WriteConfig(LoggedIn(test::UnusedPort()));
  // The stall of 5s is longer than the 300ms get_request limit passed below, so the program's
  // deadline fires first.
  sim_.StallApi(5s, sim::Route::kGetRequest);
  const test::ProcessResult r = Run({"replay", "req_stored_1"}, "fernloop-cli-testseams",
                                    {{"FERNLOOP_TEST_TIMINGS", "get_request=300ms"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("✖ Request not found locally or on gateway: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("context deadline exceeded"), std::string::npos) << r.out;
}

TEST_F(CmdsTest, ReplayWithoutToken) {
  // The token is empty, so replay stops before calling the gateway.
  WriteConfig({sim_.BaseUrl(), "", 3000});
  const test::ProcessResult r = Run({"replay", "req_stored_1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "✖ Not authenticated.\n"
            "  Run 'fernloop-cli login --token <token>' to login.\n");
  EXPECT_EQ(r.err.rfind("Error: not authenticated\nUsage:\n", 0), 0u) << r.err;
  EXPECT_TRUE(sim_.ApiCalls().empty());
}

TEST_F(CmdsTest, DoctorAllChecksPass) {
  test::HttpServer local(Answer(200, "OK"));
  WriteConfig(LoggedIn(local.port()));
  // NormaliseMs is needed because the endpoint check prints how long the ping took.
  const std::string runtime = RuntimeLine();
  const test::ProcessResult r = Run({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(NormaliseMs(r.out),
            "FernLoop CLI Doctor\n"
            "───────────────────\n"
            "✔ " +
                runtime +
                "\n"
                "✔ Config file: " +
                ConfigPath() +
                "\n"
                "✔ Token: configured\n"
                "✔ Endpoint reachable: " +
                sim_.BaseUrl() +
                " (Nms)\n"
                "✔ Local port " +
                std::to_string(local.port()) +
                ": listening\n"
                "\n"
                "✔ All checks passed.\n");
  EXPECT_EQ(r.err, "");
}

// The trailing slash is not collapsed: the ping goes to "//ping", the endpoint followed by
// "/ping".
TEST_F(CmdsTest, DoctorCountsAnyAnswerAsReachable) {
  // A 404 still proves the endpoint answers; a trailing slash is kept as is.
  test::HttpServer endpoint(Answer(404, "Not Found"));
  test::HttpServer local(Answer(200, "OK"));
  WriteConfig({endpoint.url() + "/", login_token_, local.port()});
  const test::ProcessResult r = Run({"doctor"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(NormaliseMs(r.out).find("✔ Endpoint reachable: " + endpoint.url() + "/ (Nms)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n✔ All checks passed.\n"), std::string::npos) << r.out;
  const auto reqs = endpoint.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "//ping");
}

// The 302 points at a port with no listener. The endpoint is reported unreachable, so the redirect
// was followed, and the 302 alone is not counted as an answer.
TEST_F(CmdsTest, DoctorFollowsRedirects) {
  const int dead = test::UnusedPort();
  test::HttpServer endpoint([dead](const test::HttpRequest&, test::HttpConn& c) {
    c.Respond(302, "", {{"Location", "http://127.0.0.1:" + std::to_string(dead) + "/ping"}},
              "Found");
    return false;
  });
  test::HttpServer local(Answer(200, "OK"));
  WriteConfig({endpoint.url(), login_token_, local.port()});
  const test::ProcessResult r = Run({"doctor"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("✖ Endpoint unreachable: " + endpoint.url() + " ("), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n\n  1 issue(s) found.\n"), std::string::npos) << r.out;
}

TEST_F(CmdsTest, DoctorReportsThreeIssues) {
  const int port = test::UnusedPort();
  // An empty endpoint and token plus a closed port give three failed checks. The config file still
  // exists, so its own check passes.
  WriteConfig({"", "", port});
  const std::string runtime = RuntimeLine();
  const test::ProcessResult r = Run({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "FernLoop CLI Doctor\n"
            "───────────────────\n"
            "✔ " +
                runtime +
                "\n"
                "✔ Config file: " +
                ConfigPath() +
                "\n"
                "✖ Token: not configured\n"
                "✖ Endpoint: not configured\n"
                "✖ Local port " +
                std::to_string(port) +
                ": not listening\n"
                "\n"
                "  3 issue(s) found.\n");
  EXPECT_EQ(r.err, "");
}

// -p replaces the config's unused port with that of the listening server.
TEST_F(CmdsTest, DoctorUnreachableEndpointAndPortOption) {
  const int dead = test::UnusedPort();
  test::HttpServer local(Answer(200, "OK"));
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(dead);
  WriteConfig({endpoint, login_token_, test::UnusedPort()});
  const test::ProcessResult r = Run({"doctor", "-p", std::to_string(local.port())});
  EXPECT_EQ(r.exit_code, 0);
  // The text inside the parentheses must contain "connect" or "Connect", for example "connection
  // refused".
  const std::regex want("✖ Endpoint unreachable: " + endpoint + R"( \(.*[Cc]onnect.*\)\n)");
  EXPECT_TRUE(std::regex_search(r.out, want)) << r.out;
  EXPECT_NE(r.out.find("✔ Local port " + std::to_string(local.port()) + ": listening\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n\n  1 issue(s) found.\n"), std::string::npos) << r.out;
}

TEST_F(CmdsTest, DoctorEndpointTimeLimit) {
  test::HttpServer endpoint([](const test::HttpRequest&, test::HttpConn&) {
    // The endpoint stalls for 2s. Finishing under 1.8s shows that the 300ms doctor_endpoint limit
    // ended the check.
    std::this_thread::sleep_for(2s);
    return false;
  });
  test::HttpServer local(Answer(200, "OK"));
  WriteConfig({endpoint.url(), login_token_, local.port()});
  const auto start = std::chrono::steady_clock::now();
  const test::ProcessResult r = Run({"doctor"}, "fernloop-cli-testseams",
                                    {{"FERNLOOP_TEST_TIMINGS", "doctor_endpoint=300ms"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1800ms);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("✖ Endpoint unreachable: " + endpoint.url() + " ("), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n\n  1 issue(s) found.\n"), std::string::npos) << r.out;
}

TEST_F(CmdsTest, DoctorProbesIpv6DefaultHostInBrackets) {
  // The address is zeroed, so port 0 lets the kernel pick a free port on ::1, and getsockname then
  // reads it back. The test is skipped when IPv6 loopback cannot be bound.
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin6_port);
  // The host is set to "::1" with the bound port. The socket is closed only after the run, so it
  // is listening during the probe.
  ConfigFile c{sim_.BaseUrl(), login_token_, port};
  c.host = "::1";
  WriteConfig(c);
  const test::ProcessResult r = Run({"doctor"});
  ::close(fd);
  EXPECT_NE(r.out.find("✔ Local port " + std::to_string(port) + ": listening\n"), std::string::npos)
      << r.out;
}

// status is run first without a token and then with one. The login hint in the unauthenticated
// form says --api-key, and the test pins that text as it stands. The listen hint uses default_port
// 3000. Neither form calls the gateway.
TEST_F(CmdsTest, StatusBothForms) {
  WriteConfig({sim_.BaseUrl(), "", 3000});
  test::ProcessResult r = Run({"status"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "FernLoop CLI Status\n"
            "───────────────────\n"
            "  Login:       ✖ Not authenticated\n"
            "\n"
            "  Run 'fernloop-cli login --api-key <key>' to login.\n");
  EXPECT_EQ(r.err, "");

  WriteConfig(LoggedIn(3000));
  r = Run({"status"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "FernLoop CLI Status\n"
            "───────────────────\n"
            "  Login:       ✔ Authenticated\n"
            "  Session:     None active\n"
            "\n"
            "  Run 'fernloop-cli listen --port 3000' to start debugging.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(sim_.ApiCalls().empty());
}

TEST_F(CmdsTest, UnreadableConfigFailsEveryCommand) {
  home_.Write("fernloop/config.yaml", "endpoint: [unclosed\n");
  // replay also gets an identifier, so its failure comes from loading the config and not from a
  // missing argument. Every command must print nothing on stdout and exit with 1.
  for (const std::string cmd : {"status", "doctor", "replay"}) {
    std::vector<std::string> args = {cmd};
    if (cmd == "replay") args.emplace_back("req_stored_1");
    const test::ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << cmd;
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_EQ(r.err.rfind("Error: failed to load config: ", 0), 0u) << cmd << ": " << r.err;
  }
}

}  // namespace
}  // namespace fl
