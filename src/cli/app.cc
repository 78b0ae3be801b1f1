/*
 * Wires up the command-line program. Main prepares the process, builds the root command and runs
 * it through cmdline::Execute with one start-up hook that saves a global --endpoint into the
 * configuration. ApplyTimingOverrides parses a comma-separated name=duration list onto a Timings
 * value through a table of member pointers.
 */
#include "cli/app.h"

#include <iostream>
#include <utility>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "cli/process_state.h"
#include "cmdline/values.h"
#include "config/config.h"
#include "platform/arguments.h"
#include "platform/shell_guard.h"
#include "platform/std_descriptors.h"

namespace fl::cli {
cmdline::InitHook EndpointOverrideHook(EndpointSaver save) {
  return [save = std::move(save)](cmdline::CommandContext& ctx) {
    const cmdline::FlagState* endpoint = ctx.Lookup("endpoint");
    // Only the root's option counts; login declares its own.
    if (endpoint == nullptr || endpoint->owner == nullptr || endpoint->owner->parent != nullptr) {
      return;
    }
    // The flag value is a variant; a value that is not a string, or an empty string, saves
    // nothing.
    const auto* value = std::get_if<std::string>(&endpoint->value);
    if (value == nullptr || value->empty()) return;
    (void)save(*value);  // nobody could act on a failure here
  };
}

Status SaveEndpointOverride(const std::string& endpoint) {
  auto loaded = config::Load();
  if (!loaded) return loaded.error();
  config::Config& cfg = **loaded;
  cfg.endpoint = endpoint;
  return config::Save(cfg);
}

Status ApplyTimingOverrides(std::string_view def, Timings& timings) {
  using Field = std::chrono::milliseconds Timings::*;
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"api_overall", &Timings::api_overall},
      {"create_session", &Timings::create_session},
      {"api_heartbeat_period", &Timings::api_heartbeat_period},
      {"api_heartbeat_call", &Timings::api_heartbeat_call},
      {"close_session", &Timings::close_session},
      {"get_request", &Timings::get_request},
      {"ws_handshake", &Timings::ws_handshake},
      {"ws_read_deadline", &Timings::ws_read_deadline},
      {"ws_write_deadline", &Timings::ws_write_deadline},
      {"ws_ping_period", &Timings::ws_ping_period},
      {"ws_ack_retry", &Timings::ws_ack_retry},
      {"ws_close_wait", &Timings::ws_close_wait},
      {"backoff_initial", &Timings::backoff_initial},
      {"backoff_max", &Timings::backoff_max},
      {"forward_cap", &Timings::forward_cap},
      {"doctor_endpoint", &Timings::doctor_endpoint},
      {"doctor_port", &Timings::doctor_port},
  };
  while (!def.empty()) {
    const size_t comma = def.find(',');
    const std::string_view item = def.substr(0, comma);
    // After the last item, def becomes empty and the loop ends; empty items, as in "a=1s,,b=2s" or
    // after a trailing comma, are skipped.
    def = comma == std::string_view::npos ? std::string_view() : def.substr(comma + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) return Error("bad timing " + std::string(item));
    const std::string_view name = item.substr(0, eq);
    // The duration is parsed before the name is checked, so a bad value on an unknown name reports
    // the duration error.
    auto value = cmdline::ParseDuration(item.substr(eq + 1));
    if (!value) return Error::Wrap(std::string(name) + ": ", value.error());
    bool known = false;
    for (const auto& [field_name, field] : kFields) {
      if (field_name == name) {
        // duration_cast truncates toward zero: 1.5s becomes 1500ms, and anything under a
        // millisecond becomes zero.
        timings.*field = std::chrono::duration_cast<std::chrono::milliseconds>(*value);
        known = true;
      }
    }
    if (!known) return Error("unknown timing " + std::string(name));
  }
  return Status::Ok();
}

int Main(int argc, char** argv, const MainOptions& options) {
  platform::HoldClosedStandardDescriptors();
  InitProcessState();
  platform::GuardAgainstDesktopShell();
  const App app{options.timings};
  const std::unique_ptr<cmdline::Command> root = NewRootCommand(app);
  // Handlers also write to the descriptor directly; flushing every write
  // keeps both in order.
  std::cout << std::unitbuf;
  const std::vector<std::string> args = platform::Arguments(argc, argv);
  cmdline::ExecuteOptions exec;
  exec.initializers.push_back(EndpointOverrideHook(SaveEndpointOverride));
  // Command output goes to std::cout and diagnostics to std::cerr; the returned code becomes the
  // process exit status.
  const int code = cmdline::Execute(*root, args, std::cout, std::cerr, exec);
  std::cout.flush();
  return code;
}

}  // namespace fl::cli
