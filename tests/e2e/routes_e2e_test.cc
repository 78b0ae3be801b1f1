// End-to-end tests of --route: deliveries under a path prefix go to the local
// service their route names, in every output format, on listen and replay;
// unusable routes stop the command before a session exists. The built
// program runs against the gateway simulator and local HTTP servers that
// record what they got.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/formats_fixture.h"

namespace fl::test {
namespace {

using namespace std::chrono_literals;

// The request lines a server got, as "METHOD target request-id".
std::vector<std::string> Got(const HttpServer& server) {
  std::vector<std::string> got;
  for (const HttpRequest& r : server.requests()) {
    got.push_back(r.method + " " + r.target + " " + r.Header("X-FernLoop-Request-ID"));
  }
  return got;
}

// The type of a relay reply's payload, and its error code when it has one.
std::string ReplyOutcome(const std::string& reply) {
  boost::system::error_code ec;
  json::value v = json::parse(reply, ec);
  if (ec || !v.is_object() || !v.as_object().contains("payload")) return "<bad reply> " + reply;
  const json::object& payload = v.as_object().at("payload").as_object();
  std::string out = Str(payload, "type");
  if (payload.contains("error_code")) out += " " + Str(payload, "error_code");
  return out;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Compact lines with their clock and duration as placeholders.
std::string Normalized(const std::string& out) {
  const std::string timed =
      std::regex_replace(out, std::regex(R"(\d\d:\d\d:\d\d\.\d{3}  )"), "<time>  ");
  return std::regex_replace(timed, std::regex(R"(  \d+ms  )"), "  Nms  ");
}

class RoutesTest : public FormatsTest {};

TEST_F(RoutesTest, ThreeRoutesAndAFallbackInEveryFormat) {
  for (const std::string format : {"text", "compact", "json"}) {
    SCOPED_TRACE(format);
    sim_.Reset();
    HttpServer billing(Answer(200, "OK", "billing"));
    HttpServer mail(Answer(201, "Created", "mail"));
    HttpServer mail_v2(Answer(202, "Accepted", "v2"));
    HttpServer fallback(Answer(204, "No Content", ""));
    HttpServer endpoint(Answer(200, "OK", "endpoint"));
    WriteConfig(fallback.port());
    const std::string fb = fallback.url();
    auto p = Start({"listen", "--format", format, "--route", "/billing=" + billing.url(),
                    // The longer prefix wins whatever the order.
                    "--route", "/mail/v2=" + mail_v2.url() + "/", "--route",
                    "/mail=" + mail.url() + "/ignored?x=1"});
    if (format == "json") {
      ServeReadyJson(*p);
    } else {
      ServeReady(*p);
    }

    const struct {
      sim::Delivery delivery;
      std::string reply;
      std::string target;
    } cases[] = {
        {MakeDelivery("req_bill", "", "/billing/invoices", "POST"), "relay.response",
         billing.url() + "/billing/invoices"},
        // Not at a segment boundary: the fallback.
        {MakeDelivery("req_billx", "", "/billingx", "GET"), "relay.response", fb + "/billingx"},
        // The route wins over the delivery's endpoint URL and its query.
        {MakeDelivery("req_mail", endpoint.url() + "/hooks?a=1", "/mail", "PUT"), "relay.response",
         mail.url() + "/mail"},
        {[&] {
           sim::Delivery d = MakeDelivery("req_v2", "", "/mail/v2/send", "POST");
           d.query = {{"b", "2 3"}};
           return d;
         }(),
         "relay.response", mail_v2.url() + "/mail/v2/send?b=2+3"},
        // No route: its endpoint URL, as without routes.
        {MakeDelivery("req_end", endpoint.url() + "/hooks?a=1", "/mailbox", "GET"),
         "relay.response", endpoint.url() + "/mailbox?a=1"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(ReplyOutcome(Deliver(c.delivery)), c.reply) << c.delivery.request_id;
    }
    const ProcessResult r = Finish(*p);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    EXPECT_EQ(Got(billing), std::vector<std::string>{"POST /billing/invoices req_bill"});
    EXPECT_EQ(Got(mail), std::vector<std::string>{"PUT /mail req_mail"});
    EXPECT_EQ(Got(mail_v2), std::vector<std::string>{"POST /mail/v2/send?b=2+3 req_v2"});
    EXPECT_EQ(Got(fallback), std::vector<std::string>{"GET /billingx req_billx"});
    EXPECT_EQ(Got(endpoint), std::vector<std::string>{"GET /mailbox?a=1 req_end"});

    const std::string routes = "  Route:         /billing → " + billing.url() +
                               "\n"
                               "  Route:         /mail/v2 → " +
                               mail_v2.url() +
                               "\n"
                               "  Route:         /mail → " +
                               mail.url() + "\n";
    const std::string announcement =
        ReplaceAll(Announcement(fb), "  Debug URL:", routes + "  Debug URL:");
    if (format == "text") {
      const std::string out = ReplaceAll(r.out, sid_, "<sid>");
      EXPECT_EQ(out.rfind(announcement, 0), 0u) << out;
      for (const auto& c : cases) {
        EXPECT_EQ(Count(out, "  Request ID:    " + c.delivery.request_id +
                                 "\n"
                                 "  Method:        " +
                                 c.delivery.method + "\n"),
                  1u)
            << c.delivery.request_id;
        EXPECT_EQ(Count(out, "  Request Target: " + c.target + "\n"), 1u) << out;
      }
    } else if (format == "compact") {
      std::string want = announcement;
      const char* statuses[] = {"200 OK", "204 No Content", "201 Created", "202 Accepted",
                                "200 OK"};
      // A routed delivery shows where it went in place of its path.
      const char* shown[] = {"", "/billingx", "", "", "/mailbox"};
      for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        want += "<time>  " + c.delivery.method + "  " +
                (shown[i][0] != 0 ? std::string(shown[i]) : c.target) + "  →  " + statuses[i] +
                "  Nms  " + c.delivery.request_id + "\n";
      }
      want += kFarewell;
      EXPECT_EQ(Normalized(ReplaceAll(r.out, sid_, "<sid>")), want);
    } else {
      const auto lines = JsonLines(r.out);
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(KeysOf(lines[0]), (Keys{"type", "time", "session_id", "debug_url",
                                        "fallback_target", "expires_at", "routes"}));
      EXPECT_EQ(json::serialize(lines[0].at("routes")),
                R"([{"prefix":"/billing","url":")" + billing.url() +
                    R"("},{"prefix":"/mail/v2","url":")" + mail_v2.url() +
                    R"("},{"prefix":"/mail","url":")" + mail.url() + R"("}])");
      ExpectWellFormed(std::vector<json::object>(lines.begin() + 1, lines.end()));
      std::vector<std::string> targets;
      for (const json::object& o : lines) {
        if (Str(o, "type") == "delivery.received") {
          targets.push_back(Str(o, "request_id") + " " + Str(o, "target"));
        }
      }
      std::vector<std::string> want;
      for (const auto& c : cases) want.push_back(c.delivery.request_id + " " + c.target);
      EXPECT_EQ(Lines(targets), Lines(want));
    }
  }
}

