// ExportLog against the real daemon binary on a private bus, with a double
// over the audit search tool, test users, and a private /tmp for the daemon
// so that every intermediate file it leaves behind is seen.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "caller.h"
#include "dac_environment.h"
#include "private_tmp_daemon.h"
#include "temp_dir.h"
#include "test_doubles.h"
#include "test_users.h"

namespace zat::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The daemon's intermediate files in its /tmp start with this prefix. `leftovers()` counts only
// these, so an export written into /tmp itself is not counted.
constexpr const char* kIntermediatePrefix = ".zat_dac_audt";
// This is the D-Bus error name that each refusal in these tests carries. `expectServiceError`
// compares against it.
constexpr const char* kServiceError = "org.varhok.Audit1.DAC";
// A key that ExportLog accepts. It is passed verbatim after -k. The upper-case spelling is
// refused, so the key check is case-sensitive.
constexpr const char* kAccessKey = "varhok_dac_access_control_modify";
// A second accepted key, used to show that the key reaches the search unchanged.
constexpr const char* kNewFileKey = "pvewco_wqv_bnu_abzh";

// These are ExportLog's seven string arguments in call order. Every member defaults to empty, and
// an empty member adds no filter, so a case names only the fields it sets.
struct ExportArgs {
  std::string logPath, key, uid, word, start, end, exe;
};

