// relay_bench: measures what fernloop-cli adds on top of an endpoint.
//
// Embeds the gateway simulator, starts nginx (the endpoint, and a second
// nginx server block as a reverse proxy in front of it) and fernloop-cli
// listen, then relays deliveries through the simulator and times each one
// from the simulator's side (relay.request sent to reply received). The
// same run measures nginx directly and through the proxy with wrk, the
// simulator alone against a trivial in-process responder, a slow-endpoint
// load, and the start-up time of `fernloop-cli version`. Prints one table.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kToken = "fld_bench_token";
constexpr const char* kBody = R"({"event":"invoice.paid","id":"evt_0001","amount":1999})";
constexpr const char* kAnswer = R"({"ok":true})";

struct Args {
  int n = 20000;
  int concurrency = 64;
  int rate = 100;        // deliveries per second of the latency phase
  int rate_count = 500;  // deliveries of the latency phase
  int slow = 1000;       // deliveries in flight in the slow-endpoint phase
  int wrk_seconds = 5;
  bool slow_phase = true;
  bool wrk_phase = true;
  std::string cli;
  std::string nginx = "nginx";
  std::string wrk = "wrk";
  std::string hyperfine = "hyperfine";
};

[[noreturn]] void Die(const std::string& why) {
  std::cerr << "relay_bench: " << why << "\n";
  std::exit(1);
}

// --- processes ---------------------------------------------------------------

// Children that are running, so that an interrupted benchmark stops them
// (nginx and a listen session would otherwise stay behind). Written by the
// main thread, read by the signal handler.
std::atomic<pid_t> g_children[8];

void TrackChild(pid_t pid, pid_t replace) {
  for (auto& slot : g_children) {
    pid_t expected = replace;
    if (slot.compare_exchange_strong(expected, pid)) return;
  }
}

