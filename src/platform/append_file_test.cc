/*
 * Tests AppendFile::Open and AppendWhole on real files in a temporary directory. The cases cover
 * the creation mode, appending without truncation, refusal of FIFOs, sockets, devices, directories
 * and missing paths without blocking, the ending of an unterminated last line, and the cut back to
 * whole chunks when a write hits a file size limit set in a forked child.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace fl::platform {
namespace {

using Chunks = std::vector<std::string>;

// Appends `chunks` to `path` in a child process whose file size limit is
// `limit` bytes, the way a full disk refuses a write; the errno returned.
int AppendWithSizeLimit(const std::string& path, const Chunks& chunks, rlim_t limit) {
  // The size limit applies only to the forked child. SIGXFSZ is ignored there, so the write fails
  // with EFBIG instead of killing the child. The exit status carries the errno, and 255 and 254
  // mark setup failures.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(255);
    auto file = AppendFile::Open(path, 0600);
    if (!file) ::_exit(254);
    ::_exit(AppendWhole(file->fd(), chunks));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 when the child did not exit normally, e.g. when it was killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AppendFileTest, AppendsToAPrivateFileAndNeverTruncates) {
  test::TempDir tmp;
  const std::string path = tmp.path() + "/events.jsonl";
  // Each pass reopens the file, so the second open must keep the first line.
  for (const std::string line : {"one\n", "two\n"}) {
    auto file = AppendFile::Open(path, 0600);
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ(AppendWhole(file->fd(), Chunks{line}), 0);
  }
  EXPECT_EQ(tmp.Read("events.jsonl"), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(AppendFile::Open("/dev/null", 0600).ok());
}

TEST(AppendFileTest, TakesOnlyARegularFileOrDevNullAndNeverWaits) {
  test::TempDir tmp;
  const std::string alone = tmp.path() + "/alone.fifo";
  const std::string read = tmp.path() + "/read.fifo";
  ASSERT_EQ(::mkfifo(alone.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(read.c_str(), 0600), 0);
  // With a reader attached, opening the FIFO succeeds, so that case exercises the fstat check. The
  // FIFO without a reader fails at open itself.
  const int reader = ::open(read.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string socket_path = tmp.path() + "/s.sock";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Writing a file inside "dir" makes "dir" exist as a directory for the refusal case.
  tmp.Write("dir/keep", "");
  const struct {
    std::string path, reason;
  } cases[] = {
      {alone, "not a regular file"},
      {read, "not a regular file"},
      {socket_path, "not a regular file"},
      {"/dev/full", "not a regular file"},
      {tmp.path() + "/dir", "Is a directory"},
      {tmp.path() + "/missing/events.jsonl", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = AppendFile::Open(c.path, 0600);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), c.reason);
  }
  ::close(sock);
  ::close(reader);
}

TEST(AppendFileTest, AnUnterminatedLastLineIsEndedAtOpen) {
  test::TempDir tmp;
  const struct {
    std::string before, after;
  } cases[] = {
      {"", ""},
      {"{}\n", "{}\n"},
      {"{}\n{\"cut", "{}\n{\"cut\n"},
      {"x", "x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    tmp.Write("events.jsonl", c.before);
    auto file = AppendFile::Open(tmp.path() + "/events.jsonl", 0600);
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ(tmp.Read("events.jsonl"), c.after);
  }
}

TEST(AppendFileTest, AWriteThatFailsKeepsOnlyWholeChunks) {
  test::TempDir tmp;
  const std::string path = tmp.path() + "/events.jsonl";
  const struct {
    Chunks chunks;
    std::string kept;
    int err;
  } cases[] = {
      // The limit (16 bytes) strikes inside the third chunk.
      {{"aaaa\n", "bbb\n", "cccccccccc\n", "d\n"}, "start\naaaa\nbbb\n", EFBIG},
      // It strikes inside the first.
      {{"cccccccccccccccc\n"}, "start\n", EFBIG},
      // Exactly at a chunk's end: the next one finds no room at all.
      {{"aaaa\n", "bbbb\n", "c\n"}, "start\naaaa\nbbbb\n", EFBIG},
      {{"aaaa\n", "bbbb\n"}, "start\naaaa\nbbbb\n", 0},
  };
  // "start\n" takes 6 of the 16 bytes. In the first case 5 + 4 bytes fit whole, one byte of the
  // third chunk is written before EFBIG, and the file is cut back to 15 bytes. In the third case 6
  // + 5 + 5 fills the limit exactly, so nothing partial is left to cut.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    // Each case starts from the same 6-byte file.
    tmp.Write("events.jsonl", "start\n");
    EXPECT_EQ(AppendWithSizeLimit(path, c.chunks, 16), c.err);
    EXPECT_EQ(tmp.Read("events.jsonl"), c.kept);
  }
}

}  // namespace
}  // namespace fl::platform