struct FileFacts {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// `lstat` does not follow links, so a symlink, a missing path or a directory all give nullopt. The
// mode is masked to its permission, setuid, setgid and sticky bits, so a regular file with 0100600
// yields 0600.
std::optional<FileFacts> factsOf(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileFacts{st.st_uid, st.st_gid, st.st_mode & 07777};
}

std::vector<std::string> listing(const fs::path& dir) {
  // An empty prefix matches every name. Sorting lets two listings of the same directory compare
  // equal whatever order the directory yields.
  auto names = namesWithPrefix(dir, "");
  std::sort(names.begin(), names.end());
  return names;
}

class ExportLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = DacEnvironment::create();
    ASSERT_TRUE(env) << env.error();
    env_ = std::move(*env);
    // World-writable with the sticky bit, so the sticky-/tmp test sees the same rules a real /tmp
    // would give.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 01777), 0);  // like the real /tmp
    // Only the audit administrator may export; with the mode on, any uid
    // can be one, which is what lets the destination rules be seen.
    auto& se = env_->securityEnhance();
    se.setStatus("open");
    // kZatAdm is deliberately left unmapped, which the authorization test relies on.
    for (const char* login : {"root", kZatUser1.name, kZatUser2.name}) se.mapUser(login, "audadm_u");
    ASSERT_NO_FATAL_FAILURE(startDaemon());
  }

  void startDaemon(bool readOnlyTmp = false, std::vector<BindMount> extra = {}) {
    // The previous daemon object is dropped first, so the fixture holds at most one daemon at a
    // time.
    daemon_.reset();
    PrivateTmpDaemonOptions o = optionsWithDoubles(*env_, tmp_.path());
    for (auto& m : extra) o.mounts.push_back(m);
    // Carrying `dest_` keeps destination paths identical inside and outside the daemon's view, so
    // the tests can check them directly.
    o.carried.push_back(dest_.path());
    o.readOnlyTmp = readOnlyTmp;
    auto d = startDaemonWithPrivateTmp(std::move(o));
    ASSERT_TRUE(d) << d.error();
    daemon_ = std::move(*d);
  }

  CallResult exportLog(const Who& who, const ExportArgs& a) {
    // The argument order must match the "sssssss" signature: log path, key, uid, word, start, end,
    // executable.
    return env_->callDac(who, "ExportLog", "sssssss", {a.logPath, a.key, a.uid, a.word, a.start, a.end, a.exe});
  }

  // A destination directory with the given owner, group and mode.
  fs::path destDir(const std::string& name, uid_t uid = 0, gid_t gid = 0, mode_t mode = 0755) {
    fs::path p = dest_ / name;
    fs::create_directory(p);
    // `EXPECT` rather than `ASSERT` is used because gtest's `ASSERT` macros cannot be used in a
    // function that returns a value. The default 0/0/0755 gives a root-owned directory that other
    // users cannot write.
    EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }

  std::vector<std::string> leftovers() const { return namesWithPrefix(tmp_.path(), kIntermediatePrefix); }
  // Tests compare this count before and after a call to prove that a refusal happened before any
  // search ran.
  size_t searches() const { return env_->doubles().invocations("ausearch").size(); }
  Invocation lastSearch() const {
    auto all = env_->doubles().invocations("ausearch");
    // An empty Invocation is returned when nothing was recorded, so later comparisons fail instead
    // of calling `back()` on an empty vector.
    return all.empty() ? Invocation{} : all.back();
  }

  void expectServiceError(const CallResult& r, const std::string& message) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorName, kServiceError) << r.errorMessage;
    // The reply carries the message as a one-element JSON array.
    EXPECT_EQ(r.reply, json::array({message}));
  }

  std::unique_ptr<DacEnvironment> env_;
  TempDir tmp_{"zat-export-tmp"};    // the daemon's /tmp
  TempDir dest_{"zat-export-dest"};  // destinations, at the same path for the daemon and the test
  // Members are destroyed in reverse order, so `daemon_` goes before `dest_`, `tmp_` and `env_`.
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(ExportLogTest, SearchArgumentsFollowTheFiltersInTheirFixedOrder) {
  struct Case {
    const char* what;
    ExportArgs args;
    std::vector<std::string> argv;
  };
  // A value 20001 characters long must still arrive as one argv entry.
  const std::string longExe = "/" + std::string(20000, 'x');
  // -k always comes first, even with an empty key, followed by -ui, -ts, -te and -x in that order.
  // Times are split on each single space, so "a  b" gives "a","","b" and "x " gives "x","".
  const Case cases[] = {
      {"no filter: the key flag with an empty argument", {}, {"-k", ""}},
      {"date and time are two pieces",
       {.key = kNewFileKey, .start = "2024-01-02 10:00:00", .exe = "/usr/bin/chmod"},
       {"-k", kNewFileKey, "-ts", "2024-01-02", "10:00:00", "-x", "/usr/bin/chmod"}},
      {"alias key, uid, both bounds",
       {.key = "自主访问控制权限修改", .uid = "4201", .start = "today", .end = "now"},
       {"-k", "自主访问控制权限修改", "-ui", "4201", "-ts", "today", "-te", "now"}},
      {"double and trailing spaces give empty pieces",
       {.start = "a  b", .end = "x "},
       {"-k", "", "-ts", "a", "", "b", "-te", "x", ""}},
      {"values that look like options stay values",
       {.uid = "--help", .exe = "-k"},
       {"-k", "", "-ui", "--help", "-x", "-k"}},
      {"a very long value is one argument", {.exe = longExe}, {"-k", "", "-x", longExe}},
  };
  env_->doubles().set("ausearch", {.stdoutText = "type=SYSCALL msg=audit(1.000:1): key=x\n"});
  int n = 0;
  // Each case is copied by value because `logPath` is filled in per case while the table stays
  // const.
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh file, since an existing destination is refused with "File already
    // exists."
    c.args.logPath = (dest_ / ("args" + std::to_string(n++) + ".log")).string();
    auto r = exportLog(Who::root(), c.args);
    ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
    EXPECT_EQ(r.reply, json::array({true}));
    Invocation inv = lastSearch();
    EXPECT_EQ(inv.argv, c.argv);
    EXPECT_EQ(inv.stdinPath, "/dev/null");
    EXPECT_EQ(inv.stdoutPath, c.args.logPath);  // straight into the export file
    EXPECT_EQ(readText(c.args.logPath), "type=SYSCALL msg=audit(1.000:1): key=x\n");
    auto facts = factsOf(c.args.logPath);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->uid, 0u);
    // A root caller gets a root-owned export with mode 0600.
    EXPECT_EQ(facts->mode, 0600u);
  }
}