extern "C" void StopChildrenAndExit(int sig) {
  for (auto& slot : g_children) {
    if (pid_t pid = slot.load(); pid > 0) kill(pid, SIGTERM);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::string& out_path,
        const std::vector<std::string>& env) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) Die("cannot start " + argv[0] + ": " + std::strerror(rc));
    TrackChild(pid_, 0);
  }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    Stop();
    pid_ = std::exchange(o.pid_, -1);
    return *this;
  }
  ~Child() { Stop(); }
  pid_t pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Interrupts the child and waits for it; killed when it does not end.
  int Stop(int sig = SIGINT) {
    if (pid_ <= 0) return -1;
    TrackChild(0, pid_);
    kill(pid_, sig);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(25ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command to completion; returns its standard output (and error).
std::string RunCapture(const std::vector<std::string>& argv, const std::string& out_path) {
  Child c(argv, out_path, {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin")});
  int status = 0;
  waitpid(c.pid(), &status, 0);
  Child gone = std::move(c);  // already reaped
  (void)gone;
  return ReadFile(out_path);
}

// A field of /proc/<pid>/status in kB (or a count), 0 when absent.
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

// User plus system CPU time of a process.
std::chrono::microseconds CpuTime(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  const long tick = sysconf(_SC_CLK_TCK);
  return std::chrono::microseconds((utime + stime) * 1000000LL / tick);
}

int FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// --- statistics --------------------------------------------------------------

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  bool valid = false;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Figures of the deliveries the simulator has timed since its last Reset.
Figures FromTimings(const std::vector<fl::sim::DeliveryTiming>& t) {
  Figures f;
  if (t.empty()) return f;
  std::vector<double> lat;
  auto first = t.front().sent;
  auto last = first;
  for (const auto& d : t) {
    if (!d.replied) continue;
    first = std::min(first, d.sent);
    last = std::max(last, *d.replied);
    lat.push_back(std::chrono::duration<double, std::milli>(*d.replied - d.sent).count());
  }
  double secs = std::chrono::duration<double>(last - first).count();
  f.per_second = secs > 0 ? static_cast<double>(lat.size()) / secs : 0;
  f.p50_ms = Percentile(lat, 0.50);
  f.p99_ms = Percentile(lat, 0.99);
  f.valid = !lat.empty();
  return f;
}

// Waits until `count` deliveries have replies; calls `sample` meanwhile.
bool WaitReplied(fl::sim::GatewaySim& sim, size_t count, std::chrono::seconds limit,
                 const std::function<void()>& sample = {}) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (sample) sample();
    if (sim.RepliedCount() >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// --- HTTP helpers ------------------------------------------------------------

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::string HttpPost(const std::string& url, const std::string& body,
                     const std::string& bearer = {}) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!bearer.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 30L);
  CURLcode rc = curl_easy_perform(easy.get());
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) Die("POST " + url + ": " + curl_easy_strerror(rc));
  return out;
}

std::string DeliveryJson() {
  json::object d;
  d["method"] = "POST";
  d["path"] = "/webhook";
  d["headers"] = json::object{{"Content-Type", "application/json"}};
  d["body"] = kBody;
  return json::serialize(d);
}

// Queues `count` deliveries, at most `concurrency` unanswered at any time.
void Feed(const std::string& sim_url, int count, int concurrency) {
  std::string body = R"({"delivery":)" + DeliveryJson() + R"(,"count":)" + std::to_string(count) +
                     R"(,"concurrency":)" + std::to_string(concurrency) + "}";
  std::string answer = HttpPost(sim_url + "/_sim/deliveries", body);
  if (answer.find("request_ids") == std::string::npos) Die("feed refused: " + answer);
}

// One keep-alive connection timing single requests (the latency reference).
class RawClient {
 public:
  explicit RawClient(int port) : sock_(io_) {
    sock_.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    sock_.set_option(tcp::no_delay(true));
    request_ =
        "POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(std::strlen(kBody)) + "\r\n\r\n" + kBody;
  }
  double RoundTripMs() {
    auto start = Clock::now();
    asio::write(sock_, asio::buffer(request_));
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t n = sock_.read_some(asio::buffer(chunk));
      buf.append(chunk, n);
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto cl = buf.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() >= end + 4 + len) break;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  std::string request_;
};

Figures PacedDirect(int port, int rate, int count) {
  RawClient client(port);
  std::vector<double> lat;
  auto next = Clock::now();
  const auto step = std::chrono::nanoseconds(1000000000LL / rate);
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += step;
    lat.push_back(client.RoundTripMs());
  }
  return Figures{static_cast<double>(rate), Percentile(lat, 0.5), Percentile(lat, 0.99), true};
}

// Relays `count` deliveries one at a time at `rate` per second.
Figures Paced(fl::sim::GatewaySim& sim, int rate, int count) {
  sim.Reset();
  fl::sim::Delivery d;
  d.method = "POST";
  d.path = "/webhook";
  d.headers = {{"Content-Type", "application/json"}};
  d.body = kBody;
  auto next = Clock::now();
  const auto step = std::chrono::nanoseconds(1000000000LL / rate);
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += step;
    if (!sim.InjectDelivery(d)) Die("inject failed");
  }
  if (!WaitReplied(sim, static_cast<size_t>(count), 60s)) Die("paced deliveries not all answered");
  Figures f = FromTimings(sim.Timings());
  f.per_second = rate;
  return f;
}

// --- wrk ---------------------------------------------------------------------

double WrkMs(const std::string& text) {
  double v = std::atof(text.c_str());
  if (text.find("us") != std::string::npos) return v / 1000;
  if (text.find("ms") != std::string::npos) return v;
  if (text.find('s') != std::string::npos) return v * 1000;
  return v;
}

Figures Wrk(const Args& a, const std::string& dir, int port) {
  std::string script = dir + "/post.lua";
  std::ofstream(script) << "wrk.method = \"POST\"\nwrk.path = \"/webhook\"\n"
                        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                        << "wrk.body = '" << kBody << "'\n";
  const int threads = std::min(2, a.concurrency);
  std::string out =
      RunCapture({a.wrk, "-t" + std::to_string(threads), "-c" + std::to_string(a.concurrency),
                  "-d" + std::to_string(a.wrk_seconds) + "s", "--latency", "-s", script,
                  "http://127.0.0.1:" + std::to_string(port) + "/"},
                 dir + "/wrk.out");
  Figures f;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string k, v;
    w >> k >> v;
    if (k == "Requests/sec:") f.per_second = std::atof(v.c_str()), f.valid = true;
    if (k == "50%") f.p50_ms = WrkMs(v);
    if (k == "99%") f.p99_ms = WrkMs(v);
  }
  if (!f.valid) std::cerr << "relay_bench: wrk gave no figures:\n" << out;
  return f;
}

