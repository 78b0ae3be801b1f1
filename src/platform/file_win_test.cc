/*
 * Exercises the Windows file functions through their public calls, each test working in its own
 * WinTestDir. Replace tests check the content, the outcome when the C runtime's reader holds the
 * file open, a failure injected at each step, and the error for a missing folder. Later tests
 * cover finding and removing temporary files, MakeDirs, the existence checks, ReadFile, non-ANSI
 * paths and the file lock. Names lets a test compare the whole folder, so a temporary file left
 * behind shows up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/file.h"
#include "platform/win_test_dir.h"

namespace fl::platform {
namespace {

using test::WinTestDir;

// Lists every entry, hidden temporary files included, sorted so that it compares equal to a V
// literal regardless of directory order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(test::U8Path(dir))) {
    names.push_back(test::U8Text(e.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

using V = std::vector<std::string>;

TEST(ReplaceFileWinTest, ReplacesTheContentAndLeavesNoTemporaryFile) {
  WinTestDir tmp;
  const std::string path = tmp / "config.yaml";
  ASSERT_TRUE(ReplaceFile(path, "first\n", 0600).ok());
  EXPECT_EQ(tmp.Read("config.yaml"), "first\n");
  ASSERT_TRUE(ReplaceFile(path, "second\nline\n", 0600).ok());
  EXPECT_EQ(tmp.Read("config.yaml"), "second\nline\n");
  // Only the target remains, so the temporary file was moved over it rather than left beside it.
  EXPECT_EQ(Names(tmp.path()), V{"config.yaml"});
}

TEST(ReplaceFileWinTest, ReplacesAFileThatAReaderHoldsOpen) {
  WinTestDir tmp;
  const std::string path = tmp / "config.yaml";
  ASSERT_TRUE(ReplaceFile(path, "old\n", 0600).ok());
  // What the program's own reads would look like mid-replace.
  std::ifstream reader(test::U8Path(path), std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  Status st = ReplaceFile(path, "new\n", 0600);
  reader.close();
  // The C runtime's reader does not share deletion; the move waits for it
  // or fails cleanly, and the file holds one whole version either way.
  const std::string now = tmp.Read("config.yaml");
  EXPECT_TRUE(now == "old\n" || now == "new\n") << now;
  if (st.ok()) {
    EXPECT_EQ(now, "new\n");
  }
  // Even when the move gives up after its retries, the TempFile destructor deletes the temporary
  // file, so none is left.
  EXPECT_TRUE(ListTempFiles(path)->empty());
}

// Each pass fails one step with ENOSPC. For kWrite, six of the twelve bytes of "new content\n" are
// already in the temporary file, which is then deleted while the old file stays.
TEST(ReplaceFileWinTest, AFailedStepLeavesTheOldFileAndNoTemporaryFile) {
  for (ReplaceStep failing :
       {ReplaceStep::kCreate, ReplaceStep::kWrite, ReplaceStep::kSync, ReplaceStep::kRename}) {
    WinTestDir tmp;
    const std::string path = tmp / "config.yaml";
    ASSERT_TRUE(ReplaceFile(path, "old\n", 0600).ok());
    Status st = ReplaceFile(path, "new content\n", 0600,
                            [&](ReplaceStep step) { return step == failing ? ENOSPC : 0; });
    ASSERT_FALSE(st.ok());
    // Every step's error is expected to name the target path, not the temporary one, followed by
    // the text for ENOSPC.
    EXPECT_NE(st.error().message().find(path + ": no space left on device"), std::string::npos)
        << st.error().message();
    EXPECT_EQ(tmp.Read("config.yaml"), "old\n");
    EXPECT_EQ(Names(tmp.path()), V{"config.yaml"});
  }
}

TEST(ReplaceFileWinTest, AMissingFolderIsNamedInTheError) {
  WinTestDir tmp;
  const std::string path = tmp / "missing\\config.yaml";
  Status st = ReplaceFile(path, "x", 0600);
  ASSERT_FALSE(st.ok());
  // CreateFileW fails with an error other than ERROR_FILE_EXISTS, so the create loop stops at its
  // first try and reports the target path.
  EXPECT_EQ(st.error().message().rfind("create " + path + ": ", 0), 0u) << st.error().message();
}

// The other prefix never matches the FindFirstFileW pattern, and the folder is skipped by its
// attribute. The five-character name is left alone as well.
TEST(TempFilesWinTest, OnlyTheReplacesOwnTemporaryFilesAreFoundAndRemoved) {
  WinTestDir tmp;
  const std::string path = tmp / "config.yaml";
  tmp.Write("config.yaml", "a: 1\n");
  tmp.Write(".config.yaml.tmp-AbC123", "partial");  // one of ours, left by a killed save
  tmp.Write(".config.yaml.tmp-AbC12", "short");     // not ours: five characters
  tmp.Write(".other.yaml.tmp-AbC123", "someone else's");
  std::filesystem::create_directory(test::U8Path(tmp / ".config.yaml.tmp-dir123"));
  auto found = ListTempFiles(path);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, V{tmp / ".config.yaml.tmp-AbC123"});
  ASSERT_TRUE(RemoveTempFiles(path).ok());
  EXPECT_EQ(Names(tmp.path()), (V{".config.yaml.tmp-AbC12", ".config.yaml.tmp-dir123",
                                  ".other.yaml.tmp-AbC123", "config.yaml"}));
}

TEST(MakeDirsWinTest, CreatesEveryMissingFolderAndRefusesAFileInTheWay) {
  WinTestDir tmp;
  const std::string deep = tmp / "AppData\\Roaming\\fernloop";
  ASSERT_TRUE(MakeDirs(deep, 0700).ok());
  EXPECT_TRUE(std::filesystem::is_directory(test::U8Path(deep)));
  EXPECT_TRUE(MakeDirs(deep, 0700).ok());  // there already
  // Forward slashes too, as a path from the environment may hold them.
  ASSERT_TRUE(MakeDirs(tmp.path() + "/a/b", 0700).ok());
  EXPECT_TRUE(std::filesystem::is_directory(test::U8Path(tmp / "a\\b")));

  tmp.Write("file", "");
  Status st = MakeDirs(tmp / "file\\sub", 0700);
  ASSERT_FALSE(st.ok());
  // The walk stops at the first prefix that exists but is not a folder, and reports that prefix,
  // not the full path.
  EXPECT_EQ(st.error().message(), "mkdir " + (tmp / "file") + ": not a directory");
}

TEST(ExistenceWinTest, MissingAndExistingPaths) {
  WinTestDir tmp;
  tmp.Write("there", "x");
  EXPECT_TRUE(Exists(tmp / "there"));
  EXPECT_FALSE(IsMissing(tmp / "there"));
  EXPECT_FALSE(Exists(tmp / "gone"));
  EXPECT_TRUE(IsMissing(tmp / "gone"));
  // A missing parent gives ERROR_PATH_NOT_FOUND, which also counts as missing.
  EXPECT_TRUE(IsMissing(tmp / "gone\\deeper"));
}

// The 100006 bytes take thirteen 8192-byte reads, the last one holding 1702 bytes, and a
// zero-length read ends the loop.
TEST(ReadFileWinTest, ReadsEverythingOrNamesTheFailure) {
  WinTestDir tmp;
  std::string big(100000, 'x');
  big += "\r\nend\n";
  tmp.Write("big", big);
  auto r = ReadFile(tmp / "big");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, big);  // bytes as they are: no line-break translation
  auto missing = ReadFile(tmp / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("open " + (tmp / "missing") + ": ", 0), 0u);
}

TEST(UnicodePathsWinTest, NamesOutsideTheAnsiCodePageWork) {
  WinTestDir tmp;
  // The UTF-8 path reaches the wide Windows calls through Widen.
  const std::string dir = tmp / "Ana\xC3\xAFs \xE6\x97\xA5\xE6\x9C\xAC";  // "Anaïs 日本"
  ASSERT_TRUE(MakeDirs(dir + "\\fernloop", 0700).ok());
  const std::string path = dir + "\\fernloop\\config.yaml";
  ASSERT_TRUE(ReplaceFile(path, "token: t\n", 0600).ok());
  auto r = ReadFile(path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "token: t\n");
  EXPECT_TRUE(Exists(path));
}

// The second Acquire blocks in LockFileEx, which waits because it is not asked to fail at once.
// The 300 ms pause checks that it is still waiting.
TEST(FileLockWinTest, ASecondHolderWaitsUntilTheFirstReleases) {
  WinTestDir tmp;
  const std::string lock_path = tmp / "config.yaml.lock";
  auto first = FileLock::Acquire(lock_path);
  ASSERT_TRUE(first.ok());
  std::atomic<bool> second_held{false};
  std::thread other([&] {
    auto second = FileLock::Acquire(lock_path);
    ASSERT_TRUE(second.ok());
    second_held = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(second_held.load());
  { FileLock released = std::move(first).value(); }
  other.join();
  EXPECT_TRUE(second_held.load());
  // Acquire opens with OPEN_ALWAYS and nothing deletes the lock file.
  EXPECT_TRUE(Exists(lock_path));  // left in place
}

}  // namespace
}  // namespace fl::platform