TEST_F(ExportLogTest, AWordKeepsOnlyTheMatchingLinesAndIsNeverTakenAsAnOption) {
  env_->doubles().set("ausearch", {.stdoutText = "alpha foo\nbeta\n-e gamma\nfoo-dash\n"});
  // The word works as a pattern: "b.ta" keeps "beta". "-e" keeps the line "-e gamma" instead of
  // being read as an option.
  struct Case {
    const char* word;
    const char* kept;
  } cases[] = {{"foo", "alpha foo\nfoo-dash\n"}, {"-e", "-e gamma\n"}, {"b.ta", "beta\n"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::string path = (dest_ / ("word" + std::to_string(n++) + ".log")).string();
    auto r = exportLog(Who::root(), {.logPath = path, .key = kAccessKey, .word = c.word});
    ASSERT_TRUE(r.ok) << r.errorMessage;
    EXPECT_EQ(readText(path), c.kept);
    // The search wrote into a private file in /tmp, which is gone now.
    Invocation inv = lastSearch();
    // The word never reaches the search's argv, because filtering happens afterwards on the
    // intermediate file.
    EXPECT_EQ(inv.argv, (std::vector<std::string>{"-k", kAccessKey}));
    // `rfind` with position 0 is a prefix test: the search's output went to /tmp plus the
    // intermediate prefix.
    EXPECT_EQ(inv.stdoutPath.rfind(std::string("/tmp/") + kIntermediatePrefix, 0), 0u) << inv.stdoutPath;
    EXPECT_TRUE(leftovers().empty());
    // The daemon logs the word after "word =" followed by two spaces. This wait reads the daemon's
    // own output.
    EXPECT_TRUE(daemon_->waitForOutput(std::string("word =  ") + c.word + "\n", within()));
  }
}

TEST_F(ExportLogTest, AFailedSearchOrFilterLeavesNoFileAndRelaysTheToolsErrorOutput) {
  struct Case {
    const char* what;
    DoubleBehaviour search;
    std::string word;
    std::string message;
  };
  // The daemon relays the tool's error output as the message, even when partial stdout exists or
  // the tool is killed. Invalid UTF-8 is replaced with U+FFFD: three replacements for \xff, \xfe
  // and the truncated \xe6\x96. When the search succeeds but the word matches nothing, the message
  // is "exit status 1".
  const Case cases[] = {
      {"no matches", {.exitCode = 1, .stderrText = "<no matches>\n"}, "", "<no matches>\n"},
      {"no matches, with a word", {.exitCode = 1, .stderrText = "<no matches>\n"}, "foo", "<no matches>\n"},
      {"partial output is not kept",
       {.exitCode = 10, .stdoutText = "half a record\n", .stderrText = "Error reading logs\n"},
       "",
       "Error reading logs\n"},
      {"killed by a signal", {.stdoutText = "half\n", .stderrText = "going\n", .signal = "KILL"}, "half", "going\n"},
      {"error output that is not UTF-8 is mended",
       {.exitCode = 1, .stderrText = "bad \xff\xfe byte \xe6\x96\n"},
       "",
       "bad \xEF\xBF\xBD\xEF\xBF\xBD byte \xEF\xBF\xBD\n"},
      {"a word that matches nothing", {.stdoutText = "one\ntwo\n"}, "absent", "exit status 1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env_->doubles().set("ausearch", c.search);
    fs::path path = dest_ / ("fail" + std::to_string(n++) + ".log");
    // Counting searches per call shows that exactly one search ran even when the filter step is
    // what failed.
    size_t before = searches();
    auto r = exportLog(Who::root(), {.logPath = path.string(), .word = c.word});
    expectServiceError(r, c.message);
    EXPECT_EQ(searches(), before + 1);
    // `symlink_status` is used so that even a dangling link left at the path would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ExportLogTest, ASearchToolThatCannotStartFailsWithAnEmptyMessage) {
  // A non-executable file is bind-mounted over the search tool, so starting it fails.
  ASSERT_NO_FATAL_FAILURE(startDaemon(false, {{env_->doubles().notExecutable(), "/usr/sbin/ausearch"}}));
  for (std::string word : {"", "foo"}) {
    SCOPED_TRACE("word: " + word);
    fs::path path = dest_ / ("nostart" + word + ".log");
    expectServiceError(exportLog(Who::root(), {.logPath = path.string(), .word = word}), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(leftovers().empty());
  }
  // The exec failure reason appears only in the daemon's log, not in the reply.
  EXPECT_TRUE(daemon_->waitForOutput("ExportLog failed:  fork/exec /sbin/ausearch: permission denied", within()));
}

TEST_F(ExportLogTest, AnIntermediateFileThatCannotBeMadeFailsAndRemovesTheExportFile) {
  ASSERT_NO_FATAL_FAILURE(startDaemon(/*readOnlyTmp=*/true));
  fs::path path = dest_ / "ro.log";
  // With a word, the intermediate file cannot be created in the read-only /tmp. The export file
  // made before it is removed again, and no search runs.
  expectServiceError(exportLog(Who::root(), {.logPath = path.string(), .word = "foo"}),
                     "open /tmp/.zat_dac_audt*: read-only file system");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(searches(), 0u);
  // Without a word no intermediate file is needed.
  auto r = exportLog(Who::root(), {.logPath = path.string()});
  EXPECT_TRUE(r.ok) << r.errorMessage;
}

TEST_F(ExportLogTest, BadDestinationsKeysAndTimeBoundsAreRefusedBeforeAnythingIsCreated) {
  // Root-owned with mode 0755, and called as root, so only the path and argument checks can
  // refuse.
  fs::path dir = destDir("bad");
  ASSERT_TRUE(writeText(dir / "exists.log", "keep me\n"));
  fs::create_symlink(dir / "exists.log", dir / "link.log");
  const std::string d = dir.string();
  const std::string longName = d + "/" + std::string(300, 'n');
  struct Case {
    ExportArgs args;
    std::string message;
  };
  // These cases cover an existing file, a link to it, a path under a regular file and an over-long
  // name, which all get "File already exists." A missing directory fails even through
  // "missing/..". Relative and empty paths fail too. Keys must match exactly. A time piece
  // starting with a dash is refused after splitting, even behind a double space.
  const Case cases[] = {
      {{.logPath = d + "/exists.log"}, d + "/exists.log File already exists."},
      {{.logPath = d + "/link.log"}, d + "/link.log File already exists."},
      {{.logPath = d + "/exists.log/x.log"}, d + "/exists.log/x.log File already exists."},
      {{.logPath = longName}, longName + " File already exists."},
      {{.logPath = d + "/missing/x.log"}, d + "/missing/x.log Get Dir status failed!"},
      {{.logPath = d + "/missing/../x.log"}, d + "/missing/../x.log Get Dir status failed!"},
      {{.logPath = "relative.log"}, "relative.log Get Dir status failed!"},
      {{.logPath = ""}, " Get Dir status failed!"},
      {{.logPath = d + "/k.log", .key = "bogus"}, "Not valid key!"},
      {{.logPath = d + "/k.log", .key = "VARHOK_DAC_ACCESS_CONTROL_MODIFY"}, "Not valid key!"},
      {{.logPath = d + "/t.log", .start = "today -x"},
       "invalid argument: startdatetime piece \"-x\" begins with a dash"},
      {{.logPath = d + "/t.log", .start = "2024-01-01  --checkpoint"},
       "invalid argument: startdatetime piece \"--checkpoint\" begins with a dash"},
      {{.logPath = d + "/t.log", .end = "-1"}, "invalid argument: enddatetime piece \"-1\" begins with a dash"},
  };
  const auto before = listing(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.logPath + " key=" + c.args.key + " ts=" + c.args.start + " te=" + c.args.end);
    expectServiceError(exportLog(Who::root(), c.args), c.message);
    // No case may add or remove anything in the directory.
    EXPECT_EQ(listing(dir), before);
    EXPECT_TRUE(leftovers().empty());
  }
  EXPECT_EQ(searches(), 0u);
  // The existing file keeps its content, even though two cases pointed at it.
  EXPECT_EQ(readText(dir / "exists.log"), "keep me\n");
}

TEST_F(ExportLogTest, ADanglingLinkAtTheDestinationIsNeverFollowed) {
  fs::path dir = destDir("dangling");
  fs::path elsewhere = destDir("elsewhere");
  fs::create_symlink(elsewhere / "made-through-link.log", dir / "out.log");
  auto r = exportLog(Who::root(), {.logPath = (dir / "out.log").string()});
  // The pre-check does not report the dangling link, as the different message shows. The exclusive
  // create then refuses it without writing to the link's target.
  expectServiceError(r, "open " + (dir / "out.log").string() + ": file exists");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_symlink(dir / "out.log"));
  EXPECT_EQ(searches(), 0u);
}

TEST_F(ExportLogTest, OnlyTheAuditAdministratorMayExportAndIsAskedBeforeThePathIsLookedAt) {
  fs::path dir = destDir("auth", 0, 0, 0777);
  ASSERT_TRUE(writeText(dir / "exists.log", ""));
  const std::string existing = (dir / "exists.log").string();

  // zatadm is not mapped: the default SE user is refused, and the refusal
  // does not tell whether the path exists.
  expectServiceError(exportLog(kZatAdm.who(), {.logPath = existing}), "user have no permission :zatadm, user_u");
  expectServiceError(exportLog(kZatAdm.who(), {.logPath = (dir / "new.log").string()}),
                     "user have no permission :zatadm, user_u");

  // With the mode closed, the mapping no longer applies, so even the mapped kZatUser1 is refused
  // with a message that has no SE user.
  env_->securityEnhance().setStatus("close");
  expectServiceError(exportLog(kZatUser1.who(), {.logPath = (dir / "new.log").string()}),
                     "user have no permission zatuser1");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"exists.log"});
  // The daemon prints the directory part with a trailing slash when it checks a destination. Its
  // absence shows the refusal came first.
  EXPECT_EQ(daemon_->stdoutText().find(dir.string() + "/\n"), std::string::npos)
      << "the destination check ran for a refused caller";

  // Root may still export with the mode closed.
  auto root = exportLog(Who::root(), {.logPath = (dir / "root.log").string()});
  EXPECT_TRUE(root.ok) << root.errorMessage;
}

