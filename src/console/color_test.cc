/*
 * Tests the colour decision against a table of environment and terminal cases and checks the exact
 * escape bytes of every style. It also runs the real terminal detection twice: once with a
 * pseudo-terminal on fd 1, where a Printer's output is read back from the pty master, and once
 * with a pipe, where colour must come out off.
 */
#include "console/color.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <map>

#include "console/printer.h"
#include "platform/terminal.h"

namespace fl::console {
namespace {

EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  // The lambda owns its copy of the map, so the lookup stays valid after the caller's map is gone;
  // a name that is absent yields nullopt, which ColorEnabled treats as unset.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ColorEnabledTest, Table) {
  struct Case {
    std::map<std::string, std::string> env;
    bool tty;
    bool want;
  };
  const Case cases[] = {
      {{}, true, true},
      {{}, false, false},
      {{{"NO_COLOR", "1"}}, true, false},
      {{{"NO_COLOR", ""}}, true, true},  // set but empty does not count
      {{{"NO_COLOR", ""}, {"TERM", "xterm"}}, true, true},
      {{{"TERM", "dumb"}}, true, false},
      {{{"TERM", "Dumb"}}, true, true},  // exactly "dumb" only
      {{{"TERM", "dumb "}}, true, true},
      {{{"TERM", "xterm-256color"}}, false, false},
      {{{"NO_COLOR", "0"}}, true, false},  // any non-empty value
  };
  for (const auto& c : cases) {
    std::string desc;
    // Builds a readable list of the case's variables for the failure message only, for example
    // "NO_COLOR=1 tty=1".
    for (const auto& [k, v] : c.env) desc += k + "=" + v + " ";
    EXPECT_EQ(ColorEnabled(FakeEnv(c.env), c.tty), c.want) << desc << "tty=" << c.tty;
  }
}

TEST(ColorEnabledTest, StylesAndResets) {
  EXPECT_EQ(StartSequence(Style::kGreen), "\x1b[32m");
  EXPECT_EQ(StartSequence(Style::kRed), "\x1b[31m");
  EXPECT_EQ(StartSequence(Style::kYellow), "\x1b[33m");
  EXPECT_EQ(StartSequence(Style::kBlue), "\x1b[34m");
  EXPECT_EQ(StartSequence(Style::kCyan), "\x1b[36m");
  EXPECT_EQ(StartSequence(Style::kBold), "\x1b[1m");
  EXPECT_EQ(StartSequence(Style::kDim), "\x1b[2m");
  EXPECT_EQ(OwnReset(Style::kBold), "\x1b[22m");
  EXPECT_EQ(OwnReset(Style::kDim), "\x1b[22m");
  EXPECT_EQ(OwnReset(Style::kBlue), "\x1b[0m");
}

// Puts a pseudo-terminal on fd 1 for the scope, so that the real detection
// and the real fd sink are exercised; restores fd 1 afterwards.
class StdoutOnPty {
 public:
  StdoutOnPty() {
    // If no pseudo-terminal can be opened, saved_ stays -1, so ok() reports false and the
    // destructor puts nothing back on fd 1.
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    ::fflush(stdout);
    // Pending stdio output is flushed first so that it reaches the real stdout; the old fd 1 is
    // kept in saved_ so the destructor can put it back.
    saved_ = ::dup(1);
    ::dup2(slave_, 1);
  }
  ~StdoutOnPty() {
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return saved_ >= 0; }
  // Everything that reached the terminal so far.
  std::string Drain() {
    std::string out;
    char buf[256];
    pollfd p{master_, POLLIN, 0};
    // Reads until no byte arrives within 200 ms, so everything the printer wrote is collected
    // without knowing its length; a read error or end of data also stops the loop.
    while (::poll(&p, 1, 200) > 0) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1, slave_ = -1, saved_ = -1;
};

TEST(ColorEnabledTest, RealTerminalOnStdoutTurnsColourOn) {
  bool color_on_pty = false;
  std::string seen;
  {
    // The pty lives only in this scope, so fd 1 is back on the real stdout before the expectations
    // below report anything.
    StdoutOnPty pty;
    ASSERT_TRUE(pty.ok());
    // TERM is set to a non-dumb value and NO_COLOR is absent, so the outcome rests only on
    // StdoutIsTerminal seeing the pty.
    color_on_pty = ColorEnabled(FakeEnv({{"TERM", "xterm"}}), platform::StdoutIsTerminal());
    Printer p(std::make_shared<FdSink>(1), color_on_pty);
    p.Success("Saved");
    seen = pty.Drain();
  }
  EXPECT_TRUE(color_on_pty);
  // The terminal turns the line feed into CR LF.
  EXPECT_EQ(seen, "\x1b[32m✔ Saved\r\n\x1b[0m");
}

TEST(ColorEnabledTest, RedirectedStdoutTurnsColourOff) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fflush(stdout);
  const int saved = ::dup(1);
  ::dup2(fds[1], 1);
  // The check runs while fd 1 is the pipe's write end; fd 1 is restored and both pipe ends are
  // closed before any expectation is reported.
  const bool tty = platform::StdoutIsTerminal();
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(tty);
  EXPECT_FALSE(ColorEnabled(FakeEnv({}), tty));
}

}  // namespace
}  // namespace fl::console