// --- endpoints ---------------------------------------------------------------

// nginx on two high ports: `direct` answers a small static JSON document,
// `proxy` forwards to it over keep-alive connections.
Child StartNginx(const Args& a, const std::string& dir, int direct, int proxy) {
  fs::create_directories(dir + "/nginx/tmp");
  std::string conf = dir + "/nginx/nginx.conf";
  std::string p = dir + "/nginx";
  std::ofstream(conf) << "daemon off;\nworker_processes 1;\npid " << p << "/nginx.pid;\n"
                      << "error_log " << p << "/error.log warn;\n"
                      << "events { worker_connections 4096; }\n"
                      << "http {\n  access_log off;\n"
                      << "  client_body_temp_path " << p << "/tmp/body;\n"
                      << "  proxy_temp_path " << p << "/tmp/proxy;\n"
                      << "  fastcgi_temp_path " << p << "/tmp/fastcgi;\n"
                      << "  uwsgi_temp_path " << p << "/tmp/uwsgi;\n"
                      << "  scgi_temp_path " << p << "/tmp/scgi;\n"
                      << "  keepalive_requests 1000000;\n  keepalive_timeout 120s;\n"
                      << "  upstream origin { server 127.0.0.1:" << direct << "; keepalive 256; }\n"
                      << "  server {\n    listen 127.0.0.1:" << direct << ";\n"
                      << "    location / { default_type application/json; return 200 '" << kAnswer
                      << "'; }\n  }\n"
                      << "  server {\n    listen 127.0.0.1:" << proxy << ";\n"
                      << "    location / { proxy_pass http://origin; proxy_http_version 1.1;\n"
                      << "      proxy_set_header Connection \"\"; }\n  }\n}\n";
  Child c({a.nginx, "-p", p, "-c", conf, "-e", p + "/error.log"}, dir + "/nginx.out",
          {"PATH=/usr/sbin:/usr/bin:/bin"});
  for (int i = 0; i < 100; ++i) {
    try {
      RawClient probe(direct);
      probe.RoundTripMs();
      RawClient probe2(proxy);
      probe2.RoundTripMs();
      return c;
    } catch (const std::exception&) {
      if (!c.Running()) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  Die("nginx did not start:\n" + ReadFile(dir + "/nginx.out") + ReadFile(p + "/error.log"));
}

// An endpoint that answers every request after `delay`, on one thread.
class SlowEndpoint {
 public:
  explicit SlowEndpoint(std::chrono::milliseconds delay)
      : delay_(delay), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.listen(4096);
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SlowEndpoint() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(tcp::socket sock) {
    std::string buf;
    const std::string answer =
        std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") +
        "Content-Length: " + std::to_string(std::strlen(kAnswer)) + "\r\n\r\n" + kAnswer;
    auto tok = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), tok);
        if (ec) co_return;
        buf.append(chunk, n);
      }
      size_t len = 0;
      for (const char* key : {"Content-Length: ", "content-length: "}) {
        auto cl = buf.find(key);
        if (cl != std::string::npos && cl < end)
          len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      }
      while (buf.size() < end + 4 + len) {
        char chunk[4096];
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), tok);
        if (ec) co_return;
        buf.append(chunk, n);
      }
      buf.erase(0, end + 4 + len);
      asio::steady_timer t(io_, delay_);
      co_await t.async_wait(tok);
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(answer), tok);
      if (ec) co_return;
    }
  }

  std::chrono::milliseconds delay_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// --- the program under test --------------------------------------------------

struct Cli {
  Child child;
  std::string out_path;
};