TEST_F(ExportLogTest, TheDestinationDirectoryMustLetTheCallerCreateFilesOnItsOwn) {
  struct Case {
    const char* what;
    TestUser user;
    uid_t dirUid;
    gid_t dirGid;
    mode_t mode;
    std::string message;  // empty: allowed
  };
  // The "own group" cases use a directory whose gid equals the caller's uid. Such a group needs
  // both group and others' write: 0772 passes, while 0770 and 0752 fail. Others need read and
  // write: 0776 passes, 0773 fails. A caller with no group of its uid is refused unless it owns
  // the directory.
  const Case cases[] = {
      {"owner", kZatUser1, kZatUser1.uid, 0, 0700, ""},
      {"own group with 072", kZatUser1, 0, kZatUser1.uid, 0772, ""},
      {"own group without others' write", kZatUser1, 0, kZatUser1.uid, 0770, "No permission."},
      {"own group without group write", kZatUser1, 0, kZatUser1.uid, 0752, "No permission."},
      {"others may read and write", kZatUser1, 0, 0, 0776, ""},
      {"others may write but not read", kZatUser1, 0, 0, 0773, "No permission."},
      {"root's directory", kZatUser1, 0, 0, 0755, "No permission."},
      {"no group with the caller's uid", kZatUser2, 0, 0, 0777, "group: unknown groupid 4202"},
      {"owner without a group of its uid", kZatUser2, kZatUser2.uid, 0, 0700, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path dir = destDir("perm" + std::to_string(n++), c.dirUid, c.dirGid, c.mode);
    fs::path path = dir / "out.log";
    auto r = exportLog(c.user.who(), {.logPath = path.string()});
    if (!c.message.empty()) {
      expectServiceError(r, c.message);
      // A refusal leaves the directory empty.
      EXPECT_TRUE(fs::is_empty(dir));
      continue;
    }
    ASSERT_TRUE(r.ok) << r.errorMessage;
    auto facts = factsOf(path);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->uid, c.user.uid);
    EXPECT_EQ(facts->gid, c.user.gid);  // the caller's primary group
    EXPECT_EQ(facts->mode, 0600u);
  }
  // The directory part and, for a caller that does not own it, its mode.
  EXPECT_TRUE(daemon_->waitForOutput((dest_ / "perm1").string() + "/\n", within()));
  EXPECT_TRUE(daemon_->waitForOutput("\n-rwxrwx-w-\n", within()));
}

