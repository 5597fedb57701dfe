// The agent under a low descriptor limit on a host with many interfaces: in a network namespace
// of its own with loopback and eight veth pairs, and a limit of 64 descriptors, it keeps within
// the limit, every second of process totals counts the host's processes, and the stream to the
// aggregator listener keeps flowing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "child_process.h"

namespace {

using namespace std::chrono_literals;

std::string BinaryDir() {
  const char* d = std::getenv("QN_BINARY_DIR");
  return d != nullptr ? d : ".";
}

const std::vector<std::string> kLoopbackMetadata = {
    "AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:1", "GCE_METADATA_HOST=127.0.0.1:1"};

class TempDir {
 public:
  TempDir() {
    std::string t = "/tmp/qn-fdlimit-XXXXXX";
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The values each second brought for `name`, from the listener's JSON lines.
std::map<uint32_t, std::vector<double>> ValuesBySecond(const std::string& out,
                                                       const std::string& name) {
  std::map<uint32_t, std::vector<double>> got;
  std::istringstream in(out);
  const std::string key = "\"name\":\"" + name + "\"";
  for (std::string line; std::getline(in, line);) {
    if (line.find(key) == std::string::npos) continue;  // most lines: no parse
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.value("name", "") != name) continue;
    got[j["ts"].get<uint32_t>()].push_back(j["value"].get<double>());
  }
  return got;
}

TEST(DescriptorLimitE2E, ManyInterfacesUnderALowLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and veth links";
  TempDir dir;
  qn::testing::ChildProcess listener(
      {BinaryDir() + "/bin/qn-aggregator-listener", "-json", "-unix", dir / "aggr.sock"});
  ASSERT_TRUE(listener.WaitForErr("listening", 10s)) << listener.Err();

  // Sixteen interfaces besides lo, named so that the link reader reads them (names beginning with
  // "veth" are left out), each with four attribute files: more than the limit on their own. A
  // mount namespace of its own gets a sysfs that shows the namespace's interfaces, as "ip netns
  // exec" makes it.
  const std::string setup =
      "set -e; mount --make-rprivate /; umount -l /sys; mount -t sysfs sysfs /sys; "
      "ip link set lo up; i=0; while [ $i -lt 8 ]; do "
      "ip link add qa$i type veth peer name qb$i; ip link set qa$i up; ip link set qb$i up; "
      "i=$((i+1)); done; exec prlimit --nofile=64:64 \"$@\"";
  qn::testing::ChildProcess agent(
      {"/usr/bin/unshare", "-n", "-m", "/bin/sh", "-c", setup, "sh",
       BinaryDir() + "/bin/qn-os-metrics", "--host-id=6464", "--api-token=fd-limit-token",
       "--api-uri=http://127.0.0.1:1/api", "--dry-run", "--fetch-config=false",
       "--aggr-uri=" + (dir / "aggr.sock"), "--lock-dir=" + (dir / "lock"),
       "--log-dir=" + (dir / "log"), "--log-type=stderr"},
      kLoopbackMetadata);

  // Eight seconds of process totals (the first pass is sent too).
  constexpr size_t kSeconds = 8;
  const bool flowed = listener.WaitFor(
      [&](const std::string& out, const std::string&) {
        return Count(out, "\"name\":\"os.totals.ps.count\"") >= kSeconds;
      },
      30s);
  // The link state of the namespace's interfaces, read all along.
  const std::string out = listener.Out();
  const auto links = ValuesBySecond(out, "os.net.qb7.up");
  const int code = agent.Stop();
  EXPECT_TRUE(flowed) << agent.Err();
  EXPECT_EQ(code, 0) << agent.Err();

  const auto counts = ValuesBySecond(out, "os.totals.ps.count");
  for (const auto& [second, values] : counts) {
    for (double v : values) EXPECT_GT(v, 0) << "second " << second;
  }
  // The other collectors' samples reach the listener too, second after second.
  EXPECT_GE(ValuesBySecond(out, "os.cpu.util_pml").size(), kSeconds - 2);
  EXPECT_GE(links.size(), kSeconds - 3);
  EXPECT_EQ(Count(agent.Err(), "Too many open files"), 0u) << agent.Err();
}

}  // namespace
