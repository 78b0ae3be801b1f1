#include "platform/std_descriptors.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/owned_descriptor.h"

namespace fl::platform {
namespace {

// Both ends of a connected pair: a socket pair or a pipe.
struct Ends {
  OwnedDescriptor read_end;
  OwnedDescriptor write_end;
};

Ends SocketPair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {OwnedDescriptor(fds[0]), OwnedDescriptor(fds[1])};
}

Ends Pipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe(fds), 0);
  return {OwnedDescriptor(fds[0]), OwnedDescriptor(fds[1])};
}

std::string ReadAll(int fd) {
  std::string got;
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST(WriteBytesTest, WritesEverythingToASocketAndToAPipe) {
  // More than a socket buffer takes at once, read while it is written.
  const std::string data(1 << 20, 'x');
  for (Ends (*make)() : {&SocketPair, &Pipe}) {
    Ends ends = make();
    std::string got;
    {
      std::jthread reader([&] { got = ReadAll(ends.read_end.get()); });
      EXPECT_EQ(WriteBytes(ends.write_end.get(), data), 0);
      ends.write_end = OwnedDescriptor();
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_EQ(got, data);
  }
}

// The default action of SIGPIPE (this test does not ignore it) would end
// the test run here.
TEST(WriteBytesTest, ASocketWhosePeerHasGoneIsAnErrorNotASignal) {
  Ends ends = SocketPair();
  ends.read_end = OwnedDescriptor();
  EXPECT_EQ(WriteBytes(ends.write_end.get(), "after the peer has gone\n"), EPIPE);
}

TEST(WriteBytesTest, AClosedDescriptorIsAnError) {
  EXPECT_EQ(WriteBytes(-1, "x"), EBADF);
}

}  // namespace
}  // namespace fl::platform
