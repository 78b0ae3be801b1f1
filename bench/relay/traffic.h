// The traffic the benchmark sends through the gateway simulator, and the
// figures it reads from the simulator's timings.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "sim.h"

namespace bench {

// The debug token the simulator accepts.
inline constexpr const char* kToken = "fld_bench_token";
// The body of every delivery and of every reference request.
inline constexpr const char* kBody = R"({"event":"invoice.paid","id":"evt_0001","amount":1999})";
// What the endpoints answer.
inline constexpr const char* kAnswer = R"({"ok":true})";

// Rate and latency of one phase.
struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  bool valid = false;  // false: the phase did not run
};

// The value below which a share `p` (0..1) of `v` lies.
double Percentile(std::vector<double> v, double p);

// Figures of the deliveries the simulator has timed since its last Reset.
Figures FromTimings(const std::vector<fl::sim::DeliveryTiming>& t);

// Waits until `count` deliveries have replies; calls `sample` meanwhile.
bool WaitReplied(fl::sim::GatewaySim& sim, size_t count, std::chrono::seconds limit,
                 const std::function<void()>& sample = {});

// POSTs `body` (JSON) on a connection of its own and returns the answer (its
// first 64 KiB); ends the benchmark on failure.
std::string HttpPost(const std::string& url, const std::string& body,
                     const std::string& bearer = {});

// Has the simulator send `count` deliveries, at most `concurrency`
// unanswered at any time.
void Feed(const std::string& sim_url, int count, int concurrency);

// Sends `count` deliveries one at a time at `rate` per second, whether or
// not earlier ones have been answered; calls `sample` after each.
void InjectAtRate(fl::sim::GatewaySim& sim, int rate, int count,
                  const std::function<void()>& sample = {});

// Relays `count` deliveries one at a time at `rate` per second and waits
// for their replies.
Figures Paced(fl::sim::GatewaySim& sim, int rate, int count);

// The command line of `fernloop-cli listen` against the simulator,
// forwarding to 127.0.0.1:`port`.
std::vector<std::string> ListenArgv(const std::string& cli, const fl::sim::GatewaySim& sim,
                                    int port);
// Its environment: a private home, no colours.
std::vector<std::string> ListenEnv(const std::string& home);

}  // namespace bench