TEST_F(RoutesTest, RoutesThatAreDownOrSlowFailOnlyTheirDeliveries) {
  std::atomic<bool> stop{false};
  HttpServer slow([&stop](const HttpRequest&, HttpConn& c) {
    for (int i = 0; i < 200 && !stop; ++i) std::this_thread::sleep_for(50ms);
    c.Respond(200, "late");
    return false;
  });
  HttpServer fallback(Answer(200, "OK", "fine"));
  const std::string down = "http://127.0.0.1:" + std::to_string(UnusedPort());
  WriteConfig(fallback.port());
  auto p = Start({"listen", "--route", "/down=" + down, "--route", "/slow=" + slow.url()});
  ServeReady(*p);

  EXPECT_EQ(ReplyOutcome(Deliver(MakeDelivery("req_down", "", "/down/x", "POST"))),
            "relay.error CONNECTION_REFUSED");
  sim::Delivery s = MakeDelivery("req_slow", "", "/slow", "POST");
  s.timeout_ms = 300;
  EXPECT_EQ(ReplyOutcome(Deliver(s)), "relay.error LOCAL_TIMEOUT");
  stop = true;
  // The session goes on.
  EXPECT_EQ(ReplyOutcome(Deliver(MakeDelivery("req_ok", "", "/downstairs", "POST"))),
            "relay.response");
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Got(fallback), std::vector<std::string>{"POST /downstairs req_ok"});
  EXPECT_EQ(Got(slow), std::vector<std::string>{"POST /slow req_slow"});
  const std::string out = std::regex_replace(r.out, std::regex(R"(\d+ms\n)"), "Nms\n");
  for (const auto& [rid, path, target, error] :
       {std::tuple{"req_down", "/down/x", down + "/down/x", "CONNECTION_REFUSED"},
        std::tuple{"req_slow", "/slow", slow.url() + "/slow", "LOCAL_TIMEOUT"}}) {
    EXPECT_EQ(
        Count(out, std::string("Forward Error\n───────────────────\n") + "  Request ID:    " + rid +
                       "\n"
                       "  Method:        POST\n"
                       "  Endpoint Path: " +
                       path + "\n  Request Target: " + target + "\n  Error:         " + error +
                       "\n  Duration:      Nms\n"),
        1u)
        << out;
  }
}

