// The rules file logic in process, on files in a temporary directory: the
// rule status of every kind of content, adding and removing groups byte for
// byte, the texts of failed file operations, and a writer killed mid-change.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"
#include "src/dac_audit/audit_context.h"
#include "src/dac_audit/rule_keys.h"
#include "src/dac_audit/rules_file.h"
#include "temp_dir.h"

namespace dac_audit {
namespace {

namespace fs = std::filesystem;
using zat::test::readText;
using zat::test::TempDir;
using zat::test::writeText;

// Test copies of the blocks, keys and aliases, held as std::string so they can be joined into file
// contents. kE is the enabling line that every status depends on.
const std::string kAC(kAccessControlBlock);
const std::string kNF(kNewFileBlock);
const std::string kE = "-e 1\n";
const std::string kACKey(kAccessControlKey);
const std::string kACAlias(kAccessControlAlias);
const std::string kNFKey(kNewFileKey);
const std::string kNFAlias(kNewFileAlias);

// Keeps every finished log line with its level.
class MemoryBackend : public logging::Backend {
 public:
  // One captured log line. The priority is stored as an int so tests compare it with plain numbers
  // such as 3, 4 and 5.
  struct Line {
    int level;
    std::string text;
  };
  // Shares the vector and mutex with the fixture, so lines logged through the logger stay readable
  // after the logger owns this backend.
  explicit MemoryBackend(std::shared_ptr<std::vector<Line>> lines, std::shared_ptr<std::mutex> mu)
      : lines_(std::move(lines)), mu_(std::move(mu)) {}
  logging::BackendKind Kind() const noexcept override { return logging::BackendKind::Console; }
  logging::BackendResult close() override { return {}; }
  // Appends under the shared mutex, because the fixture reads the same vector in logged and
  // allLogged.
  logging::BackendResult log(logging::Priority level, std::string_view message) override {
    std::lock_guard lock(*mu_);
    lines_->push_back({static_cast<int>(level), std::string(message)});
    return {};
  }

 private:
  std::shared_ptr<std::vector<Line>> lines_;
  std::shared_ptr<std::mutex> mu_;
};

// Each test gets a fresh temporary directory, a logger that writes only into memory, and a context
// whose rules file and companion both lie in that directory.
class RulesFileTest : public ::testing::Test {
 protected:
  RulesFileTest() {
    auto log = std::make_shared<logging::Logger>(kLoggerName);
    // Set high enough that the error, warning and info lines counted below, at levels 3 to 5,
    // reach the backend.
    log->SetLogLevel(6);
    log->AddBackend(std::make_unique<MemoryBackend>(lines_, mu_));
    ctx_.log = log;
    ctx_.paths.rulesFile = rulesFile();
    // A replacement file is written here and then renamed over the rules file. The tests check
    // that it never outlives a call.
    ctx_.paths.companionFile = dir_ / "varhok_dac.rules.swap";
  }

  fs::path rulesFile() const { return dir_ / "varhok_dac.rules"; }
  fs::path companion() const { return ctx_.paths.companionFile; }
  // ASSERT_TRUE inside a void helper only returns from the helper, so a failed write records a
  // failure without stopping the calling test.
  void setContent(const std::string& text) { ASSERT_TRUE(writeText(rulesFile(), text, 0640)); }
  // The file's content, or nothing when it does not exist.
  std::optional<std::string> content() const {
    // Absence is kept distinct from an empty file because several write cases expect no file at
    // all afterwards.
    if (!fs::exists(rulesFile())) return std::nullopt;
    return readText(rulesFile());
  }
  // Log lines at `level` containing `text`.
  size_t logged(int level, const std::string& text) const {
    std::lock_guard lock(*mu_);
    size_t n = 0;
    // Counts matches rather than testing for one, so tests can prove a message appears exactly
    // once.
    for (const auto& l : *lines_) n += (l.level == level && l.text.find(text) != std::string::npos);
    return n;
  }
  // Dumps every captured line as "level: text" for failure messages.
  std::string allLogged() const {
    std::lock_guard lock(*mu_);
    std::string all;
    for (const auto& l : *lines_) all += std::to_string(l.level) + ": " + l.text + "\n";
    return all;
  }

