// The agent's /metrics endpoint end to end: the real agent with no API token and no aggregator,
// scraped by a real Prometheus, checked through Prometheus's query API against /proc, and the
// body checked by promtool; then hostile clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "child_process.h"
#include "eventually.h"
#include "prometheus_peer.h"

namespace qn::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kHost = 4242;
const std::string kCpuUser = "qn_os_cpu_user_seconds_total";
const std::string kMemUsed = "qn_os_mem_bytes_used";

std::string BinaryDir() {
  const char* d = std::getenv("QN_BINARY_DIR");
  return d != nullptr ? d : ".";
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The "cpu" line's user field of /proc/stat, in clock ticks.
uint64_t ProcStatUserTicks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  uint64_t user = 0;
  in >> cpu >> user;
  return user;
}

uint64_t MemTotalBytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  in >> key >> kb;
  return kb * 1024;
}

uint64_t RssKb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

class PrometheusE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string t = "/tmp/qn-prom-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = new std::string(t);
    agent_ = new ChildProcess(
        {BinaryDir() + "/bin/qn-os-metrics", "--prometheus-listen=127.0.0.1:0", "--aggr-uri=none",
         fmt::format("--host-id={}", kHost), "--log-type=stderr", "--lock-dir=" + t + "/lock",
         "--log-dir=" + t + "/log", "--enable-cloudwatch=false"});
    const std::string mark = "Serving /metrics at ";
    ASSERT_TRUE(agent_->WaitFor(
        [&](const std::string&, const std::string& err) {
          return ChildProcess::Has(err, mark) || ChildProcess::Has(err, "[FATAL]");
        },
        20s));
    ASSERT_TRUE(ChildProcess::Has(agent_->Err(), mark)) << agent_->Err();
    const std::string err = agent_->Err();
    const size_t at = err.find(mark) + mark.size();
    addr_ = new std::string(err.substr(at, err.find('\n', at) - at));
  }
  static void TearDownTestSuite() {
    if (agent_ != nullptr) {
      EXPECT_EQ(agent_->Stop(), 0) << agent_->Err();
      delete agent_;
    }
    delete addr_;
    delete dir_;
  }

  // The body of GET /metrics once it holds `text`.
  static std::string BodyWith(const std::string& text) {
    std::string body;
    EXPECT_TRUE(Eventually(
        [&] {
          body = HttpRequest(*addr_, "GET", "/metrics").body;
          return body.find(text) != std::string::npos;
        },
        "the body holding " + text, 20s));
    return body;
  }

  static inline ChildProcess* agent_ = nullptr;
  static inline std::string* addr_ = nullptr;
  static inline std::string* dir_ = nullptr;
};

// No token and no aggregator: one line says so each, collection runs, and the body is what
// promtool accepts: every family once, with HELP and TYPE, every series with the host label.
TEST_F(PrometheusE2eTest, ServesWithoutApiAndAggregator) {
  const std::string body = BodyWith(fmt::format("{}{{host_id=\"{}\"}} ", kCpuUser, kHost));
  const PromtoolResult check = PromtoolCheckMetrics(body);
  EXPECT_EQ(check.code, 0) << check.output;
  EXPECT_EQ(check.output, "");
  std::set<std::string> families;
  std::istringstream lines(body);
  std::string line;
  size_t series = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("# TYPE ")) {
      EXPECT_TRUE(families.insert(line.substr(7, line.find(' ', 7) - 7)).second) << line;
    } else if (!line.starts_with("#")) {
      ++series;
      EXPECT_NE(line.find(fmt::format("host_id=\"{}\"}}", kHost)), std::string::npos) << line;
    }
  }
  EXPECT_GT(families.size(), 30u);
  EXPECT_GT(series, 50u);
  EXPECT_NE(body.find("# TYPE " + kMemUsed + " gauge\n"), std::string::npos);
  const std::string err = agent_->Err();
  for (const std::string& once :
       {std::string("no api-token: running without the Quenlo API"),
        std::string("No aggregator URI: sending to the open outputs only")}) {
    const size_t first = err.find(once);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(once, first + 1), std::string::npos) << err;
  }
}

// A real Prometheus scrapes the agent every second: the CPU counter and the memory gauge have
// the values /proc shows, and rate() of the counter agrees with /proc/stat's own rate.
TEST_F(PrometheusE2eTest, ScrapedByPrometheus) {
  // /proc/stat's user ticks with the wall time they were read at, every 20 ms.
  std::mutex mu;
  std::vector<std::pair<double, uint64_t>> ticks;  // guarded by mu
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      const uint64_t u = ProcStatUserTicks();
      {
        std::lock_guard l(mu);
        ticks.emplace_back(WallSeconds(), u);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, reader};

  PrometheusPeer prom({*addr_});
  ASSERT_TRUE(prom.ok()) << prom.Log();
  const std::string cpu = fmt::format("{}{{host_id=\"{}\",job=\"qn\"}}", kCpuUser, kHost);
  std::optional<double> user = prom.WaitForValue(cpu);
  ASSERT_TRUE(user.has_value()) << prom.Log();
  const double now_user = static_cast<double>(ProcStatUserTicks()) / 100;
  EXPECT_LE(*user, now_user);
  EXPECT_GT(*user, now_user - 10);  // read in the last seconds (2 processors at most)
  std::optional<double> mem = prom.QueryValue(fmt::format("{}{{host_id=\"{}\"}}", kMemUsed, kHost));
  ASSERT_TRUE(mem.has_value());
  EXPECT_GT(*mem, 1e6);
  EXPECT_LT(*mem, static_cast<double>(MemTotalBytes()));

  // Fifteen seconds of scrapes, then rate() over them beside the slope of the same readings on
  // /proc/stat's own time line: each scraped value is a /proc/stat reading, found in the log
  // by its value.
  std::optional<nlohmann::json> range;
  double at = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        at = WallSeconds();
        range = prom.Query(cpu + "[15s]", at);
        return range && !(*range)["result"].empty() && (*range)["result"][0]["values"].size() >= 14;
      },
      "fourteen scrapes in fifteen seconds", 30s));
  std::optional<double> rate = prom.QueryValue("rate(" + cpu + "[15s])", at);
  ASSERT_TRUE(rate.has_value());
  const nlohmann::json& values = (*range)["result"][0]["values"];
  const double v0 = std::stod(values.front()[1].get<std::string>());
  const double vn = std::stod(values.back()[1].get<std::string>());
  auto read_at = [&](double v) {
    const auto want = static_cast<uint64_t>(std::llround(v * 100));
    std::lock_guard l(mu);
    for (const auto& [t, u] : ticks) {
      if (u >= want) return t;
    }
    return 0.0;
  };
  const double t0 = read_at(v0), tn = read_at(vn);
  ASSERT_GT(t0, 0) << "the first scraped value was read before the log began";
  ASSERT_GT(tn, t0);
  const double proc_rate = (vn - v0) / (tn - t0);
  // Beyond 5 %: a scrape that falls right at a second's hand-over gets the value of one second
  // earlier or later, which can move an end of the 15-second window by a second.
  EXPECT_NEAR(*rate, proc_rate, (0.05 + 1.0 / 15) * proc_rate + 0.01)
      << "scraped " << values.size() << " values from " << v0 << " to " << vn;
}

