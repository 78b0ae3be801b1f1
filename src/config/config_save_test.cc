// Saving a configuration file that several processes share: atomic
// replacement, the lock around read-modify-write, merging of changes, full
// file systems and symbolic links, all on real files.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/file.h"
#include "tests/support/process.h"

namespace fl::config {
namespace {

EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::vector<std::string> Names(const std::string& dir) {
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

std::string MustRead(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r.ok() ? *r : "<" + r.error().message() + ">";
}

// The number in "<prefix>-<n>"; 0 for any other text (the initial value).
int64_t Seq(const std::string& text, const std::string& prefix) {
  if (text.rfind(prefix + "-", 0) != 0) return 0;
  return std::stoll(text.substr(prefix.size() + 1));
}

TEST(MergeChangesTest, TakesTheFieldsThisProcessChangedOntoTheFileAsItIsNow) {
  const Config base = DefaultConfig();
  Config theirs = base;  // another process saved a token and a port
  theirs.token = "theirs";
  theirs.default_port = 4000;
  Config mine = base;  // this process changed the endpoint and the list
  mine.endpoint = "https://mine.example";
  mine.redact_headers = {"x-key"};

  Config want = theirs;
  want.endpoint = "https://mine.example";
  want.redact_headers = {"x-key"};
  EXPECT_EQ(MergeChanges(base, mine, theirs), want);

  // Both changed the token: this save is the later one and wins.
  mine.token = "mine";
  want.token = "mine";
  EXPECT_EQ(MergeChanges(base, mine, theirs), want);

  // Nothing changed here: the file stays as it is.
  EXPECT_EQ(MergeChanges(base, base, theirs), theirs);
}

// Two stores over one directory stand for two processes.
TEST(ConfigSaveTest, ASaveKeepsWhatAnotherProcessSavedAfterThisOneLoaded) {
  test::TempDir tmp;
  const EnvLookup env = EnvOf({{"APPDATA", tmp.path()}});
  const std::string path = tmp.path() + "/fernloop/config.yaml";
  Store a(env), b(env);
  auto ra = a.Load();
  auto rb = b.Load();
  ASSERT_TRUE(ra.ok() && rb.ok());

  (*rb)->token = "from-b";
  ASSERT_TRUE(b.Save(**rb).ok());
  (*ra)->endpoint = "https://from-a.example";
  ASSERT_TRUE(a.Save(**ra).ok());

  Config want = DefaultConfig();
  want.token = "from-b";
  want.endpoint = "https://from-a.example";
  EXPECT_EQ(MustRead(path), EncodeConfig(want));

  // A later save of a's (stale) record still keeps b's token; a field that
  // both change ends with the later save.
  (*ra)->log_level = "debug";
  ASSERT_TRUE(a.Save(**ra).ok());
  (*rb)->log_level = "warn";
  ASSERT_TRUE(b.Save(**rb).ok());
  want.log_level = "warn";
  EXPECT_EQ(MustRead(path), EncodeConfig(want));
  // Each store still hands out its own record, as loaded once per process.
  EXPECT_EQ((*a.Load())->token, "");
  EXPECT_EQ(V(Names(tmp.path() + "/fernloop")), (V{"config.yaml", "config.yaml.lock"}));
}

// Another process (forked) and two threads with stores of their own save
// different fields as fast as they can while a reader loads the file over
// and over. Every read sees a whole file that loads; no field ever goes
// back to an older value; at the end each writer's last value is there.
TEST(ConfigSaveTest, ConcurrentWritersNeverCorruptTheFileOrLoseAChange) {
  constexpr int kRounds = 150;
  test::TempDir tmp;
  const EnvLookup env = EnvOf({{"APPDATA", tmp.path()}});
  const std::string path = tmp.path() + "/fernloop/config.yaml";
  ASSERT_TRUE(Store(env).Load().ok());

  // Forked before any thread exists. Each round is one command run, as
  // `fernloop-cli --endpoint X ...` in another terminal.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int rc = 0;
    for (int i = 1; i <= kRounds && rc == 0; ++i) {
      Store s(env);
      auto r = s.Load();
      if (!r.ok()) {
        rc = 2;
        break;
      }
      (*r)->project_id = "a-" + std::to_string(i);
      if (!s.Save(**r).ok()) rc = 3;
    }
    ::_exit(rc);
  }

  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<std::string> problems;
  auto report = [&](const std::string& p) {
    std::lock_guard lock(mu);
    if (problems.size() < 10) problems.push_back(p);
  };
  int reads = 0;
  std::thread reader([&] {
    int64_t last_a = 0, last_b = 0, last_c = 0;
    while (!done.load()) {
      const std::string raw = MustRead(path);
      if (raw.empty() || raw.back() != '\n') report("partial file: [" + raw + "]");
      auto r = Store(env).Load();
      if (!r.ok()) {
        report("load failed: " + r.error().message());
        continue;
      }
      const int64_t a = Seq((*r)->project_id, "a"), b = Seq((*r)->log_level, "b"),
                    c = Seq((*r)->token, "c");
      if (a < last_a || b < last_b || c < last_c) report("went back:\n" + EncodeConfig(**r));
      last_a = a;
      last_b = b;
      last_c = c;
      ++reads;
    }
  });
  // A long-lived store: loaded once, its record changed and saved again and
  // again, while its other fields grow stale.
  std::thread long_lived([&] {
    Store s(env);
    auto r = s.Load();
    if (!r.ok()) return report("long-lived load failed");
    for (int i = 1; i <= kRounds; ++i) {
      (*r)->log_level = "b-" + std::to_string(i);
      if (Status st = s.Save(**r); !st.ok()) report("save: " + st.error().message());
    }
  });
  // A login per round.
  std::thread logins([&] {
    for (int i = 1; i <= kRounds; ++i) {
      if (Status st = Store(env).SetToken("c-" + std::to_string(i)); !st.ok()) {
        report("set token: " + st.error().message());
      }
    }
  });
  long_lived.join();
  logins.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  done = true;
  reader.join();

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const auto& p : problems) ADD_FAILURE() << p;
  EXPECT_GT(reads, 0);
  Config want = DefaultConfig();
  want.project_id = "a-" + std::to_string(kRounds);
  want.log_level = "b-" + std::to_string(kRounds);
  want.token = "c-" + std::to_string(kRounds);
  EXPECT_EQ(MustRead(path), EncodeConfig(want));
  EXPECT_EQ(Names(tmp.path() + "/fernloop"), (V{"config.yaml", "config.yaml.lock"}));
}

// A small tmpfs on the config directory, when this process may mount one.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, const char* options) : dir_(dir) {
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Writes to `path` until the file system is full.
void FillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  const int err = errno;
  ::close(fd);
  ASSERT_EQ(err, ENOSPC);
}