  TempDir dir_{"zat-rules-file"};
  // The logger owns the backend, but the fixture keeps its own reference to this vector so it can
  // read lines back.
  std::shared_ptr<std::vector<MemoryBackend::Line>> lines_ = std::make_shared<std::vector<MemoryBackend::Line>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  AuditContext ctx_;
};

std::string errorText(const dbusutil::BusError& e) {
  if (!e) return "<none>";
  std::string text;
  if (e->body.size() == 1) dbusutil::FromValue(e->body[0], text);
  return e->name + ": " + text + (e->body.size() == 1 ? "" : " (body of " + std::to_string(e->body.size()) + ")");
}

TEST_F(RulesFileTest, TheRuleStatusFollowsTheEnablingTextAndWholeBlocks) {
  // Cut just before the last "-a always" in the block, so the result is the block minus its
  // ending.
  std::string acWithoutLastLine = kAC.substr(0, kAC.rfind("-a always"));
  // The rows show that the enabling text is found anywhere in the file: followed by a digit,
  // inside a comment, or at the end without a line feed. A block counts only when every one of its
  // bytes is present.
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nothing: no file
    int access, newFile, other;          // status for the access-control keys, new-file keys, an invalid key
  } cases[] = {
      {"no file", std::nullopt, -2, -2, -2},
      {"empty file", "", -2, -2, -2},
      {"only the enabling line", kE, 0, 0, 0},
      {"enabled, access-control block", kE + kAC, 1, 0, 0},
      {"enabled, new-file block", kE + kNF, 0, 1, 0},
      {"enabled, both blocks", kE + kNF + kAC, 1, 1, 0},
      {"a block without the enabling line", kAC, -2, -2, -2},
      {"enabling text followed by a digit", "-e 12\n" + kAC, 1, 0, 0},
      {"enabling text inside a comment", "# not -e 1 really\n" + kNF, 0, 1, 0},
      {"enabling text without a line feed, after the block", kAC + "-e 1", 1, 0, 0},
      {"a block with its last line missing", kE + acWithoutLastLine, 0, 0, 0},
      {"a block with one rule edited", kE + kAC.substr(0, 20) + "X" + kAC.substr(21), 0, 0, 0},
  };
  // Each case starts with no file and then writes the content if there is one, so no state carries
  // over between rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(rulesFile());
    if (c.content) setContent(*c.content);
    // The -2 rows show that the enabling line is checked before the key. Even an unknown key gets
    // -2 then, and 0 once the file is enabled.
    EXPECT_EQ(IsConfigfileRuleSet(ctx_, kACKey), c.access);
    EXPECT_EQ(IsConfigfileRuleSet(ctx_, kACAlias), c.access);
    EXPECT_EQ(IsConfigfileRuleSet(ctx_, kNFKey), c.newFile);
    EXPECT_EQ(IsConfigfileRuleSet(ctx_, kNFAlias), c.newFile);
    EXPECT_EQ(IsConfigfileRuleSet(ctx_, "no_such_key"), c.other);
    // GetRule reports no error in any of these cases and maps the status to a bool. Only 1 reads
    // as set, so both -2 and 0 read as not set.
    for (const auto& key : {kACKey, kACAlias}) {
      auto [set, err] = GetRule(ctx_, key);
      EXPECT_FALSE(err) << errorText(err);
      EXPECT_EQ(set, c.access == 1);
    }
    for (const auto& key : {kNFKey, kNFAlias}) {
      auto [set, err] = GetRule(ctx_, key);
      EXPECT_FALSE(err) << errorText(err);
      EXPECT_EQ(set, c.newFile == 1);
    }
  }
}

