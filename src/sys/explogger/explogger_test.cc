#include "sys/explogger/explogger.h"

#include <gtest/gtest.h>

#include <vector>

namespace qn::sys::explogger {
namespace {

using std::chrono::seconds;

struct Recorder {
  std::vector<std::string> lines;
  std::unique_ptr<ExpLogger> Make() {
    return NewWithLogger("proc-stat/open:", [this](std::string_view p, const qn::Error& e) {
      lines.push_back(std::string(p) + " " + e.message());
    });
  }
};

const TimePoint kT0 = TimePoint(seconds(1'700'000'000));

// A failure every second for an hour: logged at offsets 0, 2, 6, 14, ... with doubling gaps,
// capped at 1024 s; a success then makes the next failure log at once.
TEST(ExpLoggerTest, BackOffDoublesUpToCapAndSuccessResets) {
  Recorder r;
  auto l = r.Make();
  std::vector<int> logged_at;
  for (int s = 0; s <= 3600; ++s) {
    size_t before = r.lines.size();
    EXPECT_FALSE(l->VerifyNoError(kT0 + seconds(s), qn::Error("open /proc/stat: nope")));
    if (r.lines.size() != before) logged_at.push_back(s);
  }
  // Logged at t and then strictly after t + 2^n.
  std::vector<int> want = {0, 3, 8, 17, 34, 67, 132, 261, 518, 1031, 2056, 3081};
  EXPECT_EQ(logged_at, want);
  EXPECT_EQ(r.lines.front(), "proc-stat/open: open /proc/stat: nope");

  EXPECT_TRUE(l->VerifyNoError(kT0 + seconds(3601), qn::Error()));
  size_t before = r.lines.size();
  EXPECT_FALSE(l->VerifySuccess(kT0 + seconds(3602), false));
  ASSERT_EQ(r.lines.size(), before + 1);
  EXPECT_EQ(r.lines.back(), "proc-stat/open: operation failed.");
  EXPECT_TRUE(l->VerifySuccess(kT0 + seconds(3603), true));
  l->Error(kT0 + seconds(3604), qn::Error("again"));
  EXPECT_EQ(r.lines.size(), before + 2);
}

TEST(ExpLoggerTest, IsFirstErrorOnlyAfterTheVeryFirstLoggedFailure) {
  Recorder r;
  auto l = r.Make();
  EXPECT_FALSE(l->IsFirstError());
  l->Error(kT0, qn::Error("x"));
  EXPECT_TRUE(l->IsFirstError());
  l->Error(kT0 + seconds(1), qn::Error("x"));  // counted, not logged
  EXPECT_FALSE(l->IsFirstError());
  l->Reset();
  l->Error(kT0 + seconds(2), qn::Error("x"));  // a new run: logged, but not the first ever
  EXPECT_EQ(r.lines.size(), 2u);
  EXPECT_FALSE(l->IsFirstError());
}

}  // namespace
}  // namespace qn::sys::explogger
