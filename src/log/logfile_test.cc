/*
 * Drives the rotating file writer against a real temporary directory and checks the names and
 * contents left on disk. A fake clock, moved by hand between writes, fixes the minute stamps so
 * that backup names can be compared exactly. Some tests go through the process-wide logger instead
 * and must detach it from the file again. Those that need standard error or output for themselves
 * run in a child process, and the parent then reads the files it left.
 */
#include "log/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "log/log.h"

namespace qn::logfile {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Tp = std::chrono::system_clock::time_point;

// 2021-03-22 16:10:00 UTC plus `minutes`.
Tp At(int minutes, int seconds = 0) {
  return Tp(std::chrono::seconds(1616429400 + minutes * 60 + seconds));
}

// A file that cannot be opened also reads as an empty string, so a check for "" needs a separate
// check that the file is there.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn-logfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "agent.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<logFileWriter> Open(int64_t max_size, int max_backups) {
    // The writer keeps a reference to the fixture's clock, so later clock moves reach it, and it
    // has to be gone before the clock is.
    auto w = logFileWriter::New(path_, Options{max_size, max_backups, false, false}, *clock_);
    EXPECT_TRUE(w.ok()) << w.error().message();
    return std::move(w).value();
  }
  void Put(logFileWriter& w, std::string_view s) {
    auto n = w.Write(s);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, s.size());
  }
  // Names in the directory other than the log file itself.
  std::set<std::string> Backups() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "agent.log") out.insert(e.path().filename().string());
    }
    return out;
  }
  void Touch(const std::string& name, std::string_view content = "") {
    std::ofstream(dir_ / name) << content;
  }

  // Moves the writer's clock forward to `t`.
  void MoveTo(Tp t) { clock_->Advance(t - clock_->Now()); }

  fs::path dir_;
  std::string path_;
  std::optional<task::FakeClock> clock_{std::in_place, At(0)};
};

TEST_F(LogfileTest, NoRotationWhenMaxSizeIsZero) {
  auto w = Open(0, 1);
  for (int i = 0; i < 100; ++i) Put(*w, "0123456789\n");
  EXPECT_EQ(fs::file_size(path_), 1100u);
  EXPECT_THAT(Backups(), IsEmpty());
}

TEST_F(LogfileTest, RotatesBeforeOverSizeWriteWithMinuteNamesAndIndexes) {
  // The check adds the coming write to the size on disk: 8 + 6 = 14 moves the first two lines out,
  // then 6 + 5 = 11 moves "three". A backup is stamped with the time of its rotation, so "five-",
  // written in minute 1610, ends up in the 1611 file.
  auto w = Open(10, 0);
  Put(*w, "one\n");
  Put(*w, "two\n");    // 8 bytes: fits
  Put(*w, "three\n");  // 14 > 10: rotate first
  Put(*w, "four\n");   // same minute: .1
  Put(*w, "five-\n");  // 11 > 10: .2
  MoveTo(At(1, 30));
  Put(*w, "six---\n");  // next minute: no index
  EXPECT_EQ(Backups(),
            (std::set<std::string>{"agent.log.20210322.1610", "agent.log.20210322.1610.1",
                                   "agent.log.20210322.1610.2", "agent.log.20210322.1611"}));
  EXPECT_EQ(Slurp(path_ + ".20210322.1610"), "one\ntwo\n");
  EXPECT_EQ(Slurp(path_ + ".20210322.1610.1"), "three\n");
  EXPECT_EQ(Slurp(path_ + ".20210322.1610.2"), "four\n");
  EXPECT_EQ(Slurp(path_ + ".20210322.1611"), "five-\n");
  EXPECT_EQ(Slurp(path_), "six---\n");
}

