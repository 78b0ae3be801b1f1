/*
 * Tests the POSIX file helpers against a real temporary folder. ReplaceFile is checked for
 * content, mode, link handling and, through the fault hook, for leaving the old file and no
 * temporary file after each failed step. ListTempFiles and RemoveTempFiles are checked against
 * stale files, lookalike names, links and a directory. ReadFile and FileLock are checked for whole
 * reads, error wording and lock lifetime, using small stat, readdir and flock helpers.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace fl::platform {
namespace {

// Keeps the setuid, setgid and sticky bits with the permissions; -1 when stat fails, so a missing
// file never matches an expected mode, and stat follows links, so a link gives its target's mode.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// lstat does not follow the link, so this is true only for the link itself, not for what it points
// to.
bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> Names(const std::string& dir) {
  // A folder that cannot be opened gives an empty list; sorting makes comparisons independent of
  // readdir order.
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

using V = std::vector<std::string>;

TEST(ReplaceFileTest, WritesTheContentPrivatelyAndLeavesNoTemporaryFile) {
  test::TempDir tmp;
  const std::string path = tmp.path() + "/config.yaml";
  ASSERT_TRUE(ReplaceFile(path, "first\n", 0600).ok());
  EXPECT_EQ(tmp.Read("config.yaml"), "first\n");
  EXPECT_EQ(ModeOf(path), 0600);
  ::chmod(path.c_str(), 0644);
  // The file was loosened to 0644, but the replace renames a fresh 0600 file over it, so the mode
  // returns to 0600; empty data makes both written halves empty.
  ASSERT_TRUE(ReplaceFile(path, "", 0600).ok());
  EXPECT_EQ(tmp.Read("config.yaml"), "");
  EXPECT_EQ(ModeOf(path), 0600);
  // Only the target remains: the temporary file was renamed onto it.
  EXPECT_EQ(Names(tmp.path()), V{"config.yaml"});
}

TEST(ReplaceFileTest, WritesThroughSymbolicLinksWhichStayLinks) {
  test::TempDir tmp;
  ::mkdir((tmp.path() + "/conf").c_str(), 0700);
  ::mkdir((tmp.path() + "/dotfiles").c_str(), 0700);
  tmp.Write("dotfiles/real.yaml", "old\n");
  // conf/config.yaml -> conf/middle.yaml -> ../dotfiles/real.yaml (relative links)
  ASSERT_EQ(::symlink("middle.yaml", (tmp.path() + "/conf/config.yaml").c_str()), 0);
  ASSERT_EQ(::symlink("../dotfiles/real.yaml", (tmp.path() + "/conf/middle.yaml").c_str()), 0);
  const std::string path = tmp.path() + "/conf/config.yaml";

  auto resolved = ResolveLinks(path);
  ASSERT_TRUE(resolved.ok());
  // Relative targets are joined to the folder of the link holding them, unnormalised:
  // "middle.yaml" gives conf/middle.yaml, then "../dotfiles/real.yaml" gives
  // conf/../dotfiles/real.yaml.
  EXPECT_EQ(*resolved, tmp.path() + "/conf/../dotfiles/real.yaml");

  // The temporary file is made beside real.yaml and renamed onto it, so both links are left as
  // links.
  ASSERT_TRUE(ReplaceFile(path, "new\n", 0600).ok());
  EXPECT_TRUE(IsLink(path));
  EXPECT_TRUE(IsLink(tmp.path() + "/conf/middle.yaml"));
  EXPECT_EQ(tmp.Read("dotfiles/real.yaml"), "new\n");
  EXPECT_EQ(tmp.Read("conf/config.yaml"), "new\n");
  EXPECT_EQ(ModeOf(tmp.path() + "/dotfiles/real.yaml"), 0600);
  // No temporary file is left in the target's folder either.
  EXPECT_EQ(Names(tmp.path() + "/dotfiles"), V{"real.yaml"});

  // A dangling link: the file it names is created, the link is kept.
  const std::string later = tmp.path() + "/dotfiles/later.yaml";
  ASSERT_EQ(::symlink(later.c_str(), (tmp.path() + "/dangling").c_str()), 0);
  // lstat of later.yaml fails, so ResolveLinks stops there and the rename creates that file behind
  // the link.
  ASSERT_TRUE(ReplaceFile(tmp.path() + "/dangling", "x\n", 0600).ok());
  EXPECT_TRUE(IsLink(tmp.path() + "/dangling"));
  EXPECT_EQ(tmp.Read("dotfiles/later.yaml"), "x\n");
}

TEST(ReplaceFileTest, LinkLoopsFail) {
  test::TempDir tmp;
  ASSERT_EQ(::symlink("b", (tmp.path() + "/a").c_str()), 0);
  ASSERT_EQ(::symlink("a", (tmp.path() + "/b").c_str()), 0);
  Status s = ReplaceFile(tmp.path() + "/a", "x", 0600);
  ASSERT_FALSE(s.ok());
  // a and b point at each other; after kMaxLinks + 1 = 41 hops the loop gives up with ELOOP, named
  // with "open" and the path as given.
  EXPECT_EQ(s.error().message(), "open " + tmp.path() + "/a: too many levels of symbolic links");
}

// Whatever step fails, the old file stays byte for byte and no temporary
// file is left behind.
TEST(ReplaceFileTest, AFailedStepLeavesTheOldFileUntouched) {
  struct Case {
    ReplaceStep step;
    int err;
    std::string message;  // after the path
  };
  // Each fault's errno comes back under its step's name, worded lower case as OsError gives it.
  const std::vector<Case> cases = {
      {ReplaceStep::kCreate, ENOSPC, "create {}: no space left on device"},
      {ReplaceStep::kWrite, ENOSPC, "write {}: no space left on device"},
      {ReplaceStep::kWrite, EDQUOT, "write {}: disk quota exceeded"},
      {ReplaceStep::kSync, EIO, "sync {}: input/output error"},
      {ReplaceStep::kRename, EACCES, "rename {}: permission denied"},
  };
  const std::string old = "endpoint: https://old.example\ntoken: keep-me\n";
  for (const auto& c : cases) {
    test::TempDir tmp;
    tmp.Write("config.yaml", old);
    const std::string path = tmp.path() + "/config.yaml";
    std::string want = c.message;
    // "{}" stands for the path; replacing its two characters gives the full expected message.
    want.replace(want.find("{}"), 2, path);
    // 8192 bytes make the write fault strike after the first 4096 are written, so a partly written
    // temporary file exists and must be unlinked by TempFile's destructor.
    Status s = ReplaceFile(path, std::string(8192, 'x'), 0600,
                           [&](ReplaceStep step) { return step == c.step ? c.err : 0; });
    ASSERT_FALSE(s.ok()) << want;
    EXPECT_EQ(s.error().message(), want);
    EXPECT_EQ(tmp.Read("config.yaml"), old) << want;
    // The temporary file is gone after every failure, including the late rename failure.
    EXPECT_EQ(Names(tmp.path()), V{"config.yaml"}) << want;
  }
}

TEST(ReplaceFileTest, AMissingFolderOrADirectoryInTheWayFails) {
  test::TempDir tmp;
  // ResolveLinks returns the path unchanged, so mkostemp in the missing folder fails first,
  // reported as "create".
  Status missing = ReplaceFile(tmp.path() + "/nope/config.yaml", "x", 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "create " + tmp.path() + "/nope/config.yaml: no such file or directory");

  ::mkdir((tmp.path() + "/config.yaml").c_str(), 0700);
  Status dir = ReplaceFile(tmp.path() + "/config.yaml", "x", 0600);
  ASSERT_FALSE(dir.ok());
  // The temporary file is made and written, but rename onto a directory fails with EISDIR;
  // TempFile then removes it, leaving only the directory.
  EXPECT_EQ(dir.error().message(), "rename " + tmp.path() + "/config.yaml: is a directory");
  EXPECT_EQ(Names(tmp.path()), V{"config.yaml"});
}

// The modes of the temporary files of config.yaml in `dir`.
std::vector<int> TempModes(const std::string& dir) {
  std::vector<int> modes;
  for (const auto& name : Names(dir)) {
    // Relies on the temporary names being the hidden file name followed by ".tmp-".
    if (name.starts_with(".config.yaml.tmp-")) modes.push_back(ModeOf(dir + "/" + name));
  }
  return modes;
}

// The temporary file holds the content before it is renamed: it is 0600
// from its creation on, whatever the umask, and never wider.
TEST(ReplaceFileTest, TheTemporaryFileIsPrivateAtEveryStep) {
  // With umask 0277 mkostemp's 0600 would become 0400; the fchmod before the first write still
  // makes it 0600, and umask 0 must not widen it.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    test::TempDir tmp;
    const std::string path = tmp.path() + "/config.yaml";
    std::vector<int> seen;
    const mode_t old_mask = ::umask(mask);
    // The hook runs for kCreate before mkostemp, when no file exists, so modes are gathered only
    // at the write, sync and rename steps, one file each.
    Status s = ReplaceFile(path, "token: secret\n", 0600, [&](ReplaceStep step) {
      if (step != ReplaceStep::kCreate) {
        const auto modes = TempModes(tmp.path());
        seen.insert(seen.end(), modes.begin(), modes.end());
      }
      return 0;
    });
    ::umask(old_mask);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(seen, (std::vector<int>{0600, 0600, 0600}));  // write, sync, rename
    EXPECT_EQ(ModeOf(path), 0600);
  }
}

// Files a killed replace left beside the file, planted among others that
// only look like them: exactly the temporary files go, links and what they
// point to stay.
TEST(TempFilesTest, OnlyTheReplacesOwnTemporaryFilesAreRemoved) {
  test::TempDir tmp;
  ::mkdir((tmp.path() + "/conf").c_str(), 0700);
  const std::string dir = tmp.path() + "/conf";
  const std::string path = dir + "/config.yaml";
  tmp.Write("conf/config.yaml", "token: \"\"\n");
  // Exactly six letters or digits after the prefix, so these two match.
  const V stale = {".config.yaml.tmp-000000", ".config.yaml.tmp-Ab3xZ9"};
  for (const auto& name : stale) tmp.Write("conf/" + name, "token: flt_secret\n");
  const V lookalikes = {
      ".config.yaml.tmp-abc",      // too short
      ".config.yaml.tmp-abcdefg",  // too long
      ".config.yaml.tmp-ab_cd!",   // not letters or digits
      ".config.yaml.tmp-",
      "config.yaml.tmp-abcdef",  // not hidden
      ".config.yml.tmp-abcdef",  // another file's
      ".other.yaml.tmp-abcdef",   "..config.yaml.tmp-abcdef",
      ".config.yaml.TMP-abcdef",  "config.yaml.lock",
  };
  for (const auto& name : lookalikes) tmp.Write("conf/" + name, "token: flt_other\n");
  // A directory and links named as temporary files.
  tmp.Write("conf/.config.yaml.tmp-dir123/inside", "x");
  tmp.Write("secret.yaml", "token: flt_elsewhere\n");
  // Links and the directory named as temporary files are skipped, since the no-follow status shows
  // no regular file.
  ASSERT_EQ(::symlink("../secret.yaml", (dir + "/.config.yaml.tmp-link12").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir + "/.config.yaml.tmp-dangle").c_str()), 0);

  auto listed = ListTempFiles(path);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::sort(listed->begin(), listed->end());
  // Sorted because the listing follows readdir order.
  EXPECT_EQ(*listed, (V{dir + "/" + stale[0], dir + "/" + stale[1]}));

  // unlinkat removes only the two stale regular files; a link would go itself, never its target.
  ASSERT_TRUE(RemoveTempFiles(path).ok());
  V want = lookalikes;
  want.insert(want.end(), {"config.yaml", ".config.yaml.tmp-dir123", ".config.yaml.tmp-link12",
                           ".config.yaml.tmp-dangle"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir), want);
  EXPECT_EQ(tmp.Read("conf/.config.yaml.tmp-dir123/inside"), "x");
  EXPECT_TRUE(IsLink(dir + "/.config.yaml.tmp-link12"));
  EXPECT_EQ(tmp.Read("secret.yaml"), "token: flt_elsewhere\n");
  EXPECT_EQ(tmp.Read("conf/config.yaml"), "token: \"\"\n");
  EXPECT_TRUE(ListTempFiles(path)->empty());
  // With nothing matching, removal still succeeds.
  EXPECT_TRUE(RemoveTempFiles(path).ok()) << "nothing left to remove";
}

// Through a link the temporary files sit beside the file it points to,
// named after that file; those are the ones found and removed.
TEST(TempFilesTest, ALinkedFileHasItsTemporaryFilesBesideTheTarget) {
  test::TempDir tmp;
  ::mkdir((tmp.path() + "/conf").c_str(), 0700);
  tmp.Write("dotfiles/real.yaml", "x\n");
  tmp.Write("dotfiles/.real.yaml.tmp-q1w2e3", "token: flt_secret\n");
  tmp.Write("dotfiles/.other.yaml.tmp-q1w2e3", "kept\n");
  tmp.Write("conf/.real.yaml.tmp-q1w2e3", "kept\n");
  const std::string path = tmp.path() + "/conf/config.yaml";
  ASSERT_EQ(::symlink("../dotfiles/real.yaml", path.c_str()), 0);

  auto listed = ListTempFiles(path);
  ASSERT_TRUE(listed.ok());
  // The listed path keeps the unnormalised conf/../dotfiles form ResolveLinks returns.
  EXPECT_EQ(*listed, V{tmp.path() + "/conf/../dotfiles/.real.yaml.tmp-q1w2e3"});
  ASSERT_TRUE(RemoveTempFiles(path).ok());
  EXPECT_EQ(Names(tmp.path() + "/dotfiles"), (V{".other.yaml.tmp-q1w2e3", "real.yaml"}));
  // conf's lookalike stays: only the folder of the link's target is searched.
  EXPECT_EQ(Names(tmp.path() + "/conf"), (V{".real.yaml.tmp-q1w2e3", "config.yaml"}));

  // A folder that cannot be read is named in the error.
  auto missing = ListTempFiles(tmp.path() + "/none/config.yaml");
  ASSERT_FALSE(missing.ok());
  // The path resolves to itself, so opening its folder, tmp/none, fails and that folder is named.
  EXPECT_EQ(missing.error().message(), "open " + tmp.path() + "/none: no such file or directory");
}

TEST(ReadFileTest, ReadsEverythingOrNamesTheFailure) {
  test::TempDir tmp;
  // 100000 bytes take twelve full 8192-byte reads (98304) and one of 1696 before read returns 0.
  const std::string big(100000, 'y');
  tmp.Write("big", big);
  auto r = ReadFile(tmp.path() + "/big");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, big);
  auto missing = ReadFile(tmp.path() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + tmp.path() + "/none: no such file or directory");
  // Opening a directory read-only succeeds; the read fails with EISDIR, so the error names "read".
  auto dir = ReadFile(tmp.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "read " + tmp.path() + ": is a directory");
}

// Whether another open of the lock file could take the lock right now.
bool Lockable(const std::string& path) {
  // A separate open gives its own open file description, so flock conflicts with the held lock;
  // LOCK_NB returns at once instead of blocking, and a missing file counts as not lockable.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

TEST(FileLockTest, HoldsTheLockUntilDestroyedAndKeepsTheFile) {
  test::TempDir tmp;
  const std::string path = tmp.path() + "/config.yaml.lock";
  {
    auto lock = FileLock::Acquire(path);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    EXPECT_EQ(ModeOf(path), 0600);
    EXPECT_FALSE(Lockable(path));
    // Moving the lock out of the Result keeps it held until moved leaves scope.
    FileLock moved = std::move(lock).value();
    EXPECT_FALSE(Lockable(path));
  }
  // Leaving the scope released the lock.
  EXPECT_TRUE(Lockable(path));
  // The lock file stays in place and empty.
  EXPECT_EQ(tmp.Read("config.yaml.lock"), "");

  auto again = FileLock::Acquire(path);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(Lockable(path));

  // open with O_CREAT fails in a missing folder, reported under "lock".
  auto bad = FileLock::Acquire(tmp.path() + "/none/x.lock");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "lock " + tmp.path() + "/none/x.lock: no such file or directory");
}

}  // namespace
}  // namespace fl::platform
