#include <gtest/gtest.h>
#include <unistd.h>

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

Result<int> Quarter(int v) {
  ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

TEST(ErrorTest, ResultPropagatesFirstFailure) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().message(), "odd");
  EXPECT_EQ(Quarter(5).error().message(), "odd");
  EXPECT_TRUE(Quarter(4).error().ok());
  EXPECT_EQ(Error("x").Wrap("ctx").message(), "ctx: x");
  EXPECT_TRUE(Error().Wrap("ctx").ok());
}

TEST(FileTest, ReadsKernelFileWhoseReportedSizeIsZero) {
  auto r = ReadFile("/proc/self/status");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(r->find("Pid:"), std::string::npos);
}

TEST(FileTest, ReadsFilesLargerThanFirstBuffer) {
  std::string path = ::testing::TempDir() + "/big.txt";
  std::string content(100000, 'x');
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

TEST(FatalErrorTest, CarriesMessageAndStack) {
  try {
    throw FatalError("boom");
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "boom");
    EXPECT_FALSE(e.StackTrace().empty());
  }
}

TEST(NumericTest, ConversionsSaturateInsteadOfWrapping) {
  EXPECT_EQ(SaturateCast<int>(int64_t{4294967297}), std::numeric_limits<int>::max());
  EXPECT_EQ(SaturateCast<int>(int64_t{-4294967297}), std::numeric_limits<int>::min());
  EXPECT_EQ(SaturateCast<int>(int64_t{-7}), -7);
  EXPECT_EQ(SaturateCast<unsigned>(int64_t{-1}), 0u);
  EXPECT_EQ(SaturateCast<int64_t>(std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SaturatingMul(50, 1000000), 50000000);
  EXPECT_EQ(SaturatingMul(std::numeric_limits<int64_t>::max() / 1000, 1000000),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SaturatingMul(-9223372036854775, 1000000), std::numeric_limits<int64_t>::min());
}

TEST(TextTest, ControlCharacters) {
  EXPECT_FALSE(HasControlCharacters("Bearer tok-\x80\xff ~"));
  for (const std::string& s :
       std::vector<std::string>{"a\rb", "a\n", "\t", "x\x1f", "\x7f", std::string("a\0", 2)}) {
    EXPECT_TRUE(HasControlCharacters(s)) << s.size();
  }
}

}  // namespace
}  // namespace qn
