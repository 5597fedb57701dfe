// The metric catalogue against what the agent really sends: the agent runs for about 15 s on
// this machine, shipping to the aggregator listener, with a loop-mounted file system (when the
// test may attach one), loopback TCP connections that make a busy port, and processes named like
// agents of the family. Every name it sends must belong to exactly one family of the catalogue,
// with the type letter of that family; any other name fails the test and is printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api-sink/sink.h"
#include "base/unique_fd.h"
#include "child_process.h"
#include "core/telemetry/catalog/catalog.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace catalog = qn::telemetry::catalog;
using Proc = qn::testing::ChildProcess;

const std::vector<std::string> kLoopbackMetadata = {
    "AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:1", "GCE_METADATA_HOST=127.0.0.1:1"};

std::string BinaryDir() {
  const char* d = std::getenv("QN_BINARY_DIR");
  return d != nullptr ? d : ".";
}

// Runs a command to its end; its exit code and standard output.
std::pair<int, std::string> Run(std::vector<std::string> args) {
  Proc p(std::move(args));
  std::optional<int> code = p.Wait(60s);
  return {code.value_or(-1), p.Out()};
}

// A small ext4 file system in an image file, attached to a free loop device and mounted: a disk
// and a file system more for the disk collectors.
class LoopFileSystem {
 public:
  explicit LoopFileSystem(const std::string& dir) : image_(dir + "/fs.img"), mnt_(dir + "/mnt") {
    if (::geteuid() != 0 || ::access("/dev/loop-control", W_OK) != 0) {
      why_ = "needs root and loop devices";
      return;
    }
    fs::create_directories(mnt_);
    std::ofstream(image_).close();
    fs::resize_file(image_, 16 << 20);
    if (Run({"/usr/sbin/mkfs.ext4", "-q", "-F", image_}).first != 0) {
      why_ = "mkfs.ext4 failed";
      return;
    }
    auto [code, out] = Run({"/usr/sbin/losetup", "--find", "--show", image_});
    if (code != 0 || out.empty()) {
      why_ = "losetup found no free loop device";
      return;
    }
    device_ = out.substr(0, out.find('\n'));
    if (::mount(device_.c_str(), mnt_.c_str(), "ext4", 0, nullptr) != 0) {
      why_ = "mounting the loop device failed";
      return;
    }
    mounted_ = true;
  }
  ~LoopFileSystem() {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    if (!device_.empty()) (void)Run({"/usr/sbin/losetup", "-d", device_});
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  // "loop3" of "/dev/loop3".
  std::string name() const { return device_.substr(device_.rfind('/') + 1); }

 private:
  std::string image_, mnt_, device_, why_;
  bool mounted_ = false;
};

// A loopback TCP listener with `n` connections to it: its port has 2n + 1 sockets (the listener,
// and each connection at both ends), enough to rank among the busy ports.
class BusyPort {
 public:
  explicit BusyPort(int n) {
    listener_ = qn::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), n) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < n; ++i) {
      qn::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      clients_.push_back(std::move(c));
      accepted_.emplace_back(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
  }
  int port() const { return port_; }

 private:
  qn::UniqueFd listener_;
  std::vector<qn::UniqueFd> clients_, accepted_;
  int port_ = 0;
};

struct Sent {
  std::string type;
  size_t times = 0;
};

// Every distinct name in the listener's JSON lines, with its type letter.
std::map<std::string, Sent> SentNames(const std::string& out) {
  std::map<std::string, Sent> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("name")) continue;
    Sent& s = names[j["name"].get<std::string>()];
    s.type = j.value("type", "");
    ++s.times;
  }
  return names;
}

