#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace qn::log {
namespace {

// Many threads log lines of different lengths into the rotating file while the level changes;
// every line must arrive whole and exactly once.
TEST(LogConcurrencyTest, ThreadsWriteWholeLines) {
  char tmpl[] = "/tmp/qn-logconc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  std::string path = (dir / "agent.log").string();
  ASSERT_TRUE(UseLogfile(path, 0, 0, false, false).ok());

  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Lengths up to ~5 KB so that lines exceed a pipe's atomic write size.
        Warnf("t{} i{} {}", t, i, std::string(static_cast<size_t>((i * 37) % 5000), 'a' + t));
      }
    });
  }
  std::thread leveler([] {
    for (int i = 0; i < 200; ++i) SetLevel(i % 2 == 0 ? kWarn : kDebug);
  });
  for (auto& th : threads) th.join();
  leveler.join();
  UseWriter(nullptr, true);
  SetLevel(kInfo);

  std::ifstream in(path);
  // The payload is split off first: std::regex is slow on the long runs of letters.
  std::regex re(R"(^\S+ \S+ \[WARN\] (pid\[\d+\] )?t(\d) i(\d+)$)");
  std::map<std::pair<int, int>, int> seen;
  std::string line;
  while (std::getline(in, line)) {
    size_t cut = line.rfind(' ');
    ASSERT_NE(cut, std::string::npos) << line.substr(0, 80);
    std::string head = line.substr(0, cut), payload = line.substr(cut + 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(head, m, re)) << line.substr(0, 80);
    int t = std::stoi(m[2]), i = std::stoi(m[3]);
    EXPECT_EQ(payload, std::string(static_cast<size_t>((i * 37) % 5000), 'a' + t));
    ++seen[{t, i}];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [k, n] : seen) EXPECT_EQ(n, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qn::log
