#include "cli/listen_session.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>

#include <boost/asio/io_context.hpp>

#include "cli/login_hint.h"
#include "cli/process_state.h"
#include "inspect/session_link.h"
#include "platform/append_file.h"
#include "platform/signals.h"
#include "platform/std_descriptors.h"
#include "session/compact_view.h"
#include "session/json_lines.h"
#include "session/output_writer.h"
#include "session/session.h"
#include "session/text_view.h"

namespace fl::cli {
namespace {

// Tells the user why the gateway created no session and what to do; a
// rejected login token is forgotten, so that the next start asks for a new
// one. Returns the command's error.
Error ExplainOpenFailure(const session::OpenResult& opened, config::Config& cfg,
                         const console::Printer& human) {
  const Error& err = *opened.error;
  if (opened.outcome == session::OpenOutcome::kTokenRejected) {
    human.Error("Login token is invalid or expired.");
    PrintLoginHint(human, "refresh your login");
    if (!cfg.token.empty()) {
      cfg.token.clear();
      Status saved = config::Save(cfg);
      if (!saved) {
        human.Warning("Failed to clear expired local token: " + saved.error().message());
      } else {
        human.Line("  Cleared expired local token from local config.");
      }
    }
    return Error::Wrap("login token invalid or expired: ", err);
  }
  human.Error("Failed to create session: " + err.message());
  return Error::Wrap("create session: ", err);
}

}  // namespace

const console::Printer& HumanPrinter(Format format) {
  static const console::Printer nowhere(std::make_shared<console::DiscardSink>(), false);
  return format == Format::kJson ? nowhere : StdoutPrinter();
}

Status RunListenSession(const App& app, config::Config& cfg, const session::ListenOptions& options,
                        const OutputOptions& output) {
  const console::Printer& human = HumanPrinter(output.format);
  std::optional<platform::AppendFile> events;
  if (!output.events_file.empty()) {
    // Appended to, never truncated: the file is the record of every session.
    auto opened = platform::AppendFile::Open(output.events_file, 0600);
    if (!opened) {
      return Error::Wrap("open events file " + output.events_file + ": ", opened.error());
    }
    events.emplace(std::move(opened.value()));
  }

  // The loop the session serves on; the inspector binds to it before the
  // session is created, so that a busy port costs no gateway session.
  boost::asio::io_context loop(1);
  std::unique_ptr<inspect::SessionInspector> inspector;
  if (!output.inspect.empty()) {
    auto bound =
        inspect::SessionInspector::Bind(loop, output.inspect, cfg.redact_headers, ProcessHistory());
    if (!bound) return bound.error();
    inspector = std::move(bound.value());
  }

  platform::IgnoreBrokenPipe();
  std::stop_source stop;
  std::atomic<session::Session*> live{nullptr};
  session::OutputWriter writer(
      session::OutputWriter::kDefaultBound, [&stop, &live, &events](int fd, int err) {
        if (fd == platform::kStdout) {
          // The reader has gone: end the session as Ctrl+C would.
          stop.request_stop();
        } else if (events && fd == events->fd()) {
          if (session::Session* s = live.load()) {
            s->Warn(std::string("Failed to write the events file: ") + std::strerror(err));
          }
        }
      });
  session::SessionEnv env{&ProcessHistory(), app.timings, &writer, &loop};
  // Armed before the session is created: from then on a signal (Ctrl+C,
  // termination, a closed terminal) must not leave it open at the gateway.
  platform::InterruptWatcher interrupts([&stop] { stop.request_stop(); });
  session::OpenResult opened = session::Session::Open(cfg, options, env);
  std::optional<Error> refused;
  if (opened.outcome != session::OpenOutcome::kOpened) {
    refused = ExplainOpenFailure(opened, cfg, human);
  }
  if (interrupts.Arrived() != 0) {
    // Signalled while the gateway was still being asked: the program ends
    // as that signal ends it, but not before closing what the answer opened.
    if (opened.session) opened.session->CloseAtGateway();
    writer.Flush();
    interrupts.EndAsSignalled();
  }
  if (refused) return *refused;
  session::Session& s = *opened.session;
  live = &s;

  const bool color = StdoutPrinter().color();
  std::unique_ptr<session::Output> view;
  switch (output.format) {
    case Format::kText:
      view = std::make_unique<session::TextView>(writer, platform::kStdout, color,
                                                 cfg.redact_headers, output.summary);
      break;
    case Format::kJson:
      view = std::make_unique<session::JsonLines>(writer, platform::kStdout, cfg.redact_headers);
      break;
    case Format::kCompact:
      view = std::make_unique<session::CompactView>(writer, platform::kStdout, color,
                                                    cfg.redact_headers, output.summary);
      break;
  }
  s.AddOutput(view.get());
  if (inspector) {
    s.SetInspectorURL(inspector->URL());
    s.AddOutput(inspector.get());
    // Accepting starts here: replays need the session's forwarder.
    inspector->Start(s);
  }
  std::optional<session::JsonLines> record;
  if (events) {
    record.emplace(writer, events->fd(), cfg.redact_headers);
    s.AddOutput(&*record);
  }

  Status status = s.Run(stop.get_token());
  live = nullptr;
  writer.Flush();
  return status;
}

}  // namespace fl::cli
