#include "session/output_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "tests/support/wait.h"

namespace fl::session {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Both ends of a pipe, closed when it goes.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
    // The test reads without waiting; the writer's end blocks as a
    // terminal's does.
    ::fcntl(read_end, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    CloseReadEnd();
    ::close(write_end);
  }
  void CloseReadEnd() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  int read_end = -1;
  int write_end = -1;
};

TEST(OutputWriterTest, AReaderThatStopsHoldsUpNoOtherOutputAndNoShutdown) {
  // A write to the pipe whose reader goes at the end fails instead of
  // ending the test.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe stalled;
  Pipe read;
  std::atomic<int> failed_fd{-1};
  OutputWriter writer(64 << 10, [&](int fd, int) { failed_fd = fd; });

  // Far more than the pipe and the bound hold: the writer of `stalled`
  // blocks, and its queue stays above the bound.
  const std::string block(4096, 's');
  for (int i = 0; i < 256; ++i) writer.Push(stalled.write_end, block);
  std::string wanted;
  for (int i = 0; i < 100; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    wanted += line;
    writer.Push(read.write_end, line);
  }
  std::string got;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        char buf[4096];
        const ssize_t n = ::read(read.read_end, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        return got.size() >= wanted.size();
      },
      10s));
  EXPECT_EQ(got, wanted);

  // New work waits for room, until the session stops holding it.
  EXPECT_FALSE(writer.HasRoom());
  asio::io_context loop;
  bool roomy = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await writer.Room(loop.get_executor());
        roomy = true;
      },
      asio::detached);
  loop.run_for(200ms);
  EXPECT_FALSE(roomy);
  writer.StopHolding();
  loop.restart();
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        loop.poll();
        return roomy;
      },
      10s));
  EXPECT_TRUE(writer.HasRoom());

  // The reader goes: the rest is dropped, and Flush returns.
  stalled.CloseReadEnd();
  writer.Flush();
  EXPECT_EQ(failed_fd, stalled.write_end);
}

}  // namespace
}  // namespace fl::session
