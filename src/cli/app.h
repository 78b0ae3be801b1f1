// Entry of the command-line program.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timings.h"
#include "cmdline/command.h"

namespace fl::cli {

struct MainOptions {
  Timings timings;  // the fixed limits; only the test build shortens them
};

// Runs one command line and returns the process exit status.
int Main(int argc, char** argv, const MainOptions& options);

// Stores an endpoint in the configuration (load, set, save).
using EndpointSaver = std::function<Status(const std::string& endpoint)>;

// The start-up hook that persists a non-empty global --endpoint before any
// command runs; failures of `save` are ignored. A command's own --endpoint
// (login) is not the global one and is left alone.
cmdline::InitHook EndpointOverrideHook(EndpointSaver save);

// Saves `endpoint`, as typed, into the process-wide configuration.
Status SaveEndpointOverride(const std::string& endpoint);

// Reads "name=duration,..." (Timings field names, duration syntax as for
// options) into `timings`. Used only by the test build of the program.
Status ApplyTimingOverrides(std::string_view def, Timings& timings);

}  // namespace fl::cli