TEST_F(ExportLogTest, StickyTmpTakesAnyCallerThatHasItsOwnGroupAndTheCallerOwnsTheExport) {
  // The daemon's /tmp is `tmp_`, mode 01777, so others may read and write and the caller's own
  // group exists.
  auto r = exportLog(kZatUser1.who(), {.logPath = "/tmp/mine.log"});
  ASSERT_TRUE(r.ok) << r.errorMessage;
  auto facts = factsOf(tmp_ / "mine.log");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->uid, kZatUser1.uid);
  EXPECT_EQ(facts->gid, kZatUser1.gid);
  EXPECT_EQ(facts->mode, 0600u);
  // kZatUser2 has no group of its uid, and that lookup fails before the others' permissions are
  // considered.
  expectServiceError(exportLog(kZatUser2.who(), {.logPath = "/tmp/theirs.log"}), "group: unknown groupid 4202");
}

TEST_F(ExportLogTest, ADirectorySwappedForALinkAfterTheCheckNeverReceivesTheFile) {
  // `allowed` passes kZatUser1's check as its owner. `forbidden`, root-owned with mode 0755, would
  // be refused.
  fs::path allowed = destDir("allowed", kZatUser1.uid, kZatUser1.gid, 0700);
  fs::path forbidden = destDir("forbidden", 0, 0, 0755);
  fs::path flip = dest_ / "flip";
  fs::create_directory_symlink(allowed, flip);
  std::atomic<bool> stop{false};
  std::thread flipper;
  // Stopped on every way out of the test, failed assertions included.
  struct StopFlipper {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopFlipper() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } stopFlipper{stop, flipper};
  // The loop makes system calls only: the callers are forked children, and a
  // fork while this thread holds the allocator's lock (as a sanitizer's
  // allocator may) would leave the child stuck on its first allocation.
  const std::string next = (dest_ / "flip.next").string();
  const std::string targets[2] = {forbidden.string(), allowed.string()};
  // Each round builds a link to the next target and renames it over `flip`, swapping between the
  // forbidden and allowed directories.
  flipper = std::thread([&] {
    bool toForbidden = true;
    while (!stop.load()) {
      ::unlink(next.c_str());
      ::symlink(targets[toForbidden ? 0 : 1].c_str(), next.c_str());
      ::rename(next.c_str(), flip.c_str());  // atomic: the link always exists
      toForbidden = !toForbidden;
      std::this_thread::yield();
    }
  });
  // Each call either lands in `allowed` or is refused with "No permission.". No call may put a
  // file in `forbidden`, whichever target the check saw.
  for (int i = 0; i < 60; ++i) {
    auto r = exportLog(kZatUser1.who(), {.logPath = (flip / ("out" + std::to_string(i) + ".log")).string()});
    if (!r.ok) {
      EXPECT_EQ(r.errorMessage, "No permission.");
    }
    ASSERT_TRUE(fs::is_empty(forbidden)) << "after call " << i;
  }
  EXPECT_TRUE(fs::is_empty(forbidden));
  // Every export that did land belongs to the caller.
  for (const auto& name : listing(allowed)) EXPECT_EQ(factsOf(allowed / name)->uid, kZatUser1.uid) << name;
}

