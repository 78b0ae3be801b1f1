#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace fl::platform {
namespace {

// Feeds `input` through a pipe and reads one line from it.
Result<std::string> ReadFromPipe(const std::string& input) {
  int fds[2];
  if (::pipe(fds) != 0) return Error("pipe");
  (void)!::write(fds[1], input.data(), input.size());
  ::close(fds[1]);
  auto r = ReadLineBytes(fds[0]);
  ::close(fds[0]);
  return r;
}

TEST(ReadLineBytesTest, ByteRules) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"token\n", "token"},
      {"token\nrest\n", "token"},
      {"tok\ren\r\n", "token"},  // carriage returns are ignored
      {"tokx\ben\n", "token"},   // backspace removes the last byte
      {"tokx\x7f"
       "en\n",
       "token"},                     // so does DEL
      {"\b\b\x7ftoken\n", "token"},  // nothing to remove yet
      {"ab\b\b\b\bc\n", "c"},
      {"token", "token"},              // end of input after some bytes
      {"  spaced  \n", "  spaced  "},  // no trimming here
      {"\n", ""},                      // an empty line is no failure
      {std::string("a\0b\n", 4), std::string("a\0b", 3)},
      {"\xc3\xa9\b\n", "\xc3"},  // bytes, not characters
  };
  for (const auto& c : cases) {
    auto r = ReadFromPipe(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.input;
  }
}

TEST(ReadLineBytesTest, EndOfInputWithNothingCollectedFails) {
  for (const std::string input : {"", "x\b", "\r", "\x7f"}) {
    auto r = ReadFromPipe(input);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error().message(), "EOF");
  }
}

TEST(ReadLineBytesTest, ReadErrorFails) {
  auto r = ReadLineBytes(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad file descriptor");
}

TEST(ReadSecretLineTest, NonTerminalInputIsAReadFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  (void)!::write(fds[1], "token\n", 6);
  auto r = ReadSecretLine(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "inappropriate ioctl for device");

  const int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  auto n = ReadSecretLine(null_fd);
  ::close(null_fd);
  ASSERT_FALSE(n.ok());
}

bool EchoIsOn(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  return (t.c_lflag & ECHO) != 0;
}

// Everything the terminal sent back to the master side within `wait`.
std::string DrainMaster(int master, int wait_ms) {
  std::string out;
  char buf[256];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, wait_ms) > 0) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(EchoIsOn(slave_));
  }
  void TearDown() override {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  int master_ = -1, slave_ = -1;
};

TEST_F(PtyTest, EchoIsOffDuringTheReadAndRestoredAfter) {
  Result<std::string> result = Error("not run");
  std::thread reader([&] { result = ReadSecretLine(slave_); });

  // Wait until the reader has switched echo off before typing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (EchoIsOn(slave_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(EchoIsOn(slave_));
  ASSERT_EQ(::write(master_, "s3cr3t-token\n", 13), 13);
  reader.join();

  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, "s3cr3t-token");
  EXPECT_TRUE(EchoIsOn(slave_));
  // Nothing of the secret came back as echo.
  EXPECT_EQ(DrainMaster(master_, 100).find("s3cr3t"), std::string::npos);

  // With echo back on, typed text is echoed again.
  ASSERT_EQ(::write(master_, "visible\n", 8), 8);
  EXPECT_NE(DrainMaster(master_, 500).find("visible"), std::string::npos);
}

TEST_F(PtyTest, OnlyOneGuardAtATime) {
  auto first = EchoOff::Disable(slave_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(EchoIsOn(slave_));
  auto second = EchoOff::Disable(slave_);
  EXPECT_FALSE(second.ok());
  first->reset();
  EXPECT_TRUE(EchoIsOn(slave_));
  auto third = EchoOff::Disable(slave_);
  EXPECT_TRUE(third.ok());
}

TEST_F(PtyTest, GuardRestoresPreviousSignalHandlers) {
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  {
    auto guard = EchoOff::Disable(slave_);
    ASSERT_TRUE(guard.ok());
    struct sigaction during {};
    ::sigaction(SIGINT, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler);
  }
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// A signal while echo is off restores the terminal and still kills the
// process with that signal.
TEST_F(PtyTest, SignalRestoresEchoThenDies) {
  for (int sig : {SIGINT, SIGTERM}) {
    ASSERT_TRUE(EchoIsOn(slave_));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto guard = EchoOff::Disable(slave_);
      if (!guard.ok()) ::_exit(2);
      ::raise(sig);
      ::_exit(3);  // survived the signal
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(EchoIsOn(slave_)) << sig;
  }
}

TEST(TerminalTest, StdinIsCharDevice) {
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);

  const int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(null_fd, 0);
  ::close(null_fd);
  EXPECT_TRUE(StdinIsCharDevice());  // the null device counts

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::dup2(fds[0], 0);
  EXPECT_FALSE(StdinIsCharDevice());
  ::close(fds[0]);
  ::close(fds[1]);

  ::close(0);
  EXPECT_FALSE(StdinIsCharDevice());  // status query fails

  ::dup2(saved, 0);
  ::close(saved);
}

}  // namespace
}  // namespace fl::platform
