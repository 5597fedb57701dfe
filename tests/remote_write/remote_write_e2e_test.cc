// The agent against a real Prometheus on loopback: Prometheus scrapes the agent's /metrics and
// takes the agent's remote-write pushes at /api/v1/write. The series that arrive by push carry
// exactly the labels of the scraped ones (less the job and instance labels a scrape adds), and
// their values agree.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
      if (l.contains("job")) {
        l.erase("job");
        l.erase("instance");
        scraped.insert(std::move(l));
      } else {
        pushed.insert(std::move(l));
      }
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
    for (const auto& r : data["result"]) out[r["metric"].contains("job")] = r["value"][1];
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

}  // namespace
