/*
 * Sends the plain, ln and format forms through a string-collecting writer at level 3, expects the
 * two prints gated out, then expects a throwing panic and sets level 4.
 */
#include <gtest/gtest.h>

#include "base/fatal_error.h"
#include "log/log.h"

namespace qn::log {
namespace {

struct Capture : LineWriter {
  std::string* out;
  explicit Capture(std::string* o) : out(o) {}
  void WriteLine(std::string_view line) override { out->append(line); }
};

TEST(LogSmokeTest, FormsAndGates) {
  std::string got;
  UseWriter(std::make_unique<Capture>(&got), false);
  SetLevel(3);
  Warnln("a", 5);
  Print("hidden");
  Printf("{} {}", 1, 2);
  Warn("a", "b", 1, 2);
  Warnf("x={}", 3);
  EXPECT_EQ(got, "[WARN] a 5\n[WARN] ab1 2\n[WARN] x=3\n");
  EXPECT_THROW(Panicf("boom {}", 1), qn::FatalError);
  SetLevel(4);
}

}  // namespace
}  // namespace qn::log
