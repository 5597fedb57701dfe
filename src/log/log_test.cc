/*
 * Checks the text, gating, headers and failure behaviour of the process-wide logger. Fixture tests
 * swap in a writer that appends to a string, set a level, log, and compare the whole string, so an
 * extra or missing line fails too. Writer, level and clock are shared state that outlives a test,
 * so changes have to be undone before the next one. The fatal calls end the process and therefore
 * run in death-test children.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>

#include "base/fatal_error.h"

namespace qn::log {
namespace {

using ::testing::MatchesRegex;

// The string is borrowed and has to outlive the logger's use of this writer. Lines arrive with
// their line end, so they are appended as they are.
struct Capture : LineWriter {
  std::string* out;
  explicit Capture(std::string* o) : out(o) {}
  void WriteLine(std::string_view line) override { out->append(line); }
};

// Writes to standard error, like the start-up output (for death tests).
struct Stderr : LineWriter {
  void WriteLine(std::string_view line) override {
    ssize_t n = ::write(2, line.data(), line.size());
    (void)n;
  }
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { UseWriter(std::make_unique<Capture>(&got_), false); }
  // The logger still holds a writer that points at got_, so it is replaced here, before the member
  // is destroyed.
  void TearDown() override {
    SetLevel(kInfo);
    UseWriter(std::make_unique<Stderr>(), true);
  }
  std::string Pid() const { return std::to_string(::getpid()); }
  std::string got_;
};

TEST_F(LogTest, BodyFormDependsOnCurrentLevelNotMessageLevel) {
  SetLevel(kWarn);
  Warn("x");
  Print("not written");
  Writef(kError, "e{}", 1);
  EXPECT_EQ(got_, "[WARN] x\n[ERROR] e1\n");

  got_.clear();
  SetLevel(kInfo);
  Warnln("a", 5);  // the "ln" line end is not doubled
  Println("p");
  Writeln(kFatal, "f");
  EXPECT_EQ(got_, "[WARN] pid[" + Pid() + "] a 5\n[INFO] pid[" + Pid() + "] p\n[FATAL] pid[" +
                      Pid() + "] f\n");
}

TEST_F(LogTest, Gates) {
  struct Case {
    LogLevel level;
    std::string want;
  };
  // At each level: Debug, Print, Write(5), Warn, Write(2), Write(0).
  const Case cases[] = {
      {kDisabled, "[DISABLED] w0\n"},
      {kFatal, "[DISABLED] w0\n"},
      {kError, "[ERROR] w2\n[DISABLED] w0\n"},
      {kWarn, "[WARN] w\n[ERROR] w2\n[DISABLED] w0\n"},
      {kVerbose, "[INFO] p\n[VERBOSE] w5\n[WARN] w\n[ERROR] w2\n[DISABLED] w0\n"},
      {kDebug, "[DEBUG] d\n[INFO] p\n[VERBOSE] w5\n[WARN] w\n[ERROR] w2\n[DISABLED] w0\n"},
  };
  for (const Case& c : cases) {
    got_.clear();
    SetLevel(c.level);
    Debug("d");
    Print("p");
    Write(kVerbose, "w5");
    Warn("w");
    Write(kError, "w2");
    Write(kDisabled, "w0");
    // The table holds lines without a pid. The pattern below hits the "] " after the level name,
    // so "[WARN] w" becomes "[WARN] pid[N] w".
    std::string want = c.want;
    if (c.level >= kInfo) {
      // Every line carries the pid at these levels.
      want = std::regex_replace(want, std::regex(R"(\] )"), "] pid[" + Pid() + "] ");
    }
    EXPECT_EQ(got_, want) << "level " << c.level;
  }
}

TEST_F(LogTest, MessageForms) {
  SetLevel(kWarn);
  // A space goes between neighbours only when neither is a string: "n=", 1, 2, "!" gives "n=1 2!".
  // A null const char* still counts as a string, hence "<nil><nil>" at the end of that line. The
  // ln form separates all operands.
  Warn("a", "b");
  Warn(1, 2);
  Warn("n=", 1, 2, "!", true);
  Warn(1e6, 0.5, 1e-5, 100.0);
  Warn(Error(), Error("bad thing"), nullptr, static_cast<const char*>(nullptr));
  Warnln("x", 1.5, false, std::string("s"));
  Warnf("{} {:.2f} {}", Quote("q\"t"), 3.14159, 42);
  Logger{}.Warn("l", 1, 2);
  Logger{}.Writeln(kWarn, "l", 3);
  EXPECT_EQ(got_,
            "[WARN] ab\n"
            "[WARN] 1 2\n"
            "[WARN] n=1 2!true\n"
            "[WARN] 1e+06 0.5 1e-05 100\n"
            "[WARN] <nil> bad thing <nil><nil>\n"
            "[WARN] x 1.5 false s\n"
            "[WARN] \"q\\\"t\" 3.14 42\n"
            "[WARN] l1 2\n"
            "[WARN] l 3\n");
}

TEST_F(LogTest, SetLevelClampsAndSourceLocation) {
  // Out-of-range levels are clamped, but 9 does one thing more: GetLevel reports kDebug while
  // lines also gain a file and line header.
  SetLevel(9);
  EXPECT_EQ(GetLevel(), kDebug);
  // Has to stay directly above the call it describes, since it names the following line.
  int line = __LINE__ + 1;
  Debugf("d{}", 1);
  int line2 = __LINE__ + 1;
  Warn("w");
  Logger{}.Warnf("via logger");
  int line3 = __LINE__ - 1;
  std::string p = Pid();
  EXPECT_EQ(got_, fmt::format("log_test.cc:{}: [DEBUG] pid[{}] d1\n"
                              "log_test.cc:{}: [WARN] pid[{}] w\n"
                              "log_test.cc:{}: [WARN] pid[{}] via logger\n",
                              line, p, line2, p, line3, p));

  got_.clear();
  SetLevel(kDebug);  // any other level turns the source header off again
  Debug("x");
  SetLevel(-1);
  EXPECT_EQ(GetLevel(), kDisabled);
  Writef(kFatal, "not written");
  EXPECT_EQ(got_, "[DEBUG] pid[" + p + "] x\n");
}

TEST_F(LogTest, DateAndTimeHeader) {
  UseWriter(std::make_unique<Capture>(&got_), true);
  Warn("w");
  EXPECT_THAT(
      got_, MatchesRegex(
                R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[WARN\] pid\[[0-9]+\] w)"
                "\n"));
}

TEST_F(LogTest, DateHeaderComesFromTheLoggersClock) {
  // Chosen so that a line dated by the real clock could never match.
  task::FakeClock clock(task::WallTime(std::chrono::seconds(946'684'800)));  // 2000-01-01 UTC
  clock.Advance(std::chrono::hours(13) + std::chrono::seconds(5));
  UseClock(clock);
  UseWriter(std::make_unique<Capture>(&got_), true);
  Warn("w");
  // TearDown does not restore the clock, and the fake one dies with this test, so the real one
  // goes back first.
  UseClock(task::RealClock());
  // Converting the same instant with localtime_r keeps the expectation right in whatever time zone
  // the test runs; in UTC it is 2000/01/01 13:00:05.
  const time_t t = std::chrono::system_clock::to_time_t(clock.Now());
  struct tm tm;
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &tm);
  EXPECT_EQ(got_, std::string(date) + " [WARN] pid[" + Pid() + "] w\n");
}

TEST_F(LogTest, PanicRaisesWithMessageAndGate) {
  SetLevel(kFatal);  // below the Panic gate: nothing written, still raised
  try {
    Panicf("boom {}", 1);
    FAIL() << "no exception";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "boom 1");
  }
  EXPECT_EQ(got_, "");
  SetLevel(kError);
  EXPECT_THROW(Panic("a", 1), FatalError);
  try {
    // The exception text keeps the ln form's line end, while the written line ends in a single
    // one.
    Panicln("x", 2);
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "x 2\n");
  }
  EXPECT_EQ(got_, "[FATAL] a1\n[FATAL] x 2\n");
}

TEST(LogDeathTest, FatalEndsWithCodeOneEvenWhenGated) {
  // The threadsafe style starts the child by running the test binary anew, so it does not inherit
  // a level or writer left by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        UseWriter(std::make_unique<Stderr>(), false);
        Fatalf("bad {}", 7);
      },
      ::testing::ExitedWithCode(1), R"(^\[FATAL\] pid\[[0-9]+\] bad 7)");
  EXPECT_EXIT(
      {
        UseWriter(std::make_unique<Stderr>(), false);
        SetLevel(-1);
        Fatal("hidden");
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(Logger{}.Fatalln("via", "logger"), ::testing::ExitedWithCode(1), "via logger");
}

TEST_F(LogTest, LevelStringRejectsOutOfRange) {
  EXPECT_EQ(LevelString(kSource), "SOURCE");
  // Unlike SetLevel, this raises instead of clamping.
  EXPECT_THROW(LevelString(8), FatalError);
  EXPECT_THROW(LevelString(-1), FatalError);
}

}  // namespace
}  // namespace qn::log