TEST(MetricDriftE2E, EveryNameTheAgentSendsBelongsToOneFamily) {
  const std::string dir = fmt::format("/tmp/qn-drift-e2e-{}", ::getpid());
  fs::create_directories(dir + "/log");
  {
    LoopFileSystem lfs(dir);
    if (!lfs.ok()) std::printf("no loop-mounted file system: %s\n", lfs.why().c_str());
    BusyPort busy(4);
    ASSERT_NE(busy.port(), 0);

    // Processes named like agents of the family: the process collector always tracks them and
    // reports each instance by the host id on its command line (or the agent's own).
    const std::string shell = dir + "/qn-pgsql-metrics";
    fs::copy_file("/bin/sh", shell);
    fs::copy_file("/bin/sh", dir + "/qn-redis-metrics");
    // The shell waits for a sleep that holds none of its pipes, and ends it on SIGTERM.
    const std::string wait =
        "sleep 40 </dev/null >/dev/null 2>&1 & trap 'kill $! 2>/dev/null; exit 0' TERM; wait; :";
    Proc pgsql({shell, "-c", wait, "x", "--host-id=7731"});
    Proc redis({dir + "/qn-redis-metrics", "-c", wait});

    const std::string token = "drift-token-5519";
    auto sink = qn::apisink::Server::Start({.token = token});
    ASSERT_TRUE(sink.ok()) << sink.error().message();
    Proc listener(
        {BinaryDir() + "/bin/qn-aggregator-listener", "-json", "-unix", dir + "/aggr.sock"});
    ASSERT_TRUE(listener.WaitForErr("listening", 10s)) << listener.Err();
    Proc agent({BinaryDir() + "/bin/qn-os-metrics", "--host-id=9517", "--api-token=" + token,
                "--api-uri=" + (*sink)->BaseURL(), "--lock-dir=" + dir + "/lock",
                "--log-dir=" + dir + "/log", "--log-type=stderr", "--fetch-config=false",
                "--aggr-uri=" + dir + "/aggr.sock", "--enable-oom-events=false"},
               kLoopbackMetadata);
    ASSERT_TRUE(agent.WaitForErr("starting", 10s)) << agent.Err();
    std::this_thread::sleep_for(15s);
    EXPECT_EQ(agent.Stop(), 0) << agent.Err();
    (void)pgsql.Stop();
    (void)redis.Stop();
    std::this_thread::sleep_for(200ms);  // the last frames reach the listener

    const std::map<std::string, Sent> sent = SentNames(listener.Out());
    ASSERT_GT(sent.size(), 100u) << listener.Err() << agent.Err();
    std::set<const catalog::Family*> families;
    std::string unmatched, doubled, mistyped;
    for (const auto& [name, s] : sent) {
      const size_t n = catalog::CountMatches(name);
      catalog::Match m;
      if (n == 0 || !catalog::Lookup(name, m)) {
        unmatched += fmt::format("  {} ({})\n", name, s.type);
        continue;
      }
      if (n > 1) doubled += fmt::format("  {} ({} families)\n", name, n);
      families.insert(m.family);
      if (s.type != std::string(1, static_cast<char>(m.family->type))) {
        mistyped += fmt::format("  {} sent as '{}', listed as '{}' by {}\n", name, s.type,
                                static_cast<char>(m.family->type), m.family->pattern);
      }
    }
    EXPECT_EQ(unmatched, "") << "names sent that no family of the catalogue matches";
    EXPECT_EQ(doubled, "") << "names sent that several families match";
    EXPECT_EQ(mistyped, "") << "names sent with another type than their family's";
    std::printf("%zu names sent, of %zu families of the %zu in the catalogue\n", sent.size(),
                families.size(), catalog::Families().size());

    // What this test set up reached the catalogue as the families it expects.
    auto familyOf = [&](const std::string& name) -> std::string {
      catalog::Match m;
      if (!sent.contains(name) || !catalog::Lookup(name, m)) return "(not sent)";
      return std::string(m.family->pattern);
    };
    EXPECT_EQ(familyOf(fmt::format("os.net.socket.port.p{}", busy.port())),
              "os.net.socket.port.p{port}");
    EXPECT_EQ(familyOf("os.ps.qn_pgsql_metric.bytes_resident_mem"),
              "os.ps.{program}.bytes_resident_mem");
    EXPECT_EQ(familyOf("agents.qn_pgsql_metrics.host_ids.7731.bytes_resident_mem"),
              "agents.{agent}.host_ids.{agent_host_id}.bytes_resident_mem");
    EXPECT_EQ(familyOf("agents.qn_redis_metrics.host_ids.9517.user_us"),
              "agents.{agent}.host_ids.{agent_host_id}.user_us");
    if (lfs.ok()) {
      EXPECT_EQ(familyOf("os.disk." + lfs.name() + ".write_sectors"),
                "os.disk.{device}.write_sectors");
      EXPECT_EQ(familyOf("os.disk.dev_" + lfs.name() + ".percent_free"),
                "os.disk.{device}.percent_free");
    }
  }
  fs::remove_all(dir);
}

}  // namespace
