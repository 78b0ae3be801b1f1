// relay_bench: measures what fernloop-cli adds on top of an endpoint.
//
// Embeds the gateway simulator, starts nginx (the endpoint, and a second
// nginx server block as a reverse proxy in front of it) and fernloop-cli
// listen, then relays deliveries through the simulator and times each one
// from the simulator's side (relay.request sent to reply received). The
// same run measures nginx directly and through the proxy with wrk, the
// simulator alone against a trivial in-process responder, a slow-endpoint
// load, a standard output that stops being read for a while, and the
// start-up time of `fernloop-cli version`. Prints one table.
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX, for sigaction and kill
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "endpoints.h"
#include "process.h"
#include "session/output_writer.h"
#include "sim.h"
#include "stalled_output.h"
#include "traffic.h"

namespace {

using namespace bench;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Holds the run settings from the command line. Parse requires n, concurrency, rate, rate_count,
// paced_runs, slow and stall_seconds to be at least one.
struct Args {
  // Deliveries in the burst and in the simulator-alone run; the warm-up sends at most 1000 of
  // them.
  int n = 20000;
  // Deliveries in flight during the burst and simulator-alone runs, and the number of connections
  // wrk opens.
  int concurrency = 64;
  int rate = 100;        // deliveries per second of the latency runs and the stall
  int rate_count = 500;  // deliveries of each latency run
  int paced_runs = 5;    // latency runs in a row, after the burst
  int slow = 1000;       // deliveries in flight in the slow-endpoint phase
  int wrk_seconds = 5;
  int stall_seconds = 60;  // how long standard output is not read
  bool slow_phase = true;
  bool wrk_phase = true;
  bool stall_phase = true;
  // Path of fernloop-cli; when left empty, Parse fills in the file of that name beside this
  // binary.
  std::string cli;
  std::string nginx = "nginx";
  std::string wrk = "wrk";
  std::string hyperfine = "hyperfine";
};

// --- wrk ---------------------------------------------------------------------

double WrkMs(const std::string& text) {
  // atof reads the leading number and ignores the unit, which then scales it to milliseconds:
  // "850.00us" gives 0.85, "1.20ms" gives 1.2 and "1.05s" gives 1050. The "us" and "ms" checks
  // must come first because both also contain an 's'. A number with no unit is kept as it is.
  double v = std::atof(text.c_str());
  if (text.find("us") != std::string::npos) return v / 1000;
  if (text.find("ms") != std::string::npos) return v;
  if (text.find('s') != std::string::npos) return v * 1000;
  return v;
}

Figures Wrk(const Args& a, const std::string& dir, int port) {
  // The Lua script makes wrk send the same POST /webhook with the same body that the relay runs
  // deliver.
  std::string script = dir + "/post.lua";
  std::ofstream(script) << "wrk.method = \"POST\"\nwrk.path = \"/webhook\"\n"
                        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                        << "wrk.body = '" << kBody << "'\n";
  // wrk threads are capped at two and at the connection count, since a thread with no connection
  // would be idle.
  const int threads = std::min(2, a.concurrency);
  std::string out =
      RunCapture({a.wrk, "-t" + std::to_string(threads), "-c" + std::to_string(a.concurrency),
                  "-d" + std::to_string(a.wrk_seconds) + "s", "--latency", "-s", script,
                  "http://127.0.0.1:" + std::to_string(port) + "/"},
                 dir + "/wrk.out");
  Figures f;
  std::istringstream in(out);
  std::string line;
  // Each line is split into its first two words. "Requests/sec: 12345.67" gives the throughput,
  // and the latency lines "50% 1.23ms" and "99% ..." give the percentiles. Only the throughput
  // line marks the figures valid.
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string k, v;
    w >> k >> v;
    if (k == "Requests/sec:") f.per_second = std::atof(v.c_str()), f.valid = true;
    if (k == "50%") f.p50_ms = WrkMs(v);
    if (k == "99%") f.p99_ms = WrkMs(v);
  }
  // Invalid figures print as dashes in the table, so the run carries on.
  if (!f.valid) std::cerr << "relay_bench: wrk gave no figures:\n" << out;
  return f;
}

// --- the program under test --------------------------------------------------

struct Cli {
  // The running listen process; out_path is the file that takes its output, which StartListen and
  // main search for expected text.
  Child child;
  std::string out_path;
};