// A save on a full disk: the old file stays byte for byte, no temporary
// file is left, the cache keeps the old record, and the error reads as
// save errors always have. On a real full tmpfs when this test may mount
// one, else with the write failing through the test seam.
TEST(ConfigSaveTest, AFullFileSystemLeavesTheOldFileByteForByte) {
  test::TempDir tmp;
  const std::string appdata = tmp.path() + "/appdata";
  ASSERT_EQ(::mkdir(appdata.c_str(), 0700), 0);
  TmpfsMount tmpfs(appdata, "size=64k,mode=0700");
  std::atomic<bool> inject{false};
  Store store(EnvOf({{"APPDATA", appdata}}), [&](platform::ReplaceStep step) {
    return inject.load() && step == platform::ReplaceStep::kWrite ? ENOSPC : 0;
  });
  const std::string dir = appdata + "/fernloop";
  const std::string path = dir + "/config.yaml";

  auto loaded = store.Load();
  ASSERT_TRUE(loaded.ok());
  (*loaded)->token = "keep-me";
  ASSERT_TRUE(store.Save(**loaded).ok());
  const std::string old = MustRead(path);

  if (tmpfs.mounted()) {
    FillUp(appdata + "/filler");
  } else {
    inject = true;
  }
  Config bigger = **loaded;
  bigger.token = std::string(200000, 't');  // more than the file system holds
  Status s = store.Save(bigger);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "write " + path + ": no space left on device");
  EXPECT_EQ(MustRead(path), old);
  EXPECT_EQ(Names(dir), (V{"config.yaml", "config.yaml.lock"}));
  EXPECT_EQ((*store.Load())->token, "keep-me");
  // A new process reads the old file.
  auto fresh = Store(EnvOf({{"APPDATA", appdata}})).Load();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ((*fresh)->token, "keep-me");

  // With room again the save goes through.
  ::unlink((appdata + "/filler").c_str());
  inject = false;
  (*loaded)->token = "next";
  ASSERT_TRUE(store.Save(**loaded).ok());
  EXPECT_NE(MustRead(path).find("\ntoken: next\n"), std::string::npos);
  ::testing::Test::RecordProperty("full_disk", tmpfs.mounted() ? "tmpfs" : "injected");
}