TEST_F(LogfileTest, WriteLargerThanMaxSizeLeavesEmptyBackupAndWritesWhole) {
  auto w = Open(4, 0);
  // 0 + 22 is over 4 even for a new file, so the empty file is renamed. The check runs once per
  // write and the data is not split, so the line lands whole in the next file.
  Put(*w, "much longer than four\n");
  EXPECT_EQ(Backups(), std::set<std::string>{"agent.log.20210322.1610"});
  EXPECT_EQ(Slurp(path_ + ".20210322.1610"), "");
  EXPECT_EQ(Slurp(path_), "much longer than four\n");
}

TEST_F(LogfileTest, MaxBackupsPrunesOldestAndZeroKeepsAll) {
  struct Case {
    int max_backups;
    size_t rotations;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {1, 4, {"agent.log.20210322.1613"}},
      {3, 5, {"agent.log.20210322.1612", "agent.log.20210322.1613", "agent.log.20210322.1614"}},
      {0,
       5,
       {"agent.log.20210322.1610", "agent.log.20210322.1611", "agent.log.20210322.1612",
        "agent.log.20210322.1613", "agent.log.20210322.1614"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_backups);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    // The previous case left the clock at a later minute, and it has to start over at 16:10; that
    // case's writer is already destroyed.
    clock_.emplace(At(0));
    auto w = Open(5, c.max_backups);
    // Exactly 5 bytes still fit, as rotation needs more than MaxSize; each write in the loop would
    // make 10 and rotates. With a limit of 3, pruning keeps two backups before the rename adds the
    // third, so 1610 and 1611 are gone after five rotations.
    Put(*w, "line\n");
    for (size_t i = 0; i < c.rotations; ++i) {
      MoveTo(At(static_cast<int>(i)));
      Put(*w, "line\n");
    }
    EXPECT_EQ(Backups(), c.want);
  }
}

TEST_F(LogfileTest, ContinuesIndexOfBackupsLeftByEarlierProcess) {
  // The first rotation takes the newest backup on disk as its starting point. Stamps compare
  // before indexes, so 1610.1 beats 1609.7 and the next name is 1610.2.
  Touch("agent.log.20210322.1610", "old\n");
  Touch("agent.log.20210322.1610.1");
  Touch("agent.log.20210322.1609.7");
  auto w = Open(5, 0);
  Put(*w, "line\n");
  Put(*w, "line\n");
  EXPECT_TRUE(fs::exists(path_ + ".20210322.1610.2"));
  EXPECT_EQ(Slurp(path_ + ".20210322.1610"), "old\n");  // not overwritten
}

TEST_F(LogfileTest, LookalikeBackupsAreNeitherCountedNorDeleted) {
  // The first three fail the name pattern by a letter in the date, a letter as index and a fifth
  // time digit. The fourth is a real backup, so the limit of 1 removes it at the rotation.
  Touch("agent.log.2021032x.1610");
  Touch("agent.log.20210322.1610.x");
  Touch("agent.log.20210322.16100");
  Touch("agent.log.20210101.0000");
  auto w = Open(5, 1);
  Put(*w, "line\n");
  Put(*w, "line\n");
  EXPECT_EQ(Backups(),
            (std::set<std::string>{"agent.log.2021032x.1610", "agent.log.20210322.1610.x",
                                   "agent.log.20210322.16100", "agent.log.20210322.1610"}));
}

TEST_F(LogfileTest, ListBackupsSortsNewestFirst) {
  // Indexes sort as numbers, so 10 comes before 2.
  for (const char* n :
       {"agent.log.20210322.1610", "agent.log.20210322.1610.2", "agent.log.20210322.1610.10",
        "agent.log.20201231.2359.3", "agent.log.20210322.1611", "agent.log.x20210322.1610",
        "other.log.20210322.1612"}) {
    Touch(n);
  }
  EXPECT_THAT(ListBackups(path_),
              ElementsAre(backupInfo{"20210322.1611", 0}, backupInfo{"20210322.1610", 10},
                          backupInfo{"20210322.1610", 2}, backupInfo{"20210322.1610", 0},
                          backupInfo{"20201231.2359", 3}));
  EXPECT_THAT(ListBackups((dir_ / "missing" / "x.log").string()), IsEmpty());
}

TEST_F(LogfileTest, ReopensAfterDeleteOrExternalRename) {
  auto w = Open(0, 0);
  Put(*w, "a\n");
  fs::remove(path_);
  // The old descriptor would still accept the write; the writer notices because it looks up the
  // path before writing and finds it gone.
  Put(*w, "b\n");
  EXPECT_EQ(Slurp(path_), "b\n");

  fs::rename(path_, path_ + ".old");
  Put(*w, "c\n");
  EXPECT_EQ(Slurp(path_ + ".old"), "b\n");
  EXPECT_EQ(Slurp(path_), "c\n");
  EXPECT_EQ(fs::status(path_).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(LogfileTest, OpenErrorsAndClose) {
  // A missing directory is made only for a writer that has opened its file before, so a mistaken
  // path fails at start.
  auto bad = logFileWriter::New((dir_ / "no" / "x.log").string(), Options{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "open " + (dir_ / "no" / "x.log").string() + ": no such file or directory");

  auto w = Open(0, 0);
  EXPECT_TRUE(w->Close().ok());
  EXPECT_FALSE(w->Close().ok());
  Put(*w, "after close\n");  // reopens
  EXPECT_EQ(Slurp(path_), "after close\n");

  // The file's directory vanishes and cannot be made again: the write reports the error, a
  // later one succeeds again.
  fs::remove_all(dir_);
  // With a plain file there the open fails with ENOTDIR, and the writer makes directories only on
  // ENOENT.
  std::ofstream(dir_.string()) << "a file where the directory was";
  EXPECT_FALSE(w->Write("lost\n").ok());
  fs::remove(dir_);
  fs::create_directory(dir_);
  Put(*w, "back\n");
  EXPECT_EQ(Slurp(path_), "back\n");
}

// The log directory removed while the logger runs: the next line makes it again, as start-up
// does (0750), and lands in a new file there.
TEST_F(LogfileTest, RemovedDirectoryIsMadeAgainOnTheNextLine) {
  const fs::path nested = dir_ / "quenlo";
  fs::create_directory(nested);
  const std::string path = (nested / "agent.log").string();
  ASSERT_TRUE(log::UseLogfile(path, 0, 0, false, false).ok());
  log::Warnf("before {}", 1);
  fs::remove_all(dir_);
  log::Warnf("after {}", 2);
  // Takes the process-wide logger off this file before TearDown; a later line would otherwise make
  // the directory again.
  log::UseWriter(nullptr, true);
  EXPECT_THAT(Slurp(path), ::testing::MatchesRegex(R"(.*\[WARN\] pid\[[0-9]+\] after 2)"
                                                   "\n"));
  EXPECT_EQ(fs::status(nested).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // A parent made on the way gets 0755 rather than the 0750 of the last directory; mkdtemp had
  // made this one 0700, so the mode shows it is new.
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
}

// Whatever is planted at the path (a link to a file, a dangling link, a FIFO) is refused with
// a clear error, and nothing is written or created through it; once an ordinary file can be made
// again, logging goes on.
TEST_F(LogfileTest, NeverWritesThroughLinksOrSpecialFiles) {
  const fs::path target = dir_ / "target";
  const std::string link_error = "open " + path_ + ": is a symbolic link; not logging through it";
  // Opening a FIFO that has no reader for non-blocking writing fails with ENXIO, which the writer
  // reports in these words instead of hanging.
  const std::string special_error = "open " + path_ + ": not a regular file";
  struct Case {
    std::string name;
    // Runs twice per case, and making a link or FIFO fails on an existing name, so path_ is
    // cleared before each run. It returns void, which ASSERT_EQ needs.
    std::function<void()> plant;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"link to a file",
       [&] {
         Touch("target", "precious\n");
         fs::create_symlink(target, path_);
       },
       link_error},
      {"dangling link", [&] { fs::create_symlink(target, path_); }, link_error},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, special_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    // A target left by the first case would make the second case's link no longer dangling.
    fs::remove(target);
    c.plant();
    // At start.
    auto w = logFileWriter::New(path_, Options{}, *clock_);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), c.want);
    // At a reopen, after the file was moved away behind the writer's back.
    fs::remove(path_);
    auto running = Open(0, 0);
    Put(*running, "before\n");
    fs::rename(path_, dir_ / "moved");
    c.plant();
    // The path now leads to another inode or to nothing, so the writer drops its file and tries to
    // open anew, which is refused.
    auto n = running->Write("lost\n");
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), c.want);
    EXPECT_EQ(Slurp(dir_ / "moved"), "before\n");
    if (c.name == "link to a file") {
      EXPECT_EQ(Slurp(target), "precious\n");
    } else if (c.name == "dangling link") {
      EXPECT_FALSE(fs::exists(target));
    }
    fs::remove(path_);
    Put(*running, "after\n");
    EXPECT_EQ(Slurp(path_), "after\n");
    // symlink_status does not follow links, so a link to a regular file would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_)));
  }
}

