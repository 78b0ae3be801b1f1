// One debug session from start to end: create it at the gateway, announce
// it, serve relayed deliveries until Ctrl+C or SIGTERM, then close
// everything in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/headers.h"
#include "base/timings.h"
#include "config/config.h"
#include "console/printer.h"
#include "history/history.h"

namespace fl::cli {

// The resolved options of one debug session.
struct ListenOptions {
  int64_t port = 0;
  std::string host;
  std::string name;
  std::string project_id;
  std::chrono::nanoseconds timeout{0};  // before the forwarder's 60-second cap
  bool no_reconnect = false;
  std::string path_prefix;
  HeaderMap extra_headers;
};

// What a session needs from the process.
struct SessionEnv {
  const console::Printer* out = nullptr;
  history::History* history = nullptr;
  Timings timings;
};

// Runs a session with the shared configuration record; returns when it has
// ended (success) or failed to start.
Status StartListen(config::Config& cfg, const ListenOptions& options, const SessionEnv& env);

}  // namespace fl::cli