// No file exists yet, so the first read fails. It logs two level-3 lines: the failed ReadFile and
// the underlying open error.
TEST_F(RulesFileTest, AnUnreadableFileIsLoggedAsAnErrorAndAMissingEnablingLineAsAWarning) {
  EXPECT_EQ(IsConfigfileRuleSet(ctx_, kACKey), -2);
  EXPECT_EQ(logged(3, "ReadFile  " + rulesFile().string() + "  failed!"), 1u) << allLogged();
  EXPECT_EQ(logged(3, "open " + rulesFile().string() + ": no such file or directory"), 1u) << allLogged();

  // A readable block without the enabling line still gives -2, plus one level-4 warning.
  setContent(kAC);
  EXPECT_EQ(IsConfigfileRuleSet(ctx_, kACKey), -2);
  EXPECT_EQ(logged(4, "-e 1  not set."), 1u) << allLogged();

  setContent(kE + kAC);
  // A successful lookup logs its result at level 5.
  auto [set, err] = GetRule(ctx_, kACAlias);
  EXPECT_TRUE(set);
  EXPECT_EQ(logged(5, "GetRule res =   1"), 1u) << allLogged();
}

TEST_F(RulesFileTest, WriteRuleBringsTheFileToTheRequestedStateByteForByte) {
  // Replaces the byte at index 20 with X, so the block no longer matches byte for byte.
  std::string acEdited = kE + kAC.substr(0, 20) + "X" + kAC.substr(21);
  // Rows trace the editing rules. Adding appends the enabling line only when it is missing, then
  // the block after the existing text, so kAC alone becomes kAC + kE + kAC. Removing deletes every
  // exact copy of the group's block and keeps the enabling line, so kAC + kE + kAC becomes kE.
  struct Case {
    const char* what;
    std::optional<std::string> before;
    std::string key;
    bool status;
    std::optional<std::string> after;
    RuleWrite effect;
  } cases[] = {
      {"adding to no file creates it", std::nullopt, kNFAlias, true, kE + kNF, RuleWrite::Changed},
      {"removing from no file creates nothing", std::nullopt, kACKey, false, std::nullopt, RuleWrite::Unchanged},
      {"removing one of two groups keeps the other", kE + kAC + kNF, kACKey, false, kE + kNF, RuleWrite::Changed},
      {"removing by alias", kE + kNF + kAC, kNFAlias, false, kE + kAC, RuleWrite::Changed},
      {"adding appends after the other group", kE + kNF, kACAlias, true, kE + kNF + kAC, RuleWrite::Changed},
      {"adding a group that is set changes nothing", kE + kAC, kACKey, true, kE + kAC, RuleWrite::Unchanged},
      {"removing a group that is absent changes nothing", kE + kNF, kACKey, false, kE + kNF, RuleWrite::Unchanged},
      {"adding to an unconfigured file appends the enabling line after its text", kAC, kACKey, true,
       kAC + kE + kAC, RuleWrite::Changed},
      {"removing removes every copy", kAC + kE + kAC, kACAlias, false, kE, RuleWrite::Changed},
      {"removing from an unconfigured file leaves the block", kAC, kACKey, false, kAC, RuleWrite::Unchanged},
      {"an edited block is neither removed", acEdited, kACKey, false, acEdited, RuleWrite::Unchanged},
      {"nor counted when adding", acEdited, kACKey, true, acEdited + kAC, RuleWrite::Changed},
      {"a file ending without a line feed gets the block right after it", "-e 1", kNFKey, true, "-e 1" + kNF,
       RuleWrite::Changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(rulesFile());
    if (c.before) setContent(*c.before);
    // The result holds either the effect or a BusError. ASSERT stops at the first failed apply,
    // since the later checks would only report noise.
    auto r = ApplyRule(ctx_, c.key, c.status);
    ASSERT_TRUE(r) << errorText(r.error());
    EXPECT_EQ(*r, c.effect);
    EXPECT_EQ(content(), c.after);
    // After every case the companion must be gone, whether or not the file was rewritten.
    EXPECT_FALSE(fs::exists(companion()));
  }
}

TEST_F(RulesFileTest, ANewFileHoldsTheEnablingLineAndTheBlockWithMode0640) {
  ::mode_t old = ::umask(022);
  // Under umask 022, a file created as 0666 would end up 0644, so finding 0640 shows the writer
  // chose that mode. The umask is process-wide, so it is restored straight away.
  auto [ok, err] = WriteRule(ctx_, kNFKey, true);
  ::umask(old);
  ASSERT_TRUE(ok) << errorText(err);
  // 533 is the byte size of the enabling line plus the new-file block, the same content the next
  // line compares.
  EXPECT_EQ(fs::file_size(rulesFile()), 533u);
  EXPECT_EQ(content(), "-e 1\n" + kNF);
  struct stat st{};
  ASSERT_EQ(::stat(rulesFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Adding to an enabled file appends only the block, with no second enabling line, so the file
  // grows by exactly 546 bytes.
  std::tie(ok, err) = WriteRule(ctx_, kACAlias, true);
  ASSERT_TRUE(ok) << errorText(err);
  EXPECT_EQ(fs::file_size(rulesFile()), 533u + 546u);

  // A removal replaces the file and the new one has the same mode.
  std::tie(ok, err) = WriteRule(ctx_, kNFAlias, false);
  ASSERT_TRUE(ok) << errorText(err);
  EXPECT_EQ(content(), "-e 1\n" + kAC);
  ASSERT_EQ(::stat(rulesFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The request is logged once with the alias as given. No "status same" line appears because the
  // file did change.
  EXPECT_EQ(logged(5, "SetRule key =  " + kNFAlias + " , status =  false"), 1u) << allLogged();
  EXPECT_EQ(logged(5, "status same "), 0u) << allLogged();

  // Repeating the removal finds nothing to remove. It still succeeds and logs "status same"
  // instead.
  std::tie(ok, err) = WriteRule(ctx_, kNFAlias, false);
  EXPECT_TRUE(ok);
  EXPECT_EQ(logged(5, "status same  0 ,  <nil>"), 1u) << allLogged();
}

TEST_F(RulesFileTest, KeysAreComparedByteForByte) {
  // Both groups are set, so a key wrongly taken as valid would find its block.
  setContent(kE + kAC + kNF);
  // Near misses of the valid keys: case changes, leading or trailing spaces, a dropped last byte,
  // an embedded NUL, a very long key and bytes that are not UTF-8. Each must be rejected, none
  // trimmed or folded.
  const std::string bad[] = {"",
                             "VARHOK_DAC_ACCESS_CONTROL_MODIFY",
                             "varhok_dac_access_control_modify ",
                             " pvewco_wqv_bnu_abzh",
                             "pvewco_wqv_bnu_abz",
                             "新建文件 ",
                             std::string("pvewco_wqv_bnu_abzh\0", 20),
                             std::string(100000, 'k'),
                             "\xff\xfe"};
  for (const auto& key : bad) {
    // Shortens the trace label for the 100000-byte key.
    SCOPED_TRACE(key.size() > 40 ? key.substr(0, 40) + "..." : key);
    auto [set, err] = GetRule(ctx_, key);
    EXPECT_FALSE(set);
    // Reading and both kinds of write answer with the same error text.
    EXPECT_EQ(errorText(err), "org.varhok.Audit1.DAC: Not valid key!");
    for (bool status : {true, false}) {
      auto [ok, werr] = WriteRule(ctx_, key, status);
      EXPECT_FALSE(ok);
      EXPECT_EQ(errorText(werr), "org.varhok.Audit1.DAC: Not valid key!");
    }
  }
  // No rejected key touched the file.
  EXPECT_EQ(content(), kE + kAC + kNF);
  EXPECT_EQ(logged(5, "GetRule res"), 0u) << "an invalid key is answered without a log line";
}

TEST_F(RulesFileTest, FailedFileOperationsNameTheOperationThePathAndTheReason) {
  // A directory in place of the rules file cannot be opened for writing.
  fs::create_directory(rulesFile());
  auto [ok, err] = WriteRule(ctx_, kACKey, true);
  EXPECT_FALSE(ok);
  // Error texts take the form "operation path: reason", with the reason in lower case.
  EXPECT_EQ(errorText(err), "org.varhok.Audit1.DAC: open " + rulesFile().string() + ": is a directory");
  fs::remove(rulesFile());

  // A rules file in a directory that does not exist.
  AuditContext elsewhere = ctx_;
  // Only this copy of the context points elsewhere; ctx_ keeps the real paths.
  elsewhere.paths.rulesFile = (dir_ / "missing" / "varhok_dac.rules").string();
  std::tie(ok, err) = WriteRule(elsewhere, kACKey, true);
  EXPECT_EQ(errorText(err),
            "org.varhok.Audit1.DAC: open " + elsewhere.paths.rulesFile + ": no such file or directory");

  // The companion cannot be created.
  setContent(kE + kAC);
  // A removal has to write a replacement, so here the companion's open fails and the rules file
  // keeps its bytes.
  elsewhere = ctx_;
  elsewhere.paths.companionFile = (dir_ / "missing" / "varhok_dac.rules.swap").string();
  std::tie(ok, err) = WriteRule(elsewhere, kACKey, false);
  EXPECT_FALSE(ok);
  EXPECT_EQ(errorText(err),
            "org.varhok.Audit1.DAC: open " + elsewhere.paths.companionFile + ": no such file or directory");
  EXPECT_EQ(content(), kE + kAC);

  // Writing the companion fails: it is deleted and the rules file stays.
  fs::create_symlink("/dev/full", companion());
  // The companion is a link to /dev/full, where every write fails with "no space left on device".
  std::tie(ok, err) = WriteRule(ctx_, kACKey, false);
  EXPECT_FALSE(ok);
  EXPECT_EQ(errorText(err), "org.varhok.Audit1.DAC: write " + companion().string() + ": no space left on device");
  // symlink_status is used because exists would follow the link to /dev/full, which always exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(companion())));
  EXPECT_EQ(content(), kE + kAC);
}

TEST_F(RulesFileTest, AFailedRenameNamesBothPathsAndRemovesTheCompanion) {
  // Across file systems a rename cannot replace the file.
  ASSERT_TRUE(fs::is_directory("/dev/shm"));
  // Named with the process id so that parallel runs never share a companion.
  std::string shmCompanion = "/dev/shm/zat-rules-" + std::to_string(::getpid()) + ".swap";
  // Removes the companion even when an assertion returns early.
  struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() { ::unlink(path.c_str()); }
  } guard{shmCompanion};
  struct stat a{}, b{};
  ASSERT_EQ(::stat("/dev/shm", &a), 0);
  ASSERT_EQ(::stat(dir_.path().c_str(), &b), 0);
  // Equal device numbers mean the rename would succeed, leaving nothing to test.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and /tmp are one file system here";

  setContent(kE + kAC + kNF);
  AuditContext split = ctx_;
  split.paths.companionFile = shmCompanion;
  auto [ok, err] = WriteRule(split, kACKey, false);
  EXPECT_FALSE(ok);
  // The rename error names the source first, then the target.
  EXPECT_EQ(errorText(err), "org.varhok.Audit1.DAC: rename " + shmCompanion + " " + rulesFile().string() +
                                ": invalid cross-device link");
  EXPECT_FALSE(fs::exists(shmCompanion));
  EXPECT_EQ(content(), kE + kAC + kNF);
}

// A writer that is killed at any moment leaves the old or the new file,
// never a mix and never a file without the group's block half written.
TEST_F(RulesFileTest, AWriterKilledMidChangeLeavesAWholeFile) {
  // The file starts enabled, so the child's alternating adds and removes switch between exactly
  // two contents: kE and kE + kAC.
  setContent(kE);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // The pipe lets the parent wait until the child has finished three writes, so the kill lands
    // on a writer that is already looping.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // A logger with no backend, so the child never touches the vector and mutex it inherited
      // through fork.
      AuditContext quiet = ctx_;
      quiet.log = std::make_shared<logging::Logger>(kLoggerName);
      // Even values of i add the group and odd values remove it. The loop never ends; only SIGKILL
      // stops the child.
      for (long i = 0;; ++i) {
        (void)ApplyRule(quiet, kACKey, i % 2 == 0);
        if (i == 2) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // Kill at a point that drifts from round to round.
    for (int spin = 0; spin < round * 2000; ++spin) asm volatile("");
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child, so nothing is writing the file when it is read and no zombie is left.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto now = content();
    ASSERT_TRUE(now);
    // Only the two whole states pass; a partial block or a mix of both fails.
    EXPECT_TRUE(*now == kE || *now == kE + kAC) << "size " << now->size();
    // A writer killed between writing and renaming can leave a companion behind, so it is removed
    // before the next round.
    fs::remove(companion());
  }
}

}  // namespace
}  // namespace dac_audit
