#include "cli/listen_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>

#include <boost/asio/io_context.hpp>

#include "cli/process_state.h"
#include "inspect/session_link.h"
#include "platform/signals.h"
#include "session/compact_view.h"
#include "session/json_lines.h"
#include "session/output_writer.h"
#include "session/session.h"
#include "session/text_view.h"

namespace fl::cli {
namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

const console::Printer& HumanPrinter(Format format) {
  static const console::Printer nowhere(std::make_shared<console::DiscardSink>(), false);
  return format == Format::kJson ? nowhere : StdoutPrinter();
}

Status RunListenSession(const App& app, config::Config& cfg, const session::ListenOptions& options,
                        const OutputOptions& output) {
  const console::Printer& human = HumanPrinter(output.format);
  Fd events;
  if (!output.events_file.empty()) {
    // Appended to, never truncated: the file is the record of every session.
    const int fd =
        ::open(output.events_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return Error("open events file " + output.events_file + ": " + std::strerror(errno));
    }
    events.Reset(fd);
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
        if (fd == STDOUT_FILENO) {
          // The reader has gone: end the session as Ctrl+C would.
          stop.request_stop();
        } else if (fd == events.get()) {
          if (session::Session* s = live.load()) {
            s->Warn(std::string("Failed to write the events file: ") + std::strerror(err));
          }
        }
      });
  session::SessionEnv env{&ProcessHistory(), app.timings, &writer, &loop};
  auto opened = session::Session::Open(cfg, options, env, human);
  if (!opened) return opened.error();
  session::Session& s = *opened.value();
  live = &s;

  const bool color = StdoutPrinter().color();
  std::unique_ptr<session::Output> view;
  switch (output.format) {
    case Format::kText:
      view = std::make_unique<session::TextView>(writer, STDOUT_FILENO, color, cfg.redact_headers);
      break;
    case Format::kJson:
      view = std::make_unique<session::JsonLines>(writer, STDOUT_FILENO, cfg.redact_headers);
      break;
    case Format::kCompact:
      view =
          std::make_unique<session::CompactView>(writer, STDOUT_FILENO, color, cfg.redact_headers);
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
  if (events.get() >= 0) {
    record.emplace(writer, events.get(), cfg.redact_headers);
    s.AddOutput(&*record);
  }

  std::optional<platform::InterruptWatcher> interrupts;
  Status status =
      s.Run(stop.get_token(), [&] { interrupts.emplace([&stop] { stop.request_stop(); }); });
  live = nullptr;
  writer.Flush();
  return status;
}

}  // namespace fl::cli
