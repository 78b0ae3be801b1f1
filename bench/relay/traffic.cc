#include "traffic.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/json.hpp>
#include <memory>
#include <thread>

#include "process.h"

namespace bench {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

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
  const auto step = std::chrono::nanoseconds(1000000000LL / rate);
  for (int i = 0; i < count; ++i) {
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
  f.per_second = rate;
  return f;
}

std::vector<std::string> ListenArgv(const std::string& cli, const fl::sim::GatewaySim& sim,
                                    int port) {
  return {cli,    "listen", "--endpoint", sim.BaseUrl(), "--token",
          kToken, "--host", "127.0.0.1",  "--port",      std::to_string(port)};
}

std::vector<std::string> ListenEnv(const std::string& home) {
  return {"HOME=" + home, "APPDATA=" + home, "NO_COLOR=1", "TERM=dumb"};
}

}  // namespace bench