TEST_F(ExportLogTest, TwoExportsWithAWordRunAtOnceEachWithItsOwnIntermediateFile) {
  // With `hold` set, each search blocks until it is released, so both calls are in flight at once.
  env_->doubles().set("ausearch", {.stdoutText = "one foo\ntwo\nthree foo\n", .hold = true});
  fs::path a = dest_ / "a.log", b = dest_ / "b.log";
  auto callA = startCall(Who::root(), env_->bus().address(),
                         dacCall("ExportLog", "sssssss", {a.string(), "", "", "foo", "", "", ""}));
  auto callB = startCall(Who::root(), env_->bus().address(),
                         dacCall("ExportLog", "sssssss", {b.string(), "", "", "foo", "", "", ""}));
  ASSERT_TRUE(callA) << callA.error();
  ASSERT_TRUE(callB) << callB.error();
  // Waiting for two recorded invocations ensures both intermediate files exist before they are
  // inspected.
  ASSERT_TRUE(env_->doubles().waitForInvocations("ausearch", 2, within()));

  // Both searches are running now, each writing into its own file.
  auto inv = env_->doubles().invocations("ausearch");
  EXPECT_NE(inv[0].stdoutPath, inv[1].stdoutPath);
  auto both = leftovers();
  // There are exactly two intermediate files, both root-owned with mode 0600, one per call.
  ASSERT_EQ(both.size(), 2u);
  for (const auto& name : both) {
    auto facts = factsOf(tmp_ / name);
    ASSERT_TRUE(facts) << name;
    EXPECT_EQ(facts->uid, 0u);
    EXPECT_EQ(facts->mode, 0600u);
  }

  // Releasing lets both searches finish. Each call then filters its own file into its own export.
  env_->doubles().release("ausearch");
  for (auto* c : {&*callA, &*callB}) {
    auto r = c->result(within());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok) << r->errorMessage;
  }
  EXPECT_EQ(readText(a), "one foo\nthree foo\n");
  EXPECT_EQ(readText(b), "one foo\nthree foo\n");
  // Both intermediate files are removed after success.
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace zat::test
