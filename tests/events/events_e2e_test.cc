// Events of the running agent: a real out-of-memory kill (qn-oom-hog joins a fresh memory cgroup
// with a 32 MiB limit and allocates until the kernel kills it; the agent's "Out of Memory Killer"
// event must reach the API sink naming the program; needs root and a memory cgroup), and another
// agent's fault file in the shared directory, acknowledged and removed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent_run.h"
#include "api-sink/sink.h"
#include "child_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Proc = qn::testing::ChildProcess;
using qn::events_test::AgentArgs;
using qn::events_test::BinaryDir;
using qn::events_test::EventsOfType;
using qn::events_test::kLoopbackMetadata;
using qn::events_test::ListenerArgs;

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

// A new memory cgroup with a low limit: cgroup v1's memory hierarchy or a cgroup v2 tree with
// the memory controller. Removed again by the destructor.
class MemoryCgroup {
 public:
  MemoryCgroup() {
    const std::string name = fmt::format("qn-oom-test-{}", ::getpid());
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream f(line);
      std::string dev, dir, type, opts;
      f >> dev >> dir >> type >> opts;
      if (type == "cgroup" && ("," + opts + ",").find(",memory,") != std::string::npos) {
        if (Make(dir + "/" + name, "memory.limit_in_bytes")) return;
      } else if (type == "cgroup2") {
        std::ifstream controllers(dir + "/cgroup.controllers");
        std::string words;
        std::getline(controllers, words);
        if (words.find("memory") == std::string::npos) continue;
        (void)WriteText(dir + "/cgroup.subtree_control", "+memory");
        if (Make(dir + "/" + name, "memory.max")) return;
      }
    }
  }
  ~MemoryCgroup() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  bool ok() const { return !dir_.empty(); }
  std::string procs() const { return dir_ + "/cgroup.procs"; }

 private:
  bool Make(const std::string& dir, const std::string& limit_file) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (!WriteText(dir + "/" + limit_file, std::to_string(32 << 20))) {
      ::rmdir(dir.c_str());
      return false;
    }
    // Without swap limits the hog could swap instead of being killed.
    (void)WriteText(dir + "/memory.swappiness", "0");
    (void)WriteText(dir + "/memory.swap.max", "0");
    dir_ = dir;
    return true;
  }
  std::string dir_;
};

bool HasStartupEvent(const qn::apisink::Server& sink) {
  for (const auto& r : sink.Records()) {
    if (r.contains("body") && r["body"].is_object() &&
        r["body"].value("message", "").find("starting version") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(EventsE2E, OtherAgentsFaultFileIsAcknowledgedAndRemoved) {
  const std::string token = "tracker-token-1618";
  auto sink = qn::apisink::Server::Start({.token = token});
  ASSERT_TRUE(sink.ok()) << sink.error().message();
  const std::string dir = fmt::format("/tmp/qn-tracker-e2e-{}", ::getpid());
  fs::create_directories(dir + "/log");
  const std::string foreign = dir + "/log/qn-mysql-0123abcd.fault";
  ASSERT_TRUE(WriteText(foreign,
                        R"({"start":1,"uuid":"0123abcd","host":7,"type":"Disk Device Stall"})"
                        "\n"));
  ASSERT_TRUE(WriteText(dir + "/log/qn-os-metrics-own.fault", "{}\n"));
  Proc listener(ListenerArgs(dir));
  ASSERT_TRUE(listener.WaitForErr("listening", 10s)) << listener.Err();
  Proc agent(AgentArgs(dir, **sink, token, 9402, {}), kLoopbackMetadata);
  EXPECT_TRUE(agent.WaitForErr("acknowledged fault qn-mysql-0123abcd.fault", 15s)) << agent.Err();
  for (int i = 0; i < 200 && fs::exists(foreign); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(foreign)) << agent.Err();
  EXPECT_TRUE(fs::exists(dir + "/log/qn-os-metrics-own.fault")) << "its own files stay";
  (void)agent.Stop();
  fs::remove_all(dir);
}

TEST(EventsE2E, KilledProgramIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a memory cgroup";
  if (::access("/dev/kmsg", R_OK) != 0) GTEST_SKIP() << "no readable /dev/kmsg";
  MemoryCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << "no memory cgroup (v1 memory hierarchy or v2 memory controller)";

  const std::string token = "oom-token-2718";
  auto sink = qn::apisink::Server::Start({.token = token});
  ASSERT_TRUE(sink.ok()) << sink.error().message();
  const std::string dir = fmt::format("/tmp/qn-oom-e2e-{}", ::getpid());
  fs::create_directories(dir);
  Proc agent(
      {BinaryDir() + "/bin/qn-os-metrics", "--host-id=9401", "--api-token=" + token,
       "--api-uri=" + (*sink)->BaseURL(), "--lock-dir=" + dir + "/lock",
       "--log-dir=" + dir + "/log", "--log-type=stderr", "--fetch-config=false",
       "--disable-system-metrics=true", "--aggr-uri=" + dir + "/no-aggregator.sock"},
      {"AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:1", "GCE_METADATA_HOST=127.0.0.1:1"});
  for (int i = 0; i < 200 && !HasStartupEvent(**sink); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(HasStartupEvent(**sink)) << agent.Err();
  // The detector starts right after the start-up event; records before it are never examined.
  std::this_thread::sleep_for(1500ms);

  Proc hog({BinaryDir() + "/bin/qn-oom-hog", cg.procs()});
  std::optional<int> code = hog.Wait(30s);
  ASSERT_EQ(code, 128 + SIGKILL) << hog.Err();

  std::vector<nlohmann::json> events;
  for (int i = 0; i < 100 && events.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    events = EventsOfType(**sink, "Out of Memory Killer");
  }
  // A second event would come within the burst's one-second wait.
  std::this_thread::sleep_for(1500ms);
  events = EventsOfType(**sink, "Out of Memory Killer");
  ASSERT_EQ(events.size(), 1u) << agent.Err();
  EXPECT_EQ(events[0]["metric"], "os.ps.qn_oom_hog.bytes_resident_mem");
  EXPECT_EQ(events[0]["message"], "OOM killed process qn-oom-hog");
  EXPECT_EQ(events[0]["level"], "crit");
  EXPECT_EQ(events[0]["host"], 9401);
  EXPECT_TRUE(Proc::Has(agent.Err(), "OOM Killer event sent for process qn-oom-hog PID "))
      << agent.Err();
  // No aggregator listens here: the agent's exit code is not this test's concern.
  (void)agent.Stop();
  fs::remove_all(dir);
}

}  // namespace