Cli StartListen(const Args& a, const std::string& dir, const fl::sim::GatewaySim& sim, int port,
                const std::string& name) {
  std::string home = dir + "/" + name;
  fs::create_directories(home);
  Cli cli;
  cli.out_path = dir + "/" + name + ".out";
  // Counting accepted relay connections before the launch sets the wait target to one more than
  // that. This also works for the later listener of the slow phase.
  const int before = sim.RelayConnectionsAccepted();
  cli.child = Child(ListenArgv(a.cli, sim, port), cli.out_path, ListenEnv(home));
  if (!sim.WaitForRelayConnection(before + 1, 10s)) {
    Die("fernloop-cli listen did not connect:\n" + ReadFile(cli.out_path));
  }
  // Then polls up to 200 times, 10 ms apart (about 2 s), for the text announcing the listener is
  // ready, and returns either way.
  for (int i = 0;
       i < 200 && ReadFile(cli.out_path).find("Waiting for requests") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return cli;
}

// --- the simulator alone -----------------------------------------------------

// Stands in for the program: answers every relay.request at once with a
// fixed relay.response, on one thread.
class TrivialResponder {
 public:
  // Sets up a session as the program does: it logs in with the debug token the simulator accepts,
  // creates a session, and connects to the session's WebSocket URL. The token goes both in the
  // query and in a bearer header. All I/O here is blocking, and the reader thread starts only once
  // the handshake is done.
  explicit TrivialResponder(const std::string& base) : ws_(io_) {
    auto login = json::parse(
        HttpPost(base + "/api/cli/auth/login", std::string(R"({"token":")") + kToken + "\"}"));
    std::string token(login.at("data").at("token").as_string());
    auto session = json::parse(HttpPost(base + "/api/cli/sessions", "{}", token));
    session_id_ = std::string(session.at("data").at("session_id").as_string());
    std::string url(session.at("data").at("ws_url").as_string());
    // ws://host:port/path
    std::string rest = url.substr(5);
    std::string authority = rest.substr(0, rest.find('/'));
    std::string target = rest.substr(authority.size()) + "?token=" + token;
    auto colon = authority.rfind(':');
    tcp::resolver r(io_);
    auto eps = r.resolve(authority.substr(0, colon), authority.substr(colon + 1));
    asio::connect(ws_.next_layer(), eps);
    // No Nagle delay, so each small reply frame goes out at once; latency is measured per frame.
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.set_option(
        beast::websocket::stream_base::decorator([token](beast::websocket::request_type& req) {
          req.set(beast::http::field::authorization, "Bearer " + token);
        }));
    ws_.handshake(authority, target);
    ws_.text(true);
    thread_ = std::thread([this] { Run(); });
  }
  // Shutting the socket down makes the blocking read in Run fail, which ends the thread so that
  // join returns.
  ~TrivialResponder() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    thread_.join();
  }

 private:
  // Frames without a request_id are skipped. The others are answered at once, with the id found by
  // text search rather than a JSON parse.
  void Run() {
    beast::flat_buffer buf;
    for (;;) {
      beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) return;
      std::string text = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      auto at = text.find("\"request_id\":\"");
      if (at == std::string::npos) continue;
      // 14 is the length of the searched key, including the quote that opens the value. So at
      // points at the id's first character, and the id runs to the next quote.
      at += 14;
      std::string id = text.substr(at, text.find('"', at) - at);
      std::string payload = R"({"type":"relay.response","request_id":")" + id +
                            R"(","session_id":")" + session_id_ +
                            R"(","status":200,"body":"{\"ok\":true}","duration_ms":0})";
      // The envelope carries the type and both ids, with the relay.response payload (status 200
      // and a fixed JSON body) nested under "payload".
      std::string reply = R"({"type":"relay.response","request_id":")" + id +
                          R"(","session_id":")" + session_id_ + R"(","payload":)" + payload + "}";
      ws_.write(asio::buffer(reply), ec);
      if (ec) return;
    }
  }

  // io_ must be declared before ws_, which is constructed from it; thread_ comes last, after
  // everything Run uses.
  asio::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
  std::string session_id_;
  std::thread thread_;
};

// --- start-up ----------------------------------------------------------------

