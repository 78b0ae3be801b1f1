// Helpers shared by the end-to-end tests of listen sessions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "tests/support/process.h"
#include "tools/gateway-sim/sim.h"

namespace fl::test {

// Occurrences of `what` in `s`, not overlapping.
inline size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// The session of the most recent accepted relay handshake ("/relay/<sid>?token=...").
inline std::string SidOfLastRelay(const sim::GatewaySim& sim) {
  const auto hs = sim.Handshakes();
  for (auto it = hs.rbegin(); it != hs.rend(); ++it) {
    if (it->status != 101) continue;
    const std::string& t = it->target;
    return t.substr(7, t.find('?') - 7);
  }
  return "";
}

// Waits until a relay handshake (since the last Reset) has been accepted.
inline std::string WaitForRelaySession(const sim::GatewaySim& sim,
                                       std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string sid = SidOfLastRelay(sim);
    if (!sid.empty()) return sid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// The configuration saved under the home directory `home`, read the way the
// program reads it.
inline config::Config SavedConfigIn(const std::string& home) {
  config::Store store([home](const std::string& name) -> std::optional<std::string> {
    if (name == "APPDATA" || name == "HOME") return home;
    return std::nullopt;
  });
  auto loaded = store.Load();
  EXPECT_TRUE(loaded.ok()) << loaded.error().message();
  return loaded.ok() ? **loaded : config::Config{};
}

// The program run as an end-to-end test runs it: at home in `home`, with no
// setting or proxy taken from the environment, no colour and no input.
// `timings` non-empty: the test build with those shortened limits.
inline ProcessOptions IsolatedProgram(const std::string& home, const std::vector<std::string>& args,
                                      const std::string& timings = "") {
  ProcessOptions o;
  o.argv = {BinaryPath(timings.empty() ? "fernloop-cli" : "fernloop-cli-testseams")};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env["HOME"] = home;
  o.env["APPDATA"] = home;
  for (const char* name :
       {"FERNLOOP_ENDPOINT", "FERNLOOP_TOKEN", "FERNLOOP_PROJECT_ID", "FERNLOOP_PORT",
        "FERNLOOP_LOG_LEVEL", "FERNLOOP_TEST_TIMINGS", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
        "https_proxy", "ALL_PROXY", "all_proxy"}) {
    o.env[name] = std::nullopt;
  }
  if (!timings.empty()) o.env["FERNLOOP_TEST_TIMINGS"] = timings;
  o.env["NO_COLOR"] = "1";
  o.stdin_devnull = true;
  return o;
}

}  // namespace fl::test
