/*
 * Exercises AppendFile on Windows: an existing file whose last line lacks a break gets one before
 * new records, a missing file is created, NUL is accepted, a folder is refused, and line feeds are
 * written as they are.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/append_file.h"
#include "platform/file.h"
#include "platform/std_descriptors.h"
#include "platform/win_test_dir.h"

namespace fl::platform {
namespace {

using test::WinTestDir;

TEST(AppendFileWinTest, AppendsWholeLinesAfterWhatIsThere) {
  WinTestDir tmp;
  tmp.Write("events.jsonl", "{\"a\":1}\n{\"cut\":");  // a line a killed writer left unfinished
  {
    // Open reads the last byte, ':', finds no line break and appends one "\n" before returning;
    // that is the extra break in the expected content.
    auto f = AppendFile::Open(tmp / "events.jsonl", 0600);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_TRUE(IsAppendedFile(f->fd()));
    EXPECT_TRUE(IsRegularFile(f->fd()));
    const std::vector<std::string> lines = {"{\"b\":2}\n", "{\"c\":3}\n"};
    EXPECT_EQ(AppendWhole(f->fd(), lines), 0);
  }
  // A line break closes the cut line; records keep their bare line feeds.
  EXPECT_EQ(tmp.Read("events.jsonl"), "{\"a\":1}\n{\"cut\":\n{\"b\":2}\n{\"c\":3}\n");
}

TEST(AppendFileWinTest, CreatesAMissingFileAndTakesTheNullDevice) {
  WinTestDir tmp;
  {
    auto f = AppendFile::Open(tmp / "new.jsonl", 0600);
    ASSERT_TRUE(f.ok());
    const std::vector<std::string> line = {"x\n"};
    EXPECT_EQ(WriteAll(f->fd(), line), 0);
  }
  EXPECT_EQ(tmp.Read("new.jsonl"), "x\n");
  // IsNulDevice matches this name in any case and opens it with _open, so the disk-file check that
  // refuses devices never runs.
  auto nul = AppendFile::Open("NUL", 0600);
  ASSERT_TRUE(nul.ok()) << nul.error().message();
  const std::vector<std::string> line = {"dropped\n"};
  EXPECT_EQ(WriteAll(nul->fd(), line), 0);
}

TEST(AppendFileWinTest, AFolderIsRefused) {
  WinTestDir tmp;
  std::filesystem::create_directory(test::U8Path(tmp / "dir"));
  auto f = AppendFile::Open(tmp / "dir", 0600);
  ASSERT_FALSE(f.ok());
}

TEST(WriteBytesWinTest, WritesLineFeedsAsTheyAre) {
  WinTestDir tmp;
  {
    auto f = AppendFile::Open(tmp / "out", 0600);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(WriteBytes(f->fd(), "a\nb\n\xE2\x9C\x94 ok\n"), 0);
  }
  EXPECT_EQ(tmp.Read("out"), "a\nb\n\xE2\x9C\x94 ok\n");
  EXPECT_NE(WriteBytes(-1, "x"), 0);
}

}  // namespace
}  // namespace fl::platform