// Hostile clients: 1 MB of headers and a request line that never ends are cut off, 200 scrapes
// at once are all answered (those beyond the connection bound wait for a slot or take that of a
// slow client), and the agent's memory stays bounded.
TEST_F(PrometheusE2eTest, HostileClients) {
  BodyWith(kCpuUser);
  const pid_t pid = agent_->pid();
  const size_t colon = addr_->rfind(':');
  auto connect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr_->substr(colon + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{8, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
  };
  // The request line that never ends: closed by the agent when it falls below the minimum rate
  // (2 seconds, and 10 ms for each byte received).
  const int slow = connect();
  ASSERT_EQ(::send(slow, "GET /metr", 9, MSG_NOSIGNAL), 9);
  const auto slow_start = std::chrono::steady_clock::now();

  // 1 MB of headers: answered with 431 or cut off; nowhere near all of it is read.
  {
    const int big = connect();
    std::string req = "GET /metrics HTTP/1.1\r\n";
    const std::string header = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    while (req.size() < (1 << 20)) req += header;
    size_t sent = 0;
    while (sent < req.size()) {
      ssize_t n = ::send(big, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[256] = {};
    const ssize_t n = ::recv(big, buf, sizeof buf - 1, 0);
    EXPECT_TRUE(n <= 0 || std::string_view(buf).starts_with("HTTP/1.1 431 ")) << buf;
    ::close(big);
  }

  char c;
  EXPECT_LE(::recv(slow, &c, 1, 0), 0);
  const auto slow_for = std::chrono::steady_clock::now() - slow_start;
  EXPECT_GE(slow_for, 1500ms);
  EXPECT_LT(slow_for, 4s);
  ::close(slow);

  const uint64_t rss_before = RssKb(pid);
  std::map<int, int> statuses;
  for (int round = 0; round < 2; ++round) {
    std::mutex mu;
    std::vector<std::thread> clients;
    for (int i = 0; i < 200; ++i) {
      clients.emplace_back([&] {
        const int status = HttpRequest(*addr_, "GET", "/metrics", 10s).status;
        std::lock_guard l(mu);
        ++statuses[status];
      });
    }
    for (std::thread& t : clients) t.join();
  }
  EXPECT_EQ(statuses[200], 400) << "answers other than 200: " << 400 - statuses[200];
  const uint64_t rss_after = RssKb(pid);
  EXPECT_LT(rss_after, rss_before + 4096) << rss_before << " KB before, " << rss_after << " after";

  EXPECT_EQ(HttpRequest(*addr_, "GET", "/metrics").status, 200);
}

// The listen address may be a host name, looked up in /etc/hosts only: "localhost" serves on
// loopback; a name the file does not list ends the start-up with exit code 1 and a line naming
// the option.
TEST(PrometheusListenTest, HostNames) {
  std::string dir = "/tmp/qn-prom-listen-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  struct Case {
    std::string addr, log;
    std::optional<int> exit;  // none: still serving
  };
  for (const Case& c : std::vector<Case>{
           {"localhost:0", "Serving /metrics at 127.0.0.1:", std::nullopt},
           {"nowhere.invalid:9717",
            "[FATAL] pid[{}] prometheus-listen: the host name is not listed in /etc/hosts", 1},
       }) {
    SCOPED_TRACE(c.addr);
    ChildProcess agent({BinaryDir() + "/bin/qn-os-metrics", "--prometheus-listen=" + c.addr,
                        "--aggr-uri=none", "--log-type=stderr", "--lock-dir=" + dir,
                        "--log-dir=" + dir, "--enable-cloudwatch=false"});
    const std::string log = fmt::format(fmt::runtime(c.log), agent.pid());
    EXPECT_TRUE(agent.WaitForErr(log, 20s)) << agent.Err();
    if (c.exit) {
      EXPECT_EQ(agent.Wait(10s), c.exit) << agent.Err();
    } else {
      const std::string err = agent.Err();
      const size_t at = err.find("Serving /metrics at ") + 20;
      EXPECT_EQ(HttpRequest(err.substr(at, err.find('\n', at) - at), "GET", "/metrics").status,
                200);
      EXPECT_EQ(agent.Stop(), 0) << agent.Err();
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qn::testing