double StartupMedianMs(const Args& a, const std::string& dir) {
  // hyperfine runs `version` without a shell (-N), with 10 warm-up and 200 timed runs. Its JSON
  // export holds results[0].median in seconds, hence the factor of 1000.
  std::string out = dir + "/hyperfine.json";
  std::string home = dir + "/version-home";
  fs::create_directories(home);
  RunCapture({a.hyperfine, "-N", "--warmup", "10", "--runs", "200", "--export-json", out,
              a.cli + " version"},
             dir + "/hyperfine.out");
  std::error_code ec;
  json::value v = json::parse(ReadFile(out), ec);
  // If the export is missing or not a JSON object, start-up is timed here instead.
  if (!ec && v.is_object()) {
    return v.at("results").at(0).at("median").to_number<double>() * 1000;
  }
  // No hyperfine: time the runs here.
  std::cerr << "relay_bench: hyperfine unavailable, timing start-up directly\n";
  // The fallback times 200 runs, each including process launch and the wait for it to end, and
  // takes their median.
  std::vector<double> t;
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    RunCapture({a.cli, "version"}, dir + "/version.out");
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return Percentile(t, 0.5);
}

// --- report ------------------------------------------------------------------

std::string Fmt(const char* f, double v) {
  // Formats one number into at most 63 characters; snprintf cuts off anything longer.
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

void Row(const std::string& name, const Figures& f) {
  // Phases that were skipped or gave no figures show dashes.
  if (!f.valid) {
    std::printf("  %-34s %12s %10s %10s\n", name.c_str(), "-", "-", "-");
    return;
  }
  std::printf("  %-34s %12.0f %10.3f %10.3f\n", name.c_str(), f.per_second, f.p50_ms, f.p99_ms);
}

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    // next takes the following argument as the value and stops with an error if there is none.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die(k + " needs a value");
      return argv[++i];
    };
    if (k == "-n" || k == "--n")
      a.n = std::stoi(next());
    else if (k == "-c" || k == "--concurrency")
      a.concurrency = std::stoi(next());
    else if (k == "--rate")
      a.rate = std::stoi(next());
    else if (k == "--rate-count")
      a.rate_count = std::stoi(next());
    else if (k == "--paced-runs")
      a.paced_runs = std::stoi(next());
    else if (k == "--slow")
      a.slow = std::stoi(next());
    else if (k == "--stall-seconds")
      a.stall_seconds = std::stoi(next());
    else if (k == "--no-slow")
      a.slow_phase = false;
    else if (k == "--no-wrk")
      a.wrk_phase = false;
    else if (k == "--no-stall")
      a.stall_phase = false;
    else if (k == "--wrk-seconds")
      a.wrk_seconds = std::stoi(next());
    else if (k == "--cli")
      a.cli = next();
    else if (k == "--nginx")
      a.nginx = next();
    else if (k == "-h" || k == "--help") {
      std::printf(
          "usage: relay_bench [-n N] [-c CONCURRENCY] [--rate R] [--rate-count M]\n"
          "                   [--paced-runs P] [--slow K] [--stall-seconds S]\n"
          "                   [--no-slow] [--no-wrk] [--no-stall] [--wrk-seconds S]\n"
          "                   [--cli PATH] [--nginx PATH]\n");
      std::exit(0);
    } else {
      Die("unknown argument " + k);
    }
  }
  // Every count must be at least one; rate, for one, divides a second into the paced step.
  if (a.n < 1 || a.concurrency < 1 || a.rate < 1 || a.rate_count < 1 || a.paced_runs < 1 ||
      a.slow < 1 || a.stall_seconds < 1)
    Die("counts must be positive");
  if (a.cli.empty()) {
    // The default is fernloop-cli in the same directory as this binary.
    a.cli = (fs::path(argv[0]).parent_path() / "fernloop-cli").string();
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = Parse(argc, argv);
  // Ignoring SIGPIPE turns a write to a closed socket or pipe into an error return instead of
  // ending the bench.
  signal(SIGPIPE, SIG_IGN);
  bench::StopChildrenOnSignals();
  // A thousand connections in flight need more descriptors than the usual
  // soft limit; children inherit this.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // Raises the soft limit up to the hard limit, at most 65536; if getrlimit fails, the old limit
    // stays.
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  // mkdtemp replaces XXXXXX with a unique name and creates the directory. All configs, scripts and
  // child outputs go there, and the directory is removed at the end.
  char tmpl[] = "/tmp/relay-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
  const std::string dir = tmpl;

  std::fprintf(stderr, "relay_bench: N=%d concurrency=%d, work files in %s\n", a.n, a.concurrency,
               dir.c_str());
  // Two ports: one for nginx's endpoint block and one for its proxy block.
  const int direct_port = FreePort();
  const int proxy_port = FreePort();
  Child nginx = StartNginx(a.nginx, dir, direct_port, proxy_port);

  fl::sim::GatewaySim sim;
  sim.AddDebugToken(kToken);
  // Port 0 lets the system pick; BaseUrl then gives the address actually bound.
  if (!sim.Start("127.0.0.1:0")) Die("simulator did not start");
  const std::string sim_url = sim.BaseUrl();

  // 1. The program relaying to nginx.
  std::fprintf(stderr, "relay_bench: fernloop-cli listen -> nginx\n");
  Cli cli = StartListen(a, dir, sim, direct_port, "listen");
  // The listener gets half a second to settle before the idle figures are read.
  std::this_thread::sleep_for(500ms);
  const long idle_rss_kb = ProcStatus(cli.child.pid(), "VmRSS");
  const long idle_threads = ProcStatus(cli.child.pid(), "Threads");

  // Warm-up: connections, allocator pools, page faults.
  sim.Reset();
  // The warm-up sends up to 1000 deliveries; the Reset before the burst discards its timings.
  Feed(sim_url, std::min(a.n, 1000), a.concurrency);
  if (!WaitReplied(sim, std::min(a.n, 1000), 60s)) Die("warm-up deliveries not all answered");

  // The burst: throughput and CPU time.
  std::fprintf(stderr, "relay_bench: %d deliveries, %d in flight\n", a.n, a.concurrency);
  // Each measured phase starts with Reset, so Timings and the reply counts hold only that phase.
  sim.Reset();
  // Reads the listen process's CPU time around the burst; the difference divided by n below is the
  // cost per delivery.
  const auto cpu_before = CpuTime(cli.child.pid());
  Feed(sim_url, a.n, a.concurrency);
  if (!WaitReplied(sim, a.n, 300s)) Die("deliveries not all answered");
  const auto cpu_after = CpuTime(cli.child.pid());
  const Figures relay_tp = FromTimings(sim.Timings());
  // The CPU-time difference is divided by the number of deliveries in the burst.
  const double cpu_us = static_cast<double>((cpu_after - cpu_before).count()) / a.n;

  // Added latency at a low, steady rate, several times in a row after the
  // burst: a slow mode that sets in only sometimes shows in one of them.
  std::vector<Figures> paced_runs;
  for (int run = 1; run <= a.paced_runs; ++run) {
    std::fprintf(stderr, "relay_bench: %d deliveries at %d/s (run %d of %d)\n", a.rate_count,
                 a.rate, run, a.paced_runs);
    paced_runs.push_back(Paced(sim, a.rate, a.rate_count));
  }
  // The first run fills the paced relay row. The worst row takes the highest p50 and the highest
  // p99 over all runs, which may come from different runs, and uses the requested rate as its
  // per-second figure.
  const Figures& relay_paced = paced_runs.front();
  Figures paced_worst{static_cast<double>(a.rate), 0, 0, true};
  for (const Figures& f : paced_runs) {
    paced_worst.p50_ms = std::max(paced_worst.p50_ms, f.p50_ms);
    paced_worst.p99_ms = std::max(paced_worst.p99_ms, f.p99_ms);
  }

  // VmHWM is the resident peak since the process started, so it covers the warm-up, the burst and
  // every paced run.
  const long peak_rss_kb = ProcStatus(cli.child.pid(), "VmHWM");
  const long threads_after = ProcStatus(cli.child.pid(), "Threads");
  {
    // The listener's output must contain a printed response block, or the run stops and shows the
    // start of the output.
    std::string out = ReadFile(cli.out_path);
    if (out.find("Endpoint Response") == std::string::npos)
      Die("no response block printed:\n" + out.substr(0, 2000));
  }
  // The listener stops before the references run, so it uses no CPU while they do.
  cli.child.Stop();

  // 2. References.
  std::fprintf(stderr, "relay_bench: references\n");
  // The direct reference uses the same rate and count over one keep-alive connection; the
  // added-latency lines subtract it.
  const Figures direct_paced = PacedDirect(direct_port, a.rate, a.rate_count);
  Figures wrk_direct, wrk_proxy;
  if (a.wrk_phase) {
    wrk_direct = Wrk(a, dir, direct_port);
    wrk_proxy = Wrk(a, dir, proxy_port);
  }
  // SIGQUIT asks nginx for a graceful shutdown.
  nginx.Stop(SIGQUIT);

  // 3. The simulator with a trivial responder in place of the program.
  std::fprintf(stderr, "relay_bench: simulator alone\n");
  Figures sim_alone, sim_alone_paced;
  {
    // The responder lives only in this block. Its destructor closes its relay connection and joins
    // its thread before phase 4 starts a new listener.
    TrivialResponder responder(sim_url);
    // The relay leg alone at the low rate: the part of the added latency
    // that any program on the other end of the relay would show.
    sim_alone_paced = Paced(sim, a.rate, a.rate_count);
    // The Reset here means the burst figures below cover only the burst and not the paced run
    // before it.
    sim.Reset();
    Feed(sim_url, a.n, a.concurrency);
    if (!WaitReplied(sim, a.n, 300s)) Die("trivial responder: deliveries not all answered");
    sim_alone = FromTimings(sim.Timings());
    (void)sim.CloseRelay();
  }

  // 4. Many deliveries in flight to a slow endpoint.
  long slow_peak_kb = 0, slow_threads = 0;
  size_t slow_ok = 0;
  Figures slow;
  if (a.slow_phase) {
    std::fprintf(stderr, "relay_bench: %d deliveries in flight to a 2 s endpoint\n", a.slow);
    // Every request waits 2 s at the endpoint before it is answered.
    SlowEndpoint endpoint(2000ms);
    Cli slow_cli = StartListen(a, dir, sim, endpoint.port(), "listen-slow");
    sim.Reset();
    // A concurrency equal to the count puts all K deliveries in flight at once.
    Feed(sim_url, a.slow, a.slow);
    const pid_t pid = slow_cli.child.pid();
    // While waiting, the callback keeps the highest thread count seen in the listener. If replies
    // are still missing when the 60 s run out, this is reported but the run goes on.
    bool all = WaitReplied(sim, a.slow, 60s, [&] {
      slow_threads = std::max(slow_threads, ProcStatus(pid, "Threads"));
    });
    slow_peak_kb = ProcStatus(pid, "VmHWM");
    // Counts replies that are relay.response frames with status 200 in their data.
    for (const auto& f : sim.Replies()) {
      if (f.type == "relay.response" && f.data.find("\"status\":200") != std::string::npos)
        ++slow_ok;
    }
    if (!all)
      std::fprintf(stderr, "relay_bench: slow phase: only %zu answered\n", sim.RepliedCount());
    slow = FromTimings(sim.Timings());
    slow_cli.child.Stop();
  }

  // 5. Standard output not read for a while, deliveries going on.
  StallFigures stall;
  // The stall phase starts its own listener against the same simulator, which is stopped only
  // after it.
  if (a.stall_phase) stall = StalledOutput(a.cli, dir, sim, a.rate, a.stall_seconds);
  sim.Stop();

  // 6. Start-up.
  std::fprintf(stderr, "relay_bench: start-up\n");
  // Start-up is timed after nginx and the simulator have been stopped.
  const double startup_ms = StartupMedianMs(a, dir);

  // Gives x as a percentage of y; for example, 30000 against 60000 prints "50.0%", and a y of zero
  // or less prints a dash.
  auto ratio = [](double x, double y) {
    return y > 0 ? Fmt("%.1f%%", 100 * x / y) : std::string("-");
  };
  std::printf("\nfernloop-cli relay benchmark (N=%d, concurrency %d, %u cores)\n\n", a.n,
              a.concurrency, std::thread::hardware_concurrency());
  std::printf("  %-34s %12s %10s %10s\n", "path", "per second", "p50 ms", "p99 ms");
  Row("relay via fernloop-cli", relay_tp);
  Row("nginx direct (wrk)", wrk_direct);
  Row("nginx via nginx proxy (wrk)", wrk_proxy);
  Row("simulator + trivial responder", sim_alone);
  std::printf("\n  throughput vs nginx direct          %s\n",
              ratio(relay_tp.per_second, wrk_direct.per_second).c_str());
  std::printf("  throughput vs nginx proxy           %s\n",
              ratio(relay_tp.per_second, wrk_proxy.per_second).c_str());
  // For example, 40000 per second alone against 20000 through the program prints 2.0x; a relay
  // throughput of zero prints 0.
  std::printf("  simulator alone vs relay            %.1fx\n",
              relay_tp.per_second > 0 ? sim_alone.per_second / relay_tp.per_second : 0);
  std::printf("\n  at %d deliveries/s (%d each)\n", a.rate, a.rate_count);
  Row("relay via fernloop-cli", relay_paced);
  Row("nginx direct (one connection)", direct_paced);
  Row("simulator + trivial responder", sim_alone_paced);
  // Added latency is the relay's paced percentile minus nginx's direct paced percentile at the
  // same rate. For example, a p50 of 0.900 ms against 0.150 ms gives 0.750 ms.
  std::printf("  added latency p50 / p99              %.3f ms / %.3f ms\n",
              relay_paced.p50_ms - direct_paced.p50_ms, relay_paced.p99_ms - direct_paced.p99_ms);
  std::printf("  of which the relay leg alone         %.3f ms / %.3f ms\n", sim_alone_paced.p50_ms,
              sim_alone_paced.p99_ms);
  for (size_t i = 0; i < paced_runs.size(); ++i) {
    Row(Fmt("relay via fernloop-cli, run %.0f", static_cast<double>(i + 1)), paced_runs[i]);
  }
  Row(Fmt("worst of %.0f runs", static_cast<double>(paced_runs.size())), paced_worst);
  std::printf("  worst added latency p50 / p99        %.3f ms / %.3f ms\n",
              paced_worst.p50_ms - direct_paced.p50_ms, paced_worst.p99_ms - direct_paced.p99_ms);
  // Figures from /proc are in kB, divided by 1024 to print as MB.
  std::printf("\n  idle RSS after announce              %.1f MB\n", idle_rss_kb / 1024.0);
  std::printf("  threads when idle                    %ld\n", idle_threads);
  std::printf("  peak RSS (all phases above)          %.1f MB (threads at end: %ld)\n",
              peak_rss_kb / 1024.0, threads_after);
  std::printf("  CPU time per delivery                %.1f us\n", cpu_us);
  if (a.slow_phase) {
    std::printf(
        "  slow endpoint, %d in flight:       peak RSS %.1f MB, peak threads %ld, %zu/%d answered "
        "200"
        " (p50 %.0f ms)\n",
        a.slow, slow_peak_kb / 1024.0, slow_threads, slow_ok, a.slow, slow.p50_ms);
  }
  if (stall.ran) {
    // The connection counts as held when no reconnect happened, exactly one relay connection is
    // open afterwards, and no error was shown.
    const bool held = stall.connections_after == stall.connections_before &&
                      stall.open_after == 1 && !stall.error_shown;
    std::printf("\n  standard output not read for %d s, %d deliveries/s\n", a.stall_seconds,
                a.rate);
    std::printf("  relay connection                     %s (connections %d -> %d, open %d)\n",
                held ? "held, no reconnect" : "LOST", stall.connections_before,
                stall.connections_after, stall.open_after);
    std::printf("  answered while not read              %zu of %d\n", stall.answered, stall.sent);
    std::printf(
        "  RSS while not read                   %.1f MB (%+.1f MB from %.1f MB; output bound %.1f "
        "MB)\n",
        stall.stall_rss_kb / 1024.0, (stall.stall_rss_kb - stall.rss_before_kb) / 1024.0,
        stall.rss_before_kb / 1024.0, fl::session::OutputWriter::kDefaultBound / 1048576.0);
    std::printf("  peak RSS, stall and catch-up         %.1f MB (peak threads %ld)\n",
                stall.peak_rss_kb / 1024.0, stall.peak_threads);
    // Optional figures print "none" or "NOT within 120 s" when they are absent.
    std::printf("  output after reading resumed         %s, %.1f MB more; all answered %s\n",
                stall.output_after_ms ? Fmt("%.1f ms", *stall.output_after_ms).c_str() : "none",
                stall.bytes_after / 1048576.0,
                stall.caught_up_s ? Fmt("%.1f s after the resume", *stall.caught_up_s).c_str()
                                  : "NOT within 120 s");
  }
  std::printf("  fernloop-cli version start-up        %.2f ms (median)\n\n", startup_ms);

  // The work directory is removed, and any error in doing so is ignored.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