Cli StartListen(const Args& a, const std::string& dir, const fl::sim::GatewaySim& sim, int port,
                const std::string& name) {
  std::string home = dir + "/" + name;
  fs::create_directories(home);
  Cli cli;
  cli.out_path = dir + "/" + name + ".out";
  const int before = sim.RelayConnectionsAccepted();
  cli.child = Child({a.cli, "listen", "--endpoint", sim.BaseUrl(), "--token", kToken, "--host",
                     "127.0.0.1", "--port", std::to_string(port)},
                    cli.out_path, {"HOME=" + home, "APPDATA=" + home, "NO_COLOR=1", "TERM=dumb"});
  if (!sim.WaitForRelayConnection(before + 1, 10s)) {
    Die("fernloop-cli listen did not connect:\n" + ReadFile(cli.out_path));
  }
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
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.set_option(
        beast::websocket::stream_base::decorator([token](beast::websocket::request_type& req) {
          req.set(beast::http::field::authorization, "Bearer " + token);
        }));
    ws_.handshake(authority, target);
    ws_.text(true);
    thread_ = std::thread([this] { Run(); });
  }
  ~TrivialResponder() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    thread_.join();
  }

 private:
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
      at += 14;
      std::string id = text.substr(at, text.find('"', at) - at);
      std::string payload = R"({"type":"relay.response","request_id":")" + id +
                            R"(","session_id":")" + session_id_ +
                            R"(","status":200,"body":"{\"ok\":true}","duration_ms":0})";
      std::string reply = R"({"type":"relay.response","request_id":")" + id +
                          R"(","session_id":")" + session_id_ + R"(","payload":)" + payload + "}";
      ws_.write(asio::buffer(reply), ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
  std::string session_id_;
  std::thread thread_;
};

// --- start-up ----------------------------------------------------------------

