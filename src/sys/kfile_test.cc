/*
 * Exercises kernel file reading, root paths and field parsing against scratch files and the live
 * /proc, so the tests need Linux. File tests write into a TempDir, read through a ReadBuffer and
 * compare the whole view. The buffer is deliberately reused between reads, which shows whether one
 * read leaves traces in the next.
 */
#include "sys/kfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sys/fields.h"
#include "sys/paths.h"

namespace qn::sys {
namespace {

// Owns a scratch directory for the length of one test; the destructor removes it with everything
// written into it.
class TempDir {
 public:
  TempDir() {
    path_ = "/tmp/qn-kfile-XXXXXX";
    // mkdtemp replaces the X's in place, so it must work on the member's own buffer.
    if (::mkdtemp(path_.data()) == nullptr) std::abort();
  }
  ~TempDir() { (void)std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

TEST(RootsTest, DefaultsEnvironmentAndJoining) {
  EXPECT_EQ(Roots().Proc("stat"), "/proc/stat");
  EXPECT_EQ(Roots().Sys("block"), "/sys/block");
  // Both trailing slashes are dropped and joining puts one back: "/host/proc//" becomes
  // "/host/proc", then "/host/proc/net/dev".
  Roots r = Roots::From("/host/proc//", "");
  EXPECT_EQ(r.Proc("net/dev"), "/host/proc/net/dev");
  EXPECT_EQ(r.sys, "/sys");
  EXPECT_EQ(Roots::From("/", "/").Proc("stat"), "/stat");

  ::setenv("HOST_PROC", "/hp", 1);
  ::setenv("HOST_SYS", "", 1);
  // Roots holds its own strings, so the variables can be unset before the checks and do not leak
  // into other tests.
  Roots env = Roots::FromEnvironment();
  ::unsetenv("HOST_PROC");
  ::unsetenv("HOST_SYS");
  EXPECT_EQ(env.proc, "/hp");
  EXPECT_EQ(env.sys, "/sys");
}

TEST(ReadBufferTest, GrowsKeepsContentAndReadsPastReportedSize) {
  TempDir dir;
  std::string big(100000, 'x');
  // A different last byte shows that the tail of the file arrived, not just enough bytes.
  big[99999] = 'y';
  std::string small = dir.Write("small", "abc\n");
  std::string large = dir.Write("large", big);
  // Starting at 16 bytes forces the buffer to grow for the 100000-byte file.
  ReadBuffer buf(16);
  ASSERT_TRUE(ReadKernelFile(large, buf).ok());
  EXPECT_EQ(buf.view(), big);
  // The shorter file must replace the longer one completely, while the capacity gained stays.
  ASSERT_TRUE(ReadKernelFile(small, buf).ok());
  EXPECT_EQ(buf.view(), "abc\n");
  EXPECT_GE(buf.capacity(), 100000u);

  // procfs reports a size of 0 for its files: they are still read in full.
  ASSERT_TRUE(ReadKernelFile("/proc/self/status", buf).ok());
  EXPECT_NE(buf.view().find("VmRSS:"), std::string_view::npos);

  // A failed read must empty the buffer, or a caller could take the previous file's text for this
  // one's.
  Error err = ReadKernelFile(dir.path() + "/missing", buf);
  EXPECT_EQ(err.message(), "open " + dir.path() + "/missing: No such file or directory");
  EXPECT_EQ(buf.size(), 0u);
}

TEST(ReadBufferTest, ReadBelowDirectoryFd) {
  int dirfd = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  UniqueFd owner(dirfd);
  ReadBuffer buf;
  ASSERT_TRUE(ReadKernelFileAt(dirfd, "stat", buf).ok());
  EXPECT_EQ(buf.view().substr(0, buf.view().find(' ')), std::to_string(::getpid()));
  EXPECT_EQ(ReadKernelFileAt(dirfd, "nope", buf).message(), "open nope: No such file or directory");
}

TEST(KernelFileTest, ProcFileStaysOpenOtherFilesAreReopened) {
  TempDir dir;
  std::string path = dir.Write("f", "one\n");
  KernelFile file(path);
  ReadBuffer buf;
  KernelFile::Outcome r = file.Read(buf);
  ASSERT_TRUE(r.open.ok() && r.read.ok());
  EXPECT_EQ(buf.view(), "one\n");
  // A replaced regular file is seen at once; a removed one is an open error until it is back.
  ::unlink(path.c_str());
  // Writing beside the file and renaming puts a different inode under the same path, so a
  // descriptor held on the old one would still read "one".
  dir.Write("f.new", "two\n");
  ::rename((dir.path() + "/f.new").c_str(), path.c_str());
  r = file.Read(buf);
  EXPECT_EQ(buf.view(), "two\n");
  ::unlink(path.c_str());
  r = file.Read(buf);
  EXPECT_EQ(r.open.message(), "open " + path + ": No such file or directory");
  dir.Write("f", "three\n");
  r = file.Read(buf);
  ASSERT_TRUE(r.open.ok() && r.read.ok());
  EXPECT_EQ(buf.view(), "three\n");

  // A procfs file kept open still gives fresh content: the reading thread's own status changes
  // with its context switches.
  KernelFile stat("/proc/thread-self/sched");
  ASSERT_TRUE(stat.Read(buf).read.ok());
  std::string first(buf.view());
  // Each sleep gives up the CPU, which moves the thread's switch counts between the two reads.
  for (int i = 0; i < 3; ++i) ::usleep(1000);
  ASSERT_TRUE(stat.Read(buf).read.ok());
  EXPECT_NE(std::string(buf.view()), first);
}

TEST(FieldsTest, LinesFieldsAndNumbers) {
  // Four lines: the empty one counts, and so does the last one without a newline.
  Lines lines("a b\n\n  c\td  \nlast");
  std::string_view line;
  std::vector<std::string_view> got;
  while (lines.Next(line)) got.push_back(line);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[3], "last");

  std::array<std::string_view, 2> f;
  // The result counts the fields found, not those stored: three here, with room for two.
  EXPECT_EQ(SplitFields("  c\td  e\r", f), 3u);
  EXPECT_EQ(f[0], "c");
  EXPECT_EQ(f[1], "d");
  EXPECT_EQ(SplitFields(" \t ", f), 0u);

  EXPECT_EQ(TrimSpace(" \tx y\n "), "x y");
  // A double cannot hold 2^64-1 exactly; the literal on the right rounds the same way, so equality
  // holds.
  EXPECT_EQ(NumberOrZero("18446744073709551615"), 18446744073709551615.0);
  EXPECT_EQ(NumberOrZero("0.52"), 0.52);
  EXPECT_EQ(NumberOrZero("12x"), 0);
  EXPECT_EQ(NumberOrZero(""), 0);
  EXPECT_EQ(NumberOrZero("-3"), -3);
  uint64_t u = 0;
  // This is 2^64, one more than a uint64_t can hold.
  EXPECT_FALSE(ParseU64("18446744073709551616", u));
  EXPECT_TRUE(ParseU64("42", u));
  EXPECT_EQ(u, 42u);
}

}  // namespace
}  // namespace qn::sys
