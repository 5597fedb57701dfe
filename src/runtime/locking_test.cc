/*
 * Tests the start-up lock on real files below a fresh temporary directory, with a forked child as
 * the rival holder where two processes are needed. LockProcess never closes its descriptors, so a
 * lock won by the test process outlasts the test that took it; a root of its own for each test
 * keeps the shared file name qn-os-metrics_42 from clashing.
 */
#include "runtime/locking.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qn::runtime {
namespace {

namespace fs = std::filesystem;

class LockingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char tmpl[] = "/tmp/qn-locking-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The mode checks expect exact bits, and a stricter inherited umask would change them: 077
    // would turn 0755 into 0700, while 022 leaves it whole.
    old_umask_ = umask(022);
  }
  void TearDown() override {
    umask(old_umask_);
    fs::remove_all(root_);
  }

  // Starts a child that takes the lock and then waits to be killed; returns its pid once the
  // lock is held (or -1 when the child failed to take it).
  pid_t HoldInChild(const std::string& dir, const std::string& name) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      char ok = LockProcess(dir, name).ok() ? '1' : '0';
      if (write(fds[1], &ok, 1) != 1) _exit(2);
      // The lock lives only as long as the child's descriptor, so the child must not exit; the
      // loop is there because pause returns after a handled signal.
      for (;;) pause();
    }
    // With the parent's write end closed, a child that dies before writing gives end of file;
    // otherwise the read would wait forever.
    close(fds[1]);
    char ok = '0';
    if (read(fds[0], &ok, 1) != 1) ok = '0';
    close(fds[0]);
    if (ok != '1') {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    return pid;
  }

  std::string root_;
  mode_t old_umask_ = 0;
};

TEST_F(LockingTest, CreatesDirectoriesAndReadOnlyFile) {
  std::string dir = root_ + "/a/b/locks";
  ASSERT_TRUE(LockProcess(dir, "qn-os-metrics_42").ok());
  for (const std::string& d : {root_ + "/a", root_ + "/a/b", dir}) {
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link could not pass for a regular file.
  ASSERT_EQ(lstat((dir + "/qn-os-metrics_42").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0400u);
}

TEST_F(LockingTest, SecondHolderIsRefusedUntilFirstDies) {
  pid_t holder = HoldInChild(root_, "qn-os-metrics_42");
  ASSERT_GT(holder, 0);
  Error err = LockProcess(root_, "qn-os-metrics_42");
  EXPECT_FALSE(err.ok());
  // The bare strerror text from flock; a failed open would carry the path too.
  EXPECT_EQ(err.message(), "Resource temporarily unavailable");
  // Another host id has a lock of its own.
  EXPECT_TRUE(LockProcess(root_, "qn-os-metrics_43").ok());

  // A crash releases the lock; the file stays.
  kill(holder, SIGKILL);
  // kill only sends the signal. Waiting for the child makes sure its descriptors are closed, and
  // the lock gone, before the next attempt.
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(fs::exists(root_ + "/qn-os-metrics_42"));
  EXPECT_TRUE(LockProcess(root_, "qn-os-metrics_42").ok());
  // Held by this process now: a child cannot take it.
  EXPECT_EQ(HoldInChild(root_, "qn-os-metrics_42"), -1);
}

// The link dangles on purpose: an open with O_CREAT that followed it would create the target,
// which the last check rules out.
TEST_F(LockingTest, SymbolicLinkAtLockPathIsNotFollowed) {
  std::string target = root_ + "/elsewhere";
  ASSERT_EQ(symlink(target.c_str(), (root_ + "/qn-os-metrics_42").c_str()), 0);
  Error err = LockProcess(root_, "qn-os-metrics_42");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("open " + root_ + "/qn-os-metrics_42: "), std::string::npos);
  EXPECT_FALSE(fs::exists(target));
}

// The 0400 passed to open applies only to a file it creates, and there is no O_TRUNC, so mode 0644
// and the 4 bytes of "keep" survive.
TEST_F(LockingTest, ExistingFileIsLockedWithoutChangingIt) {
  std::string path = root_ + "/qn-os-metrics_42";
  { std::ofstream(path) << "keep"; }
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(LockProcess(root_, "qn-os-metrics_42").ok());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 4);
}

TEST_F(LockingTest, UncreatableDirectoryIsFatal) {
  std::string file = root_ + "/plain";
  { std::ofstream(file) << "x"; }
  std::string dir = file + "/locks";
  // The child runs the test from its beginning, SetUp included, and so gets another temporary
  // directory; hence the wildcard in the pattern.
  EXPECT_EXIT((void)LockProcess(dir, "qn-os-metrics_42"), ::testing::ExitedWithCode(1),
              "error creating locking directory \\(/tmp/qn-locking-.*/plain/locks\\): "
              "mkdir /tmp/qn-locking-.*/plain: Not a directory");
}

// flock ties a lock to the open file, not to the process: `b` comes from a second open and is
// refused even here, until closing `a` releases the lock. Descriptor -1 fails with an error other
// than EINTR, so the retry loop ends.
TEST_F(LockingTest, LockFileNoBlockOnOpenFiles) {
  std::string path = root_ + "/f";
  int a = open(path.c_str(), O_RDONLY | O_CREAT, 0400);
  int b = open(path.c_str(), O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(LockFile_NoBlock(a).ok());
  EXPECT_TRUE(LockFile_NoBlock(a).ok()) << "relocking the same open file is allowed";
  EXPECT_FALSE(LockFile_NoBlock(b).ok());
  close(a);
  EXPECT_TRUE(LockFile_NoBlock(b).ok());
  close(b);
  EXPECT_FALSE(LockFile_NoBlock(-1).ok());
}

TEST_F(LockingTest, MkdirAllAcceptsExistingAndTrailingSlash) {
  EXPECT_TRUE(MkdirAll(root_).ok());
  EXPECT_TRUE(MkdirAll(root_ + "//x/y/").ok());
  EXPECT_TRUE(fs::is_directory(root_ + "/x/y"));
}

}  // namespace
}  // namespace qn::runtime
