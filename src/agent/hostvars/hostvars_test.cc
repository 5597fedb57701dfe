/*
 * Checks the host-variable collectors in two ways: against temporary trees, where the expected map
 * is known in full, and against the running machine, where values are compared with a second
 * reading of /proc, /sys and the mount table. TempTree gives each tree a directory of its own and
 * removes it at the end. The live test needs a Linux host with its loopback interface up.
 */
#include "agent/hostvars/hostvars.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/file.h"
#include "core/telemetry/telemetry.h"

namespace qn::agent::hostvars {
namespace {

namespace fs = std::filesystem;

// Owns one directory under /tmp. The process id separates concurrent runs and the counter
// separates trees within a run; leftovers under the same name are deleted first, since a stray
// file would show up in the walks.
class TempTree {
 public:
  TempTree() : root_(fmt::format("/tmp/qn-hostvars-test-{}-{}", ::getpid(), counter_++)) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~TempTree() { fs::remove_all(root_); }
  const std::string& root() const { return root_; }
  void Write(const std::string& rel, const std::string& text, fs::perms mode = fs::perms(0644)) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written before the
    // mode changes. Setting the mode explicitly also keeps the umask out of the result.
    std::ofstream(p) << text;
    fs::permissions(p, mode);
  }

 private:
  static inline int counter_ = 0;
  std::string root_;
};

// The walk keeps one-line files readable by everyone and skips everything else the rules name.
TEST(WalkTest, KeepsOneLineFilesAndSkipsByTheRules) {
  TempTree t;
  t.Write("kernel/hostname", "myhost\n");
  t.Write("vm/swappiness", "60\n");
  t.Write("Net/IPv4/Tcp Mem", "1 2 3\n");                    // scrubbed name
  t.Write("kernel/two_lines", "a\nb\n");                     // two lines
  t.Write("kernel/no_newline", "abc");                       // not a line
  t.Write("kernel/empty", "");                               // empty
  t.Write("kernel/max", std::string(200, 'x') + "\n");       // 201 bytes: kept
  t.Write("kernel/too_long", std::string(201, 'x') + "\n");  // 202 bytes: skipped
  t.Write("net/ipv4/tcp_fastopen_secret", "key\n");          // "secret": never read
  t.Write("net/secret_dir/value", "1\n");                    // below a "secret" directory
  t.Write("net/ipv4/tcp_fastopen_key", "live-key\n", fs::perms(0600));  // not for everyone
  t.Write("fs/binfmt_misc/status", "enabled\n");                        // directory skipped
  t.Write("a/b/retrans_time", "100\n");                                 // skipped at any depth
  t.Write("neigh/base_reachable_time", "30\n");
  t.Write("x/" + std::string(70, 'n'), "1\n");  // name longer than 64 bytes
  // The target is a file the walk keeps, so following the link would add a "kernel.link" entry.
  fs::create_symlink(t.root() + "/kernel/hostname", t.root() + "/kernel/link");
  ASSERT_EQ(::mkfifo((t.root() + "/kernel/fifo").c_str(), 0644), 0);

  Result<Variables> r = walkVariables(t.root(), false, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Variables want = {{"kernel.hostname", "myhost"},
                          {"vm.swappiness", "60"},
                          {"net.ipv4.tcp_mem", "1 2 3"},
                          {"kernel.max", std::string(200, 'x')}};
  // Comparing whole maps catches a file that slips past a rule as well as one that is wrongly
  // dropped.
  EXPECT_EQ(*r, want);

  // Untrimmed names keep the base path without its leading "/".
  Result<Variables> untrimmed = getVariablesFromPath(t.root() + "/vm/", false, false);
  ASSERT_TRUE(untrimmed.ok());
  // Rebuilds the name by hand: leading slash dropped, slashes turned into dots, then scrubbed. The
  // trailing slash of the base passed above must not produce a double dot.
  std::string name = t.root().substr(1) + "/vm/swappiness";
  std::replace(name.begin(), name.end(), '/', '.');
  EXPECT_EQ(*untrimmed, (Variables{{telemetry::ScrubMetricName(name), "60"}}));

  // Files that report a size are skipped when asked (kernel tunables report zero).
  Result<Variables> sized = walkVariables(t.root(), true, "");
  ASSERT_TRUE(sized.ok());
  // The files with text are skipped for their size; kernel/empty reports zero and gets past that
  // check, but readOneLine rejects it, so nothing remains.
  EXPECT_TRUE(sized->empty());
}

TEST(WalkTest, TenThousandEntriesGiveNoVariables) {
  TempTree t;
  // The walked directory itself is the first entry.
  for (int i = 0; i < 9998; ++i) {
    // With the root, 9998 files make 9999 entries, one short of the limit.
    std::ofstream(fmt::format("{}/f{:05}", t.root(), i)) << "1\n";
  }
  Result<Variables> r = walkVariables(t.root(), false, "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 9998u);
  // This entry is the 10,000th and sorts last, after 9998 values have been read, yet the result is
  // an error and not a partial set.
  std::ofstream(t.root() + "/g") << "1\n";
  r = walkVariables(t.root(), false, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "too many files");
}

TEST(SwapTest, HeaderAloneMeansOff) {
  struct Case {
    std::string text, want;
  };
  for (const Case& c : {
           Case{"Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n", "false"},
           Case{"Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                "/swap.img                               file\t\t2097148\t\t0\t\t-2\n",
                "true"},
           Case{"", "false"},
       }) {
    EXPECT_EQ(swapEnabled(c.text), c.want) << c.text;
  }
  // An unreadable swaps file must give no variable at all, which differs from swap being off.
  sys::Roots missing = sys::Roots::From("/nonexistent-proc", "/nonexistent-sys");
  EXPECT_TRUE(getSwapVariables(missing).empty());
}

// Drops the newline as readOneLine does, so the two can be compared; a file that cannot be opened
// gives an empty string.
std::string firstLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// Against this machine: tunables as the kernel shows them, nothing secret or private, the
// addresses of the interfaces that are up only, and the mounts' settings.
TEST(LiveHostTest, VariablesMatchThisMachine) {
  const sys::Roots roots;
  const Variables vars = getVariables(roots);
  // at throws on a missing name, so an absent variable fails the test as a wrong value does.
  EXPECT_EQ(vars.at("kernel.hostname"), firstLine("/proc/sys/kernel/hostname"));
  EXPECT_EQ(vars.at("kernel.osrelease"), firstLine("/proc/sys/kernel/osrelease"));
  EXPECT_EQ(vars.at("vm.swappiness"), firstLine("/proc/sys/vm/swappiness"));
  for (const auto& [name, value] : vars) {
    EXPECT_EQ(name.find("secret"), std::string::npos) << name;
    EXPECT_EQ(name.find("binfmt_misc"), std::string::npos) << name;
    EXPECT_LE(name.size(), kMaxNameBytes) << name;
    EXPECT_EQ(value.find('\n'), std::string::npos) << name;
  }
  EXPECT_FALSE(vars.contains("net.ipv4.tcp_fastopen_key")) << "readable by root alone";
  EXPECT_FALSE(vars.contains("vm.stat_refresh"));

  Result<std::string> swaps = ReadFile("/proc/swaps");
  ASSERT_TRUE(swaps.ok());
  EXPECT_EQ(vars.at("swap.enabled"), swapEnabled(*swaps));

  // Kernels built without transparent huge pages lack this file, so the value is compared only
  // where it exists.
  if (fs::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    EXPECT_EQ(vars.at("sys.kernel.mm.transparent_hugepage.enabled"),
              firstLine("/sys/kernel/mm/transparent_hugepage/enabled"));
  }

  // Loopback is up and holds 127.0.0.1 first.
  EXPECT_EQ(vars.at("net.dev.lo.addr_0.address"), "127.0.0.1");
  for (const fs::directory_entry& e : fs::directory_iterator("/sys/class/net")) {
    const std::string iface = e.path().filename();
    // The file holds hexadecimal text such as "0x1003"; stoul with base 16 accepts the 0x prefix,
    // and bit 0, set in this example, marks the interface as up.
    const unsigned long flags = std::stoul(firstLine(e.path().string() + "/flags"), nullptr, 16);
    if ((flags & 1) != 0) continue;  // IFF_UP
    for (const auto& [name, value] : vars) {
      // The closing dot keeps a down "eth1" from matching the variables of "eth10".
      EXPECT_FALSE(name.starts_with("net.dev." + iface + ".")) << "down interface " << name;
    }
  }

  std::ifstream mounts("/proc/self/mounts");
  std::string dev, dir, type, rest, rootType;
  // getline consumes the options and trailing numbers, so the next round starts on a new line. If
  // several mounts cover "/", the last one listed is kept.
  while (mounts >> dev >> dir >> type && std::getline(mounts, rest)) {
    if (dir == "/") rootType = type;
  }
  EXPECT_EQ(vars.at("mount|/|fs_type"), rootType);
}

}  // namespace
}  // namespace qn::agent::hostvars
