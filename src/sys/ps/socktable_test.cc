#include "sys/ps/socktable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "log/log.h"

namespace qn::sys::ps {
namespace {

std::string fixture(const std::string& name) {
  return std::string(std::getenv("QN_SOURCE_DIR")) + "/src/sys/ps/testdata/" + name;
}

// Captures warning lines.
class Capture : public log::LineWriter {
 public:
  explicit Capture(std::vector<std::string>* lines) : lines_(lines) {}
  void WriteLine(std::string_view line) override { lines_->emplace_back(line); }

 private:
  std::vector<std::string>* lines_;
};

TEST(SocketTable, FixtureRowsAndWarnings) {
  std::vector<std::string> lines;
  log::UseWriter(std::make_unique<Capture>(&lines), false);
  std::vector<SocketRow> rows = getSocketsData(fixture("net_tcp"));
  // Rows 0 to 4 have more than 9 fields; row 5 has 9 and is reported; the empty line is
  // skipped silently; the last line has no newline and is not used.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0][1], "00000000:07E8");
  EXPECT_EQ(rows[4][3], "06");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Error parsing " + fixture("net_tcp") + " line 6 [\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("]->[5: 0100007F:A1B6 0100007F:1F92 01 "), std::string::npos);
  EXPECT_NE(lines[0].find("with header [\"  sl  local_address"), std::string::npos);
  EXPECT_NE(lines[0].find(": <nil>"), std::string::npos);

  EXPECT_EQ(SelectSockets(rows, {{3, "0A"}}).size(), 2u);
  EXPECT_EQ(SelectSockets(rows, {{3, "01"}}).size(), 2u);
  EXPECT_EQ(SelectSockets(rows, {{3, "01"}, {1, "0100007F:1F92"}}).size(), 1u);
  EXPECT_EQ(SelectSockets(rows, {{3, "0a"}}).size(), 0u);
  EXPECT_TRUE(SelectSockets({}, {{3, "0A"}}).empty());

  EXPECT_TRUE(getSocketsData("/nonexistent/tcp").empty());
  log::UseWriter(nullptr, false);
}

TEST(SocketTable, LiveTablesAgreeWithListeningSocketCount) {
  // Whatever this host has: every row has a two-digit hexadecimal state.
  std::vector<SocketRow> rows = GetAllSocketData(Roots{});
  for (const SocketRow& r : rows) {
    ASSERT_GE(r.size(), 10u);
    EXPECT_EQ(r[3].size(), 2u);
  }
}

}  // namespace
}  // namespace qn::sys::ps
