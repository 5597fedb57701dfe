/*
 * Checks the base helpers: Error and Result propagation, file reading, FatalError, saturating
 * arithmetic and the control character test. Half and Quarter exist only to drive
 * ASSIGN_OR_RETURN. The file tests use real kernel and temporary files, because sizes, links and
 * FIFOs behave in ways that plain strings cannot imitate.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fatal_error.h"
#include "base/file.h"
#include "base/numeric.h"
#include "base/text.h"

namespace qn {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return Error("odd");
  return v / 2;
}

// Can fail at either step: Quarter(5) returns early from the macro, while Quarter(6) gets h = 3
// and fails in the second Half.
Result<int> Quarter(int v) {
  ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

TEST(ErrorTest, ResultPropagatesFirstFailure) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().message(), "odd");
  EXPECT_EQ(Quarter(5).error().message(), "odd");
  // error() may be called on a success too; it then returns an ok Error.
  EXPECT_TRUE(Quarter(4).error().ok());
  EXPECT_EQ(Error("x").Wrap("ctx").message(), "ctx: x");
  EXPECT_TRUE(Error().Wrap("ctx").ok());
}

// procfs files report size 0, so a reader that trusted the size would return an empty text.
TEST(FileTest, ReadsKernelFileWhoseReportedSizeIsZero) {
  auto r = ReadFile("/proc/self/status");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(r->find("Pid:"), std::string::npos);
}

TEST(FileTest, ReadsFilesLargerThanFirstBuffer) {
  std::string path = ::testing::TempDir() + "/big.txt";
  std::string content(100000, 'x');
  // The temporary stream closes at the end of the statement, so the content is on file before it
  // is read back.
  std::ofstream(path) << content;
  std::string buf;
  ASSERT_TRUE(ReadFileInto(path, buf).ok());
  EXPECT_EQ(buf, content);
  ::unlink(path.c_str());
}

TEST(FileTest, MissingFileNamesPathAndReason) {
  auto r = ReadFile("/nonexistent/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open /nonexistent/x: No such file or directory");
}

// The bounded read of a file from outside: only regular files, within the bound whatever size
// they report, without blocking on a FIFO, and links refused when asked.
TEST(FileTest, ReadRegularFileBounded) {
  using Stop = BoundedFileRead::Stop;
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char dir_template[] = "/tmp/qn-bounded-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string four = dir + "/four", fifo = dir + "/fifo", link = dir + "/link";
  std::ofstream(four) << "abcd";
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(four.c_str(), link.c_str()), 0);
  // `max` is inclusive: four bytes pass with 4, but with 3 the text is empty, not cut short. `err`
  // holds an errno only in the kOpen rows.
  const struct {
    std::string path;
    size_t max;
    int flags;
    Stop stop;
    int err;
    std::string text;
  } cases[] = {
      {four, 4, 0, Stop::kNone, 0, "abcd"},
      {four, 3, 0, Stop::kTooLarge, 0, ""},
      {link, 4, 0, Stop::kNone, 0, "abcd"},
      {link, 4, O_NOFOLLOW, Stop::kOpen, ELOOP, ""},
      {dir + "/missing", 4, 0, Stop::kOpen, ENOENT, ""},
      {dir, 4, 0, Stop::kNotRegular, 0, ""},
      {fifo, 4, 0, Stop::kNotRegular, 0, ""},
      // Reports size 0 and holds more: the bound holds for what is read.
      {"/proc/self/status", 10, 0, Stop::kTooLarge, 0, ""},
  };
  for (const auto& c : cases) {
    const BoundedFileRead r = ReadRegularFileBounded(c.path, c.max, c.flags);
    EXPECT_EQ(r.stop, c.stop) << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
    EXPECT_EQ(r.text, c.text) << c.path;
  }
  // The mode is filled in even though the directory was refused.
  EXPECT_TRUE(S_ISDIR(ReadRegularFileBounded(dir, 4).mode));
  for (const std::string& p : {four, fifo, link}) ::unlink(p.c_str());
  ::rmdir(dir.c_str());
}

TEST(FatalErrorTest, CarriesMessageAndStack) {
  try {
    throw FatalError("boom");
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "boom");
    EXPECT_FALSE(e.StackTrace().empty());
  }
}

TEST(NumericTest, ConversionsSaturateInsteadOfWrapping) {
  // 4294967297 is 2^32 + 1; a plain cast to a 32-bit int would give 1.
  EXPECT_EQ(SaturateCast<int>(int64_t{4294967297}), std::numeric_limits<int>::max());
  EXPECT_EQ(SaturateCast<int>(int64_t{-4294967297}), std::numeric_limits<int>::min());
  EXPECT_EQ(SaturateCast<int>(int64_t{-7}), -7);
  EXPECT_EQ(SaturateCast<unsigned>(int64_t{-1}), 0u);
  EXPECT_EQ(SaturateCast<int64_t>(std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SaturatingMul(50, 1000000), 50000000);
  // 9223372036854775 * 1000000 exceeds the int64_t range and must clamp.
  EXPECT_EQ(SaturatingMul(std::numeric_limits<int64_t>::max() / 1000, 1000000),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SaturatingMul(-9223372036854775, 1000000), std::numeric_limits<int64_t>::min());
}

TEST(TextTest, ControlCharacters) {
  // Bytes from 0x80 up are negative where char is signed, yet must not count as below 0x20.
  EXPECT_FALSE(HasControlCharacters("Bearer tok-\x80\xff ~"));
  for (const std::string& s :
       std::vector<std::string>{"a\rb", "a\n", "\t", "x\x1f", "\x7f", std::string("a\0", 2)}) {
    // Prints the size because the strings themselves are unprintable.
    EXPECT_TRUE(HasControlCharacters(s)) << s.size();
  }
}

}  // namespace
}  // namespace qn