TEST(ConfigSaveTest, ASymlinkedConfigIsWrittenThroughTheLink) {
  test::TempDir tmp;
  ASSERT_EQ(::mkdir((tmp.path() + "/fernloop").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp.path() + "/dotfiles").c_str(), 0755), 0);
  tmp.Write("dotfiles/fernloop.yaml", "project_id: mine\n");
  const std::string link = tmp.path() + "/fernloop/config.yaml";
  ASSERT_EQ(::symlink("../dotfiles/fernloop.yaml", link.c_str()), 0);

  Store store(EnvOf({{"APPDATA", tmp.path()}}));
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ((*loaded)->project_id, "mine");
  (*loaded)->token = "tok";
  ASSERT_TRUE(store.Save(**loaded).ok());

  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  Config want = DefaultConfig();
  want.project_id = "mine";
  want.token = "tok";
  EXPECT_EQ(tmp.Read("dotfiles/fernloop.yaml"), EncodeConfig(want));
  ASSERT_EQ(::stat((tmp.path() + "/dotfiles/fernloop.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(tmp.path() + "/dotfiles"), V{"fernloop.yaml"});
  EXPECT_EQ(Names(tmp.path() + "/fernloop"), (V{"config.yaml", "config.yaml.lock"}));
}

// Leftovers of saves that were killed, among files that only look like
// them: a load and a save each remove exactly the leftovers.
TEST(ConfigSaveTest, LoadAndSaveRemoveTheTemporaryFilesOfKilledSaves) {
  test::TempDir tmp;
  const EnvLookup env = EnvOf({{"APPDATA", tmp.path()}});
  const std::string dir = tmp.path() + "/fernloop";
  const V stale = {".config.yaml.tmp-4fGh7k", ".config.yaml.tmp-zz0000"};
  const V others = {".config.yaml.tmp-short",  ".config.yaml.tmp-toolong",
                    "config.yaml.tmp-a1b2c3",  ".config.yaml.bak",
                    ".config.yaml.tmp-dir000", ".config.yaml.tmp-link00"};
  auto plant = [&] {
    for (const auto& name : stale) tmp.Write("fernloop/" + name, "token: flt_stale\n");
  };
  tmp.Write("fernloop/.config.yaml.tmp-dir000/keep", "token: flt_keep\n");
  for (const auto& name : {".config.yaml.tmp-short", ".config.yaml.tmp-toolong",
                           "config.yaml.tmp-a1b2c3", ".config.yaml.bak"}) {
    tmp.Write("fernloop/" + std::string(name), "token: flt_keep\n");
  }
  tmp.Write("linked.yaml", "token: flt_keep\n");
  ASSERT_EQ(::symlink("../linked.yaml", (dir + "/.config.yaml.tmp-link00").c_str()), 0);

  V after_load = others;
  after_load.insert(after_load.end(), {"config.yaml", "config.yaml.lock"});
  std::sort(after_load.begin(), after_load.end());

  // Before the first load, with no config.yaml yet.
  plant();
  Store store(env);
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(Names(dir), after_load);

  // Left while this process had the file loaded: its save removes them.
  plant();
  (*loaded)->token = "flt_new";
  ASSERT_TRUE(store.Save(**loaded).ok());
  EXPECT_EQ(Names(dir), after_load);
  EXPECT_EQ(tmp.Read("linked.yaml"), "token: flt_keep\n");
  EXPECT_EQ(tmp.Read("fernloop/.config.yaml.tmp-dir000/keep"), "token: flt_keep\n");

  // A logout in a new process, as the command runs it.
  plant();
  ASSERT_TRUE(Store(env).ClearToken().ok());
  EXPECT_EQ(Names(dir), after_load);
  EXPECT_EQ((*Store(env).Load())->token, "");
}

// A save in another process holds the lock while its temporary file is
// being written: a load that finds that file waits for the lock, and the
// file is the saver's to rename, not the load's to remove.
TEST(ConfigSaveTest, ALoadLeavesTheTemporaryFileOfASaveInProgress) {
  test::TempDir tmp;
  const EnvLookup env = EnvOf({{"APPDATA", tmp.path()}});
  const std::string dir = tmp.path() + "/fernloop";
  ASSERT_TRUE(Store(env).Load().ok());
  Config saved = DefaultConfig();
  saved.token = "flt_saved";

  auto lock = platform::FileLock::Acquire(dir + "/config.yaml.lock");
  ASSERT_TRUE(lock.ok());
  std::optional<platform::FileLock> saver(std::move(lock).value());
  const std::string live = dir + "/.config.yaml.tmp-live01";
  tmp.Write("fernloop/.config.yaml.tmp-live01", EncodeConfig(saved));

  std::atomic<bool> done{false};
  std::optional<Config> seen;
  std::thread loader([&] {
    auto r = Store(env).Load();
    if (r.ok()) seen = **r;
    done = true;
  });
  // However long the load is given, it cannot get past the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(MustRead(live), EncodeConfig(saved));

  // The save completes and lets go of the lock.
  ASSERT_EQ(::rename(live.c_str(), (dir + "/config.yaml").c_str()), 0);
  saver.reset();
  loader.join();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(EncodeConfig(*seen), EncodeConfig(saved));
  EXPECT_EQ(Names(dir), (V{"config.yaml", "config.yaml.lock"}));
}

// YAML is Unicode: a text that is not UTF-8 could not be read back, so
// such a save is refused and the file stays as it was.
TEST(ConfigSaveTest, TextThatIsNotUtf8IsRefusedBeforeWriting) {
  test::TempDir tmp;
  Store store(EnvOf({{"APPDATA", tmp.path()}}));
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.ok());
  const std::string old = MustRead(tmp.path() + "/fernloop/config.yaml");
  Config bad = **loaded;
  bad.token = "t\xff";
  bad.redact_headers = {"ok", "\xc3("};
  Status s = store.Save(bad);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "encode config: not valid UTF-8: 'token' 'redact_headers[1]'");
  EXPECT_EQ(MustRead(tmp.path() + "/fernloop/config.yaml"), old);
}

}  // namespace
}  // namespace fl::config