TEST_F(RoutesTest, BadRoutesAreOptionErrorsBeforeASessionIsCreated) {
  WriteConfig(3000);
  const std::string want_equals = "want PREFIX=URL, such as /billing=http://127.0.0.1:4001";
  const struct {
    std::vector<std::string> routes;
    std::string shown, why;
  } cases[] = {
      {{"/billing"}, "/billing", want_equals},
      {{"billing=http://127.0.0.1:4001"},
       "billing=http://127.0.0.1:4001",
       "prefix \"billing\" does not start with \"/\""},
      {{"/b=ftp://127.0.0.1:4001"}, "/b=ftp://127.0.0.1:4001", "unsupported URL scheme \"ftp\""},
      {{"/b=127.0.0.1:4001"},
       "/b=127.0.0.1:4001",
       "parse \"127.0.0.1:4001\": first path segment in URL cannot contain colon"},
      {{"/b=http:///x"}, "/b=http:///x", "missing host in URL"},
      {{"/b="}, "/b=", "missing URL"},
      // The password stays off the screen.
      {{"/b=socks5://user:s3cret@127.0.0.1:1080"},
       "/b=socks5://user:***@127.0.0.1:1080",
       "unsupported URL scheme \"socks5\""},
      {{"/billing=http://127.0.0.1:4001", "/billing=http://127.0.0.1:4002"},
       "/billing=http://127.0.0.1:4002",
       "duplicate prefix \"/billing\""},
      {{"/billing/=http://127.0.0.1:4001", "/mail=http://127.0.0.1:4003",
        "/billing=http://127.0.0.1:4002"},
       "/billing=http://127.0.0.1:4002",
       "duplicate prefix \"/billing\""},
  };
  for (const std::string command : {"listen", "replay"}) {
    for (const auto& c : cases) {
      std::vector<std::string> args = {command};
      if (command == "replay") args.emplace_back("req_any");
      for (const std::string& route : c.routes) {
        args.emplace_back("--route");
        args.push_back(route);
      }
      SCOPED_TRACE(command + " " + c.routes.back());
      const ProcessResult r = RunToEnd(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("Error: invalid argument \"" + c.shown +
                                "\" for \"--route\" flag: " + c.why + "\nUsage:\n",
                            0),
                0u)
          << r.err;
      EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
    }
  }
  EXPECT_TRUE(sim_.ApiCalls().empty());
  EXPECT_TRUE(sim_.Sessions().empty());
}

TEST_F(RoutesTest, ReplayReachesTheRoutedServer) {
  sim::RequestDetail stored;
  stored.request_id = "req_stored";
  stored.method = "POST";
  stored.path = "/billing/pay";
  stored.body = "{}";
  sim_.StoreRequest(stored);
  HttpServer billing(Answer(201, "Created", "billed"));
  HttpServer fallback(Answer(200, "OK", "fallback"));
  WriteConfig(fallback.port());
  const struct {
    std::string format, want;
  } cases[] = {
      {"text",
       "ℹ Replaying: POST /billing/pay [req_stored]\n→ POST /billing/pay [req_stored]\n← 201 OK "
       "(Nms)\n"},
      {"compact",
       "<time>  POST  " + billing.url() + "/billing/pay  →  201 Created  Nms  req_stored\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const ProcessResult r =
        RunToEnd({"replay", "req_stored", "--format", c.format, "--route",
                  "/mail=http://127.0.0.1:1", "--route", "/billing=" + billing.url()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::regex_replace(Normalized(r.out), std::regex(R"(\(\d+ms\))"), "(Nms)"), c.want);
  }
  EXPECT_EQ(Got(billing), (std::vector<std::string>{"POST /billing/pay req_stored",
                                                    "POST /billing/pay req_stored"}));
  EXPECT_TRUE(fallback.requests().empty());
}

}  // namespace
}  // namespace fl::test