double StartupMedianMs(const Args& a, const std::string& dir) {
  std::string out = dir + "/hyperfine.json";
  std::string home = dir + "/version-home";
  fs::create_directories(home);
  RunCapture({a.hyperfine, "-N", "--warmup", "10", "--runs", "200", "--export-json", out,
              a.cli + " version"},
             dir + "/hyperfine.out");
  std::error_code ec;
  json::value v = json::parse(ReadFile(out), ec);
  if (!ec && v.is_object()) {
    return v.at("results").at(0).at("median").to_number<double>() * 1000;
  }
  // No hyperfine: time the runs here.
  std::cerr << "relay_bench: hyperfine unavailable, timing start-up directly\n";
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
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

void Row(const std::string& name, const Figures& f) {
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
    else if (k == "--slow")
      a.slow = std::stoi(next());
    else if (k == "--no-slow")
      a.slow_phase = false;
    else if (k == "--no-wrk")
      a.wrk_phase = false;
    else if (k == "--wrk-seconds")
      a.wrk_seconds = std::stoi(next());
    else if (k == "--cli")
      a.cli = next();
    else if (k == "--nginx")
      a.nginx = next();
    else if (k == "-h" || k == "--help") {
      std::printf(
          "usage: relay_bench [-n N] [-c CONCURRENCY] [--rate R] [--rate-count M] [--slow K]\n"
          "                   [--no-slow] [--no-wrk] [--wrk-seconds S] [--cli PATH] [--nginx "
          "PATH]\n");
      std::exit(0);
    } else {
      Die("unknown argument " + k);
    }
  }
  if (a.n < 1 || a.concurrency < 1 || a.rate < 1 || a.rate_count < 1 || a.slow < 1)
    Die("counts must be positive");
  if (a.cli.empty()) {
    a.cli = (fs::path(argv[0]).parent_path() / "fernloop-cli").string();
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = Parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, StopChildrenAndExit);
  // A thousand connections in flight need more descriptors than the usual
  // soft limit; children inherit this.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  char tmpl[] = "/tmp/relay-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
  const std::string dir = tmpl;

  std::fprintf(stderr, "relay_bench: N=%d concurrency=%d, work files in %s\n", a.n, a.concurrency,
               dir.c_str());
  const int direct_port = FreePort();
  const int proxy_port = FreePort();
  Child nginx = StartNginx(a, dir, direct_port, proxy_port);

  fl::sim::GatewaySim sim;
  sim.AddDebugToken(kToken);
  if (!sim.Start("127.0.0.1:0")) Die("simulator did not start");
  const std::string sim_url = sim.BaseUrl();

  // 1. The program relaying to nginx.
  std::fprintf(stderr, "relay_bench: fernloop-cli listen -> nginx\n");
  Cli cli = StartListen(a, dir, sim, direct_port, "listen");
  std::this_thread::sleep_for(500ms);
  const long idle_rss_kb = ProcStatus(cli.child.pid(), "VmRSS");

  // Warm-up: connections, allocator pools, page faults.
  sim.Reset();
  Feed(sim_url, std::min(a.n, 1000), a.concurrency);
  if (!WaitReplied(sim, std::min(a.n, 1000), 60s)) Die("warm-up deliveries not all answered");

  // Added latency at a low, steady rate.
  std::fprintf(stderr, "relay_bench: %d deliveries at %d/s\n", a.rate_count, a.rate);
  const Figures relay_paced = Paced(sim, a.rate, a.rate_count);
  sim.Reset();
  const auto cpu_before = CpuTime(cli.child.pid());
  Feed(sim_url, a.n, a.concurrency);
  if (!WaitReplied(sim, a.n, 300s)) Die("deliveries not all answered");
  const auto cpu_after = CpuTime(cli.child.pid());
  const Figures relay_tp = FromTimings(sim.Timings());
  const double cpu_us = static_cast<double>((cpu_after - cpu_before).count()) / a.n;

  const long peak_rss_kb = ProcStatus(cli.child.pid(), "VmHWM");
  const long threads_after = ProcStatus(cli.child.pid(), "Threads");
  {
    std::string out = ReadFile(cli.out_path);
    if (out.find("Endpoint Response") == std::string::npos)
      Die("no response block printed:\n" + out.substr(0, 2000));
  }
  cli.child.Stop();

  // 2. References.
  std::fprintf(stderr, "relay_bench: references\n");
  const Figures direct_paced = PacedDirect(direct_port, a.rate, a.rate_count);
  Figures wrk_direct, wrk_proxy;
  if (a.wrk_phase) {
    wrk_direct = Wrk(a, dir, direct_port);
    wrk_proxy = Wrk(a, dir, proxy_port);
  }
  nginx.Stop(SIGQUIT);

  // 3. The simulator with a trivial responder in place of the program.
  std::fprintf(stderr, "relay_bench: simulator alone\n");
  Figures sim_alone, sim_alone_paced;
  {
    TrivialResponder responder(sim_url);
    // The relay leg alone at the low rate: the part of the added latency
    // that any program on the other end of the relay would show.
    sim_alone_paced = Paced(sim, a.rate, a.rate_count);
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
    SlowEndpoint endpoint(2000ms);
    Cli slow_cli = StartListen(a, dir, sim, endpoint.port(), "listen-slow");
    sim.Reset();
    Feed(sim_url, a.slow, a.slow);
    const pid_t pid = slow_cli.child.pid();
    bool all = WaitReplied(sim, a.slow, 60s, [&] {
      slow_threads = std::max(slow_threads, ProcStatus(pid, "Threads"));
    });
    slow_peak_kb = ProcStatus(pid, "VmHWM");
    for (const auto& f : sim.Replies()) {
      if (f.type == "relay.response" && f.data.find("\"status\":200") != std::string::npos)
        ++slow_ok;
    }
    if (!all)
      std::fprintf(stderr, "relay_bench: slow phase: only %zu answered\n", sim.RepliedCount());
    slow = FromTimings(sim.Timings());
    slow_cli.child.Stop();
  }
  sim.Stop();

  // 5. Start-up.
  std::fprintf(stderr, "relay_bench: start-up\n");
  const double startup_ms = StartupMedianMs(a, dir);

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
  std::printf("  simulator alone vs relay            %.1fx\n",
              relay_tp.per_second > 0 ? sim_alone.per_second / relay_tp.per_second : 0);
  std::printf("\n  at %d deliveries/s (%d each)\n", a.rate, a.rate_count);
  Row("relay via fernloop-cli", relay_paced);
  Row("nginx direct (one connection)", direct_paced);
  Row("simulator + trivial responder", sim_alone_paced);
  std::printf("  added latency p50 / p99              %.3f ms / %.3f ms\n",
              relay_paced.p50_ms - direct_paced.p50_ms, relay_paced.p99_ms - direct_paced.p99_ms);
  std::printf("  of which the relay leg alone         %.3f ms / %.3f ms\n", sim_alone_paced.p50_ms,
              sim_alone_paced.p99_ms);
  std::printf("\n  idle RSS after announce              %.1f MB\n", idle_rss_kb / 1024.0);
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
  std::printf("  fernloop-cli version start-up        %.2f ms (median)\n\n", startup_ms);

  std::error_code ec;
  fs::remove_all(dir, ec);
  curl_global_cleanup();
  return 0;
}
