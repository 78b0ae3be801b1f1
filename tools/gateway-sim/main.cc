// fernloop-gateway-sim: runs the local gateway simulator until interrupted.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/stop_signals.h"
#include "sim.h"

namespace {

// Printed for -h or --help, and after an unknown argument on stderr.
constexpr const char* kHelp =
    "fernloop-gateway-sim: a local FernLoop CLI Gateway for trying fernloop-cli offline.\n"
    "\n"
    "Usage:\n"
    "  fernloop-gateway-sim [--listen 127.0.0.1:PORT] [--debug-token TOKEN]... [--api-key KEY]...\n"
    "\n"
    "Options:\n"
    "  --listen ADDR        address to serve on, 127.0.0.1 only (default 127.0.0.1:7750)\n"
    "  --debug-token TOKEN  accept this CLI debug token at login (repeatable;\n"
    "                       default: fld_demo_token)\n"
    "  --api-key KEY        accept this API key at login (repeatable; default: flk_demo_key)\n"
    "  -h, --help           show this help\n"
    "\n"
    "Try it:\n"
    "  fernloop-cli login --token fld_demo_token --endpoint http://127.0.0.1:7750\n"
    "  fernloop-cli listen --port 3000\n"
    "\n"
    "Control routes on the same port (JSON in and out):\n"
    "  POST /_sim/deliveries  a delivery object, an array, or\n"
    "                         {\"delivery\":{...},\"count\":N,\"concurrency\":C}\n"
    "  GET  /_sim/replies     replies received over the relay (?all: every message)\n"
    "  GET  /_sim/timings     send and reply times per request id\n"
    "  GET  /_sim/accounting  replies per relayed request id: missing, duplicated,\n"
    "                         never sent\n"
    "  POST /_sim/fault       {\"kind\":\"api_code\"|\"api_stall\"|\"expire_tokens\"|\n"
    "                         \"refuse_handshakes\"|\"pings\"|\"drop_pongs\"|\n"
    "                         \"latest_ping_only\"|\"empty_pongs\"|\"app_ping\"|\n"
    "                         \"send_raw\"|\"close\"|\"drop\", ...}\n"
    "                         (\"handshake_stall\" with \"ms\": relay handshakes\n"
    "                         are answered that much later)\n"
    "  POST /_sim/requests    store a request for GET /api/cli/requests/{id}\n"
    "  GET  /_sim/calls       API calls received\n"
    "  GET  /_sim/state       sessions and relay connections\n"
    "  POST /_sim/reset       forget recorded traffic and faults\n";

}  // namespace

// Parses flags, fills in default credentials, starts the simulator and serves until a stop signal
// arrives. It exits with 0 after help or a normal stop, 2 for bad arguments, and 1 when Start
// fails.
int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:7750";
  std::vector<std::string> tokens, keys;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the flag's value by advancing i past it, so the loop does not read that value again as
    // a flag. A flag given last ends the process with status 2, the same status as an unknown
    // argument.
    auto value = [&](const std::string& name) -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "fernloop-gateway-sim: " << name << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::cout << kHelp;
      return 0;
    } else if (a == "--listen") {
      listen = value(a);
    } else if (a == "--debug-token") {
      tokens.emplace_back(value(a));
    } else if (a == "--api-key") {
      keys.emplace_back(value(a));
    } else {
      std::cerr << "fernloop-gateway-sim: unknown argument " << a << "\n" << kHelp;
      return 2;
    }
  }
  // The demo defaults apply only when no value of that kind was given, so any --debug-token or
  // --api-key replaces the default instead of adding to it.
  if (tokens.empty()) tokens.emplace_back("fld_demo_token");
  if (keys.empty()) keys.emplace_back("flk_demo_key");

  // Before any thread starts, so that only Wait sees the stop signals.
  fl::platform::StopSignals stop_signals;

  fl::sim::Options options;
  // Each log line gets its own newline and a flush, so output shows at once even when stdout is a
  // pipe.
  options.log = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  fl::sim::GatewaySim sim(options);
  for (auto& t : tokens) sim.AddDebugToken(t);
  for (auto& k : keys) sim.AddApiKey(k);
  // Start yields either the bound port or an error whose message is printed before exiting with
  // status 1.
  auto port = sim.Start(listen);
  if (!port) {
    std::cerr << "fernloop-gateway-sim: " << port.error().message() << "\n";
    return 1;
  }
  std::printf("gateway simulator listening on http://127.0.0.1:%d\n", *port);
  // Tokens and keys are shown only after passing through MaskSecret.
  for (auto& t : tokens) std::printf("debug token %s accepted\n", fl::sim::MaskSecret(t).c_str());
  for (auto& k : keys) std::printf("api key %s accepted\n", fl::sim::MaskSecret(k).c_str());
  std::fflush(stdout);

  // Blocks until a stop signal, then stops the simulator before reporting and returning.
  stop_signals.Wait();
  sim.Stop();
  std::printf("stopped\n");
  return 0;
}
