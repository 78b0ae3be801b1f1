#include "platform/owned_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

namespace fl::platform {
namespace {

bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Both ends of a pipe, each owned.
struct Pipe {
  Pipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe(fds), 0);
    read_end = OwnedDescriptor(fds[0]);
    write_end = OwnedDescriptor(fds[1]);
  }
  OwnedDescriptor read_end;
  OwnedDescriptor write_end;
};

TEST(OwnedDescriptor, ClosesWhenDestroyedAndOnlyThen) {
  int fd = -1;
  {
    Pipe p;
    fd = p.read_end.get();
    EXPECT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd));
}

TEST(OwnedDescriptor, MovesHandItOverWithoutClosingIt) {
  Pipe p;
  const int fd = p.read_end.get();
  OwnedDescriptor moved(std::move(p.read_end));
  EXPECT_EQ(moved.get(), fd);
  EXPECT_EQ(p.read_end.get(), -1);  // NOLINT(bugprone-use-after-move): the state is the point
  EXPECT_TRUE(IsOpen(fd));

  // Taking another one closes the one held; the other's owner lets go.
  const int other = p.write_end.get();
  moved = std::move(p.write_end);
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(moved.get(), other);
  EXPECT_TRUE(IsOpen(other));
  moved = std::move(moved);       // NOLINT(clang-diagnostic-self-move): a self-move keeps it
  EXPECT_EQ(moved.get(), other);  // NOLINT(bugprone-use-after-move): what the self-move left
  EXPECT_TRUE(IsOpen(other));
}

}  // namespace
}  // namespace fl::platform
