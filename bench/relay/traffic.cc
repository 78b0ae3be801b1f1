/*
 * Builds the benchmark's traffic and turns the simulator's timings into figures. Deliveries are
 * either injected one at a time through GatewaySim at a fixed pace, or fed in bulk by posting
 * DeliveryJson to the simulator's /_sim/deliveries endpoint. WaitReplied then polls RepliedCount.
 * FromTimings and Percentile reduce the replied deliveries to a rate plus median and
 * 99th-percentile latencies.
 */
#include "traffic.h"

#include <algorithm>
#include <boost/json.hpp>
#include <thread>

#include "process.h"
#include "tests/support/http_call.h"

namespace bench {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string DeliveryJson() {
  json::object d;
  d["method"] = "POST";
  d["path"] = "/webhook";
  d["headers"] = json::object{{"Content-Type", "application/json"}};
  d["body"] = kBody;
  return json::serialize(d);
}

fl::sim::Delivery BenchDelivery() {
  fl::sim::Delivery d;
  d.method = "POST";
  d.path = "/webhook";
  d.headers = {{"Content-Type", "application/json"}};
  d.body = kBody;
  return d;
}

}  // namespace

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // NOLINTNEXTLINE(bugprone-incorrect-roundings): a non-negative index, rounded half up
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

Figures FromTimings(const std::vector<fl::sim::DeliveryTiming>& t) {
  Figures f;
  if (t.empty()) return f;
  std::vector<double> lat;
  auto first = t.front().sent;
  auto last = first;
  for (const auto& d : t) {
    // Unanswered deliveries add no latency and do not extend the window, which starts no later
    // than the first delivery's send.
    if (!d.replied) continue;
    first = std::min(first, d.sent);
    last = std::max(last, *d.replied);
    lat.push_back(std::chrono::duration<double, std::milli>(*d.replied - d.sent).count());
  }
  double secs = std::chrono::duration<double>(last - first).count();
  // A zero-length window gives a rate of 0 instead of a division by zero.
  f.per_second = secs > 0 ? static_cast<double>(lat.size()) / secs : 0;
  f.p50_ms = Percentile(lat, 0.50);
  f.p99_ms = Percentile(lat, 0.99);
  f.valid = !lat.empty();
  return f;
}

bool WaitReplied(fl::sim::GatewaySim& sim, size_t count, std::chrono::seconds limit,
                 const std::function<void()>& sample) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (sample) sample();
    if (sim.RepliedCount() >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string HttpPost(const std::string& url, const std::string& body, const std::string& bearer) {
  fl::HeaderMap headers = {{"Content-Type", "application/json"}};
  if (!bearer.empty()) headers["Authorization"] = "Bearer " + bearer;
  fl::test::CallResult r = fl::test::HttpCall("POST", url, headers, body, 30s);
  if (!r.error.empty()) Die("POST " + url + ": " + r.error);
  return std::move(r.body);
}

void Feed(const std::string& sim_url, int count, int concurrency) {
  std::string body = R"({"delivery":)" + DeliveryJson() + R"(,"count":)" + std::to_string(count) +
                     R"(,"concurrency":)" + std::to_string(concurrency) + "}";
  std::string answer = HttpPost(sim_url + "/_sim/deliveries", body);
  if (answer.find("request_ids") == std::string::npos) Die("feed refused: " + answer);
}

void InjectAtRate(fl::sim::GatewaySim& sim, int rate, int count,
                  const std::function<void()>& sample) {
  const fl::sim::Delivery d = BenchDelivery();
  auto next = Clock::now();
  // `rate` must be positive. The step is whole nanoseconds, for example 2000000 ns at 500 per
  // second.
  const auto step = std::chrono::nanoseconds(1000000000LL / rate);
  for (int i = 0; i < count; ++i) {
    // Deadlines advance from the start, not from each wake-up, so a late send is followed by
    // quicker ones and the average rate holds.
    std::this_thread::sleep_until(next);
    next += step;
    if (!sim.InjectDelivery(d)) Die("inject failed");
    if (sample) sample();
  }
}

Figures Paced(fl::sim::GatewaySim& sim, int rate, int count) {
  sim.Reset();
  InjectAtRate(sim, rate, count);
  if (!WaitReplied(sim, static_cast<size_t>(count), 60s)) Die("paced deliveries not all answered");
  Figures f = FromTimings(sim.Timings());
  // Reports the target pace, not the rate measured from the timings.
  f.per_second = rate;
  return f;
}

std::vector<std::string> ListenArgv(const std::string& cli, const fl::sim::GatewaySim& sim,
                                    int port) {
  return {cli,    "listen", "--endpoint", sim.BaseUrl(), "--token",
          kToken, "--host", "127.0.0.1",  "--port",      std::to_string(port)};
}

std::vector<std::string> ListenEnv(const std::string& home) {
  // HOME and APPDATA both point at `home`, so the session's files stay under the work directory
  // whichever one is read. NO_COLOR and TERM=dumb ask for plain output.
  return {"HOME=" + home, "APPDATA=" + home, "NO_COLOR=1", "TERM=dumb"};
}

}  // namespace bench