// Lines the logger cannot write are dropped; the first failure after a good line says why, once,
// on standard error.
TEST_F(LogfileTest, DroppedLinesAreNotedOnceOnStandardError) {
  // In the default death-test style the child is forked and shares dir_, so the parent can read
  // what it left; under the threadsafe style SetUp would run again there and pick another
  // directory.
  EXPECT_EXIT(
      {
        if (!log::UseLogfile(path_, 0, 0, false, false).ok()) std::_Exit(3);
        log::Warnf("kept");
        fs::rename(path_, dir_ / "moved");
        fs::create_symlink(dir_ / "target", path_);
        log::Warnf("dropped 1");
        log::Warnf("dropped 2");
        fs::remove(path_);
        log::Warnf("back");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^log file: open [^ ]*/agent.log: is a symbolic link; not logging through it; lines are "
      "dropped until it works\n$");
  EXPECT_THAT(Slurp(dir_ / "moved"), ::testing::HasSubstr("kept"));
  EXPECT_THAT(Slurp(path_), ::testing::HasSubstr("back"));
  EXPECT_THAT(Slurp(path_), ::testing::Not(::testing::HasSubstr("dropped")));
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

TEST_F(LogfileTest, UseLogfileErrorKeepsOutputAndSuccessWritesLines) {
  EXPECT_FALSE(log::UseLogfile((dir_ / "no" / "x.log").string(), 0, 0, false, false).ok());
  ASSERT_TRUE(log::UseLogfile(path_, 0, 0, false, false).ok());
  log::Warnf("to the file {}", 1);
  log::UseWriter(nullptr, true);  // back to standard error; closes the file writer
  EXPECT_THAT(Slurp(path_), ::testing::MatchesRegex(R"(.*\[WARN\] pid\[[0-9]+\] to the file 1)"
                                                    "\n"));
}

TEST_F(LogfileTest, StandardStreamsFollowTheCurrentFile) {
  // The size is read from disk, so text from the captured streams counts: 20 bytes plus 10 is over
  // 8. The flush has to come before the write, since rotation points descriptor 1 at the new file
  // and buffered text would follow it there.
  EXPECT_EXIT(
      {
        task::FakeClock clock(At(0));
        auto w = logFileWriter::New(path_, Options{8, 0, true, true}, clock);
        if (!w.ok()) std::_Exit(3);
        std::fputs("to stderr\n", stderr);
        std::printf("to stdout\n");
        std::fflush(stdout);
        if (!(*w)->Write("rotate!!!\n").ok()) std::_Exit(4);
        std::fputs("stderr again\n", stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Slurp(path_ + ".20210322.1610"), "to stderr\nto stdout\n");
  EXPECT_EQ(Slurp(path_), "rotate!!!\nstderr again\n");
}

}  // namespace
}  // namespace qn::logfile
