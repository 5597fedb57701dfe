// Agents against a real Prometheus on loopback. Prometheus scrapes an agent's /metrics and takes
// its remote-write pushes at /api/v1/write: the series that arrive by push carry exactly the
// labels of the scraped ones (each way with its own job and instance labels), and their values
// agree. Two agents on hosts of different names push to one Prometheus without colliding, and
// series that end are marked stale.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "child_process.h"
#include "eventually.h"
#include "prometheus_peer.h"
#include "xnet/http.h"

namespace {

using namespace std::chrono_literals;
using LabelSet = std::map<std::string, std::string>;

std::string BinaryDir() {
  const char* d = std::getenv("QN_BINARY_DIR");
  return d != nullptr ? d : ".";
}

// A loopback socket bound to a port the kernel chose; `type` SOCK_STREAM or SOCK_DGRAM.
qn::UniqueFd BoundSocket(int type, int& port) {
  qn::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// A TCP port free right now (the programs started here bind it themselves).
int FreePort() {
  int port = 0;
  (void)BoundSocket(SOCK_STREAM, port);
  return port;
}

class TempDir {
 public:
  TempDir() {
    std::string t = "/tmp/qn-rw-e2e-XXXXXX";
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Prometheus's HTTP API: the JSON "data" of a GET, or null.
nlohmann::json Api(int port, const std::string& path_and_query) {
  auto r = qn::xnet::Do({"GET", fmt::format("http://127.0.0.1:{}{}", port, path_and_query)});
  if (!r.ok() || r->status != 200) return nullptr;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return nullptr;
  return j["data"];
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

TEST(RemoteWriteE2E, PushedSeriesCarryTheLabelsOfTheScrapedOnes) {
  if (std::system("command -v prometheus >/dev/null 2>&1") != 0) {
    GTEST_FAIL() << "Debian's prometheus is not installed (scripts/install-deps.sh installs it)";
  }
  TempDir dir;
  const int prom_port = FreePort();
  const int metrics_port = FreePort();
  int aggr_port = 0;
  qn::UniqueFd aggr = BoundSocket(SOCK_DGRAM, aggr_port);  // takes the agent's datagrams
  ASSERT_TRUE(aggr.get() >= 0 && aggr_port != 0);
  {
    std::ofstream conf(dir / "prometheus.yml");
    conf << fmt::format(
        "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: qn\n"
        "    static_configs:\n      - targets: ['127.0.0.1:{}']\n",
        metrics_port);
  }
  qn::testing::ChildProcess prom({"/usr/bin/prometheus",
                                  "--config.file=" + (dir / "prometheus.yml"),
                                  "--storage.tsdb.path=" + (dir / "data"),
                                  fmt::format("--web.listen-address=127.0.0.1:{}", prom_port),
                                  "--web.enable-remote-write-receiver"});
  ASSERT_TRUE(prom.WaitForErr("Server is ready to receive web requests", 30s)) << prom.Err();

  qn::testing::ChildProcess agent(
      {BinaryDir() + "/bin/qn-os-metrics", "--host-id=7070", "--log-type=stderr",
       "--lock-dir=" + dir.path(), "--log-dir=" + dir.path(),
       fmt::format("--aggr-uri=127.0.0.1:{}", aggr_port),
       fmt::format("--prometheus-listen=127.0.0.1:{}", metrics_port),
       fmt::format("--remote-write-url=http://127.0.0.1:{}/api/v1/write", prom_port),
       "--remote-write-bearer-token=e2e-secret-token"});
  ASSERT_TRUE(agent.WaitForErr("remote write: pushing to", 30s)) << agent.Err();

  // Both ways hold the same label sets. A series sent now and then (a process in and out of the
  // top-N) stays on /metrics for 10 s after its last send, while a push carries only what was
  // sent: so every series pushed in the last few seconds was scraped within the last half
  // minute, and every series scraped in the last few seconds was pushed within it.
  auto sets = [&](long from, long to, std::set<LabelSet>& pushed, std::set<LabelSet>& scraped) {
    nlohmann::json data =
        Api(prom_port, fmt::format("/api/v1/series?match[]={}&start={}&end={}",
                                   Escape("{__name__=~\"qn_.+\",host_id=\"7070\"}"), from, to));
    if (!data.is_array()) return false;
    for (const auto& s : data) {
      LabelSet l = s.get<LabelSet>();
      const bool was_scraped = l["job"] == "qn";
      l.erase("job");
      l.erase("instance");
      (was_scraped ? scraped : pushed).insert(std::move(l));
    }
    return true;
  };
  auto contains = [](const std::set<LabelSet>& all, const std::set<LabelSet>& some) {
    return std::includes(all.begin(), all.end(), some.begin(), some.end());
  };
  std::set<LabelSet> pushed_now, scraped_now, pushed_wide, scraped_wide;
  auto same = [&] {
    const long now = static_cast<long>(std::time(nullptr));
    pushed_now.clear(), scraped_now.clear(), pushed_wide.clear(), scraped_wide.clear();
    return sets(now - 3, now, pushed_now, scraped_now) &&
           sets(now - 30, now, pushed_wide, scraped_wide) && pushed_now.size() > 50 &&
           scraped_now.size() > 50 && contains(scraped_wide, pushed_now) &&
           contains(pushed_wide, scraped_now);
  };
  EXPECT_TRUE(qn::testing::WaitUntil(same, 40s))
      << "pushed " << pushed_now.size() << " (" << pushed_wide.size() << "), scraped "
      << scraped_now.size() << " (" << scraped_wide.size() << ")\n"
      << agent.Err();

  // A value that does not move agrees both ways; the remote writer has dropped nothing.
  auto value = [&](const std::string& query) -> std::map<bool, std::string> {
    std::map<bool, std::string> out;  // scraped? -> value
    nlohmann::json data = Api(prom_port, "/api/v1/query?query=" + Escape(query));
    if (!data.is_object()) return out;
    for (const auto& r : data["result"]) out[r["metric"]["job"] == "qn"] = r["value"][1];
    return out;
  };
  auto total = value("qn_os_mem_bytes_capacity{host_id=\"7070\"}");
  ASSERT_EQ(total.size(), 2u);
  EXPECT_EQ(total[true], total[false]);
  auto dropped = value("qn_agents_remote_write_samples_dropped_total{host_id=\"7070\"}");
  ASSERT_TRUE(dropped.contains(false));
  EXPECT_EQ(dropped[false], "0");
  // The aggregator's count of the values it sent reaches the other outputs too: scraped and
  // pushed, a running total above zero.
  auto sent = value("qn_agents_metrics_sent_total{host_id=\"7070\"}");
  ASSERT_EQ(sent.size(), 2u) << "the values-sent count is not both scraped and pushed";
  EXPECT_GT(std::stod(sent[true]), 0);
  EXPECT_GT(std::stod(sent[false]), 0);
  EXPECT_EQ(agent.Err().find("e2e-secret-token"), std::string::npos);
  EXPECT_EQ(agent.Stop(), 0) << agent.Err();
}

// Two agents without a token or a host id (every series host_id="0"), on hosts of different
// names (each in a UTS namespace of its own), push to one real Prometheus. The job and instance
// labels keep their series apart: nothing is refused and both hosts' series are complete. A
// program that ends is marked stale in both (its series stop answering instant queries about
// 10 s later, not 5 minutes later), and an agent that stops marks all of its series stale.
// About 20 s of pushing, which shows what a longer run would (a refused second is seen at once).
TEST(RemoteWriteE2E, TwoHostsShareOneReceiverAndEndedSeriesGoStale) {
  using qn::testing::PrometheusPeer;
  PrometheusPeer prom;
  ASSERT_TRUE(prom.ok()) << prom.Log();
  const int prom_port = std::stoi(prom.Addr().substr(prom.Addr().rfind(':') + 1));
  TempDir dir;
  // A program of the agent family, which the process collector always tracks while it runs.
  const std::string program = dir / "qn-vitess-metrics";
  std::filesystem::copy_file("/bin/sleep", program);
  auto tracked =
      std::make_unique<qn::testing::ChildProcess>(std::vector<std::string>{program, "600"});

  auto start = [&](const std::string& host) {
    std::filesystem::create_directories(dir / host);
    return std::make_unique<qn::testing::ChildProcess>(
        std::vector<std::string>{
            "/usr/bin/unshare", "-u", "/bin/sh", "-c", "hostname \"$0\" && exec \"$@\"", host,
            BinaryDir() + "/bin/qn-os-metrics", "--log-type=stderr", "--lock-dir=" + (dir / host),
            "--log-dir=" + (dir / host), "--aggr-uri=none", "--enable-cloudwatch=false",
            "--remote-write-url=" + prom.RemoteWriteUrl()},
        // The cloud probes stay on loopback (the helper checks this only for the agent's own
        // path, not behind unshare).
        std::vector<std::string>{"GCE_METADATA_HOST=127.0.0.1:1",
                                 "AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:1",
                                 "GCP_MONITORING_ENDPOINT=http://127.0.0.1:1"});
  };
  auto a = start("qn-rw-host-a");
  auto b = start("qn-rw-host-b");
  ASSERT_TRUE(a->WaitForErr("remote write: pushing to", 30s)) << a->Err();
  ASSERT_TRUE(b->WaitForErr("remote write: pushing to", 30s)) << b->Err();

  // Both hosts' copies of the program's series arrive, each under its own instance.
  const std::string ps =
      "count by (instance) (qn_os_ps_processes{job=\"qn-os-metrics\",program=~\"qn.vitess.*\"})";
  auto instances = [&](const std::string& promql) {
    std::set<std::string> out;
    nlohmann::json data = Api(prom_port, "/api/v1/query?query=" + Escape(promql));
    if (data.is_object() && data["result"].is_array()) {
      for (const auto& r : data["result"]) out.insert(r["metric"].value("instance", ""));
    }
    return out;
  };
  const std::set<std::string> both = {"qn-rw-host-a", "qn-rw-host-b"};
  ASSERT_TRUE(qn::testing::WaitUntil([&] { return instances(ps) == both; }, 30s))
      << a->Err() << b->Err() << prom.Log();

  // The program ends: its series stop answering once marked stale, 10 s after their last value
  // (without a marker they would answer for 5 minutes).
  tracked.reset();  // killed and reaped
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_TRUE(qn::testing::WaitUntil([&] { return instances(ps).empty(); }, 30s))
      << "still answering for " << instances(ps).size() << " hosts";
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
  EXPECT_GE(took, 8.0);  // not before its expiry

  // The last 10 whole seconds up to 2 s ago hold a value of every series of both hosts each
  // second (a refused request would leave a second out; one a collector missed is tolerated).
  const double at = std::floor(WallSeconds()) - 2 + 0.5;
  // (A matrix answer is long: Prometheus sends it chunked, which the agent's own HTTP client
  // reads.)
  nlohmann::json data =
      Api(prom_port,
          fmt::format("/api/v1/query?query={}&time={:.1f}",
                      Escape("{job=\"qn-os-metrics\",__name__=~\"qn_os_(mem|cpu|load)_.+\"}[10s]"),
                      at));
  ASSERT_TRUE(data.is_object());
  std::map<std::string, size_t> series;
  for (const auto& r : data["result"]) {
    ++series[r["metric"].value("instance", "")];
    EXPECT_GE(r["values"].size(), 9u) << r.dump();
  }
  ASSERT_EQ(series.size(), 2u);
  EXPECT_GT(series["qn-rw-host-a"], 10u);
  EXPECT_EQ(series["qn-rw-host-a"], series["qn-rw-host-b"]);
  // Nothing refused, nothing dropped.
  for (auto* agent : {a.get(), b.get()}) {
    EXPECT_EQ(agent->Err().find("refused"), std::string::npos) << agent->Err();
  }
  EXPECT_EQ(instances("qn_agents_remote_write_samples_dropped_total == 0"), both);
  EXPECT_EQ(prom.Log().find("remote write"), std::string::npos) << prom.Log();

  // An agent that stops marks its series stale: they stop answering at once, the other's stay.
  const std::string mem = "qn_os_mem_bytes_capacity{job=\"qn-os-metrics\"}";
  EXPECT_EQ(a->Stop(), 0) << a->Err();
  EXPECT_TRUE(qn::testing::WaitUntil(
      [&] { return instances(mem) == std::set<std::string>{"qn-rw-host-b"}; }, 5s))
      << a->Err();
  EXPECT_EQ(b->Stop(), 0) << b->Err();
}

}  // namespace
