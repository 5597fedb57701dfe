// Runs qn-os-metrics against the aggregator listener (a child process) and a local API sink
// (in this process), all on loopback and private paths. Cases run side by side in threads of
// one test to keep the wall time down; each has its own host id, directories and peers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

#include "api-sink/sink.h"
#include "base/file.h"
#include "child_process.h"
#include "eventually.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string BinaryDir() {
  const char* d = std::getenv("QN_BINARY_DIR");
  return d != nullptr ? d : ".";
}

// Every agent started here points the cloud metadata services at a closed loopback port.
struct Proc : qn::testing::ChildProcess {
  explicit Proc(std::vector<std::string> args, std::vector<std::string> env = {})
      : ChildProcess(std::move(args), withLoopbackMetadata(std::move(env))) {}
  static std::vector<std::string> withLoopbackMetadata(std::vector<std::string> env) {
    env.insert(env.end(), {"AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:1",
                           "GCE_METADATA_HOST=127.0.0.1:1"});
    return env;
  }
};

// Cloud metadata endpoints on loopback, where nothing answers, for every agent started here.
const std::vector<std::string> kLoopbackMetadata = {
    "AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:1", "GCE_METADATA_HOST=127.0.0.1:1"};

class TempDir {
 public:
  TempDir() {
    std::string t = "/tmp/qn-e2e-XXXXXX";
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::unique_ptr<Proc> StartListener(const std::vector<std::string>& where) {
  std::vector<std::string> args = {BinaryDir() + "/bin/qn-aggregator-listener", "-json"};
  args.insert(args.end(), where.begin(), where.end());
  auto p = std::make_unique<Proc>(args);
  EXPECT_TRUE(p->WaitForErr("listening", 10s)) << p->Err();
  return p;
}

// A listener on a UDP port of loopback that it chose and bound itself, so that no other process
// can take the port between a probe and the bind; `addr` receives "127.0.0.1:PORT".
std::unique_ptr<Proc> StartUdpListener(std::string& addr) {
  std::vector<std::string> args = {BinaryDir() + "/bin/qn-aggregator-listener", "-json", "-udp",
                                   "127.0.0.1:0"};
  auto p = std::make_unique<Proc>(args);
  const std::string key = "listening on udp ";
  auto bound = [&](const std::string& err) -> std::optional<std::string> {
    const size_t at = err.find(key);
    const size_t end = at == std::string::npos ? at : err.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return err.substr(at + key.size(), end - at - key.size());
  };
  EXPECT_TRUE(p->WaitFor([&](const std::string&, const std::string& err) {
    return bound(err).has_value();
  })) << "the listener reported no bound address: "
      << p->Err();
  addr = bound(p->Err()).value_or("");
  EXPECT_TRUE(addr.starts_with("127.0.0.1:") && addr != "127.0.0.1:0") << addr;
  return p;
}

struct Observation {
  uint64_t host;
  uint32_t ts;
  std::string name;
};

std::vector<Observation> Observations(const std::string& out) {
  std::vector<Observation> obs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;  // an incomplete last line
    obs.push_back({j["host"].get<uint64_t>(), j["ts"].get<uint32_t>(), j["name"]});
  }
  return obs;
}

// The seconds of the CPU samples of `host`.
// The seconds of the samples holding `metric`, in arrival order.
std::vector<uint32_t> MetricSeconds(const std::string& out, uint64_t host,
                                    std::string_view metric) {
  std::vector<uint32_t> s;
  for (const Observation& o : Observations(out)) {
    if (o.host == host && o.name == metric) s.push_back(o.ts);
  }
  return s;
}

std::vector<uint32_t> CpuSeconds(const std::string& out, uint64_t host) {
  return MetricSeconds(out, host, "os.cpu.util_pml");
}

bool HasCpuSamples(const std::string& out, uint64_t host, size_t n) {
  return CpuSeconds(out, host).size() >= n;
}

struct Agent {
  TempDir dir;
  std::string token = "e2e-token-31415";
  uint64_t host;
  std::unique_ptr<qn::apisink::Server> sink;

  explicit Agent(uint64_t host_id, std::string config_json = "{}") : host(host_id) {
    auto s = qn::apisink::Server::Start({.token = token, .config_json = std::move(config_json)});
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (s.ok()) sink = std::move(*s);
  }

  std::vector<std::string> Args(const std::string& aggr_uri,
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = {BinaryDir() + "/bin/qn-os-metrics",
                                  fmt::format("--host-id={}", host),
                                  "--api-token=" + token,
                                  "--api-uri=" + (sink ? sink->BaseURL() : std::string()),
                                  "--lock-dir=" + dir / "lock",
                                  "--log-dir=" + dir / "log",
                                  "--log-type=stderr",
                                  "--fetch-config=false"};
    a.push_back("--aggr-uri=" + aggr_uri);
    for (const std::string& e : extra) {
      // A later --fetch-config overrides the default above.
      a.push_back(e);
    }
    return a;
  }

  std::vector<nlohmann::json> Events(const std::string& text) const {
    std::vector<nlohmann::json> found;
    for (const auto& r : sink->Records()) {
      if (r.contains("body") && r["body"].is_object() && r["body"].contains("message") &&
          r["body"]["message"].is_string() &&
          r["body"]["message"].get<std::string>().find(text) != std::string::npos) {
        found.push_back(r);
      }
    }
    return found;
  }
};

const char* kSignalWords[] = {"", "hangup", "interrupt", "", "", "", "", "",
                              "", "",       "",          "", "", "", "", "terminated"};

// Every second's CPU sample arrives; a signal ends the agent in order: the shutdown event is
// sent, the closing line is written, the code is 0, and every sample made before the signal
// reaches the aggregator.
void RunSignalCase(int sig, uint64_t host) {
  SCOPED_TRACE(kSignalWords[sig]);
  Agent agent(host);
  ASSERT_TRUE(agent.sink);
  TempDir sock;
  auto listener = StartListener({"-unix", sock / "aggr.sock"});
  Proc p(agent.Args(sock / "aggr.sock"));
  ASSERT_TRUE(listener->WaitFor(
      [&](const std::string& out, const std::string&) { return HasCpuSamples(out, host, 4); }, 20s))
      << p.Err();
  // The disk-usage collector starts its mount prober (an exec of the agent's binary) first,
  // which takes a while under the sanitizers: four of its seconds too before the signal.
  ASSERT_TRUE(listener->WaitFor(
      [&](const std::string& out, const std::string&) {
        return MetricSeconds(out, host, "os.disk.bytes_used").size() >= 4;
      },
      20s))
      << p.Err();
  EXPECT_EQ(agent.Events("starting version").size(), 1u);

  const uint32_t signalled_at = static_cast<uint32_t>(std::time(nullptr));
  const auto t0 = Clock::now();
  p.Signal(sig);
  std::optional<int> code = p.Wait(8s);
  const auto took = Clock::now() - t0;
  ASSERT_EQ(code, 0) << p.Err();
  EXPECT_LT(took, 5500ms);
  const std::string closing =
      fmt::format("exiting on {} [event:sent] [extra:clean]", kSignalWords[sig]);
  EXPECT_TRUE(Proc::Has(p.Err(), closing)) << p.Err();
  EXPECT_EQ(agent.Events(fmt::format("stopped: signal received ({})", kSignalWords[sig])).size(),
            1u);

  // The listener prints what it received before the agent closed the stream a little later.
  // CPU samples go straight to the shipping task; memory, disk I/O and disk usage samples pass
  // through the event-detection task first. The CPU sample is followed by its core count, which
  // every one carries: the utilisation is left out of a sample read within the same clock tick
  // of the kernel as the one before, as happens when a starved collector takes two ticks at once.
  for (std::string_view metric :
       {"os.cpu.cores.count", "os.mem.bytes_total", "os.disk.tput", "os.disk.bytes_used"}) {
    SCOPED_TRACE(metric);
    EXPECT_TRUE(listener->WaitFor(
        [&](const std::string& out, const std::string&) {
          const std::vector<uint32_t> got = MetricSeconds(out, host, metric);
          return got.size() >= 4 && got.back() + 1 >= signalled_at;
        },
        10s))
        << "the samples up to the signal did not reach the listener: signalled at " << signalled_at
        << ", seconds received "
        << ::testing::PrintToString(MetricSeconds(listener->Out(), host, metric));
    std::vector<uint32_t> secs = MetricSeconds(listener->Out(), host, metric);
    ASSERT_GE(secs.size(), 4u);
    for (size_t i = 1; i < secs.size(); ++i) EXPECT_EQ(secs[i], secs[i - 1] + 1) << i;
    // The tick of the second before the signal was taken well before it: its sample arrived.
    EXPECT_GE(secs.back() + 1, signalled_at);
  }
}

TEST(AgentE2E, SignalsShipEverythingAndExitCleanly) {
  std::vector<std::thread> cases;
  cases.emplace_back([] { RunSignalCase(SIGTERM, 9101); });
  cases.emplace_back([] { RunSignalCase(SIGINT, 9102); });
  cases.emplace_back([] { RunSignalCase(SIGHUP, 9103); });
  for (auto& t : cases) t.join();
}

// An API that stops answering: the closing line reports the event as timed out after the
// 5.5-second limit, and the agent still ends with code 0 after shipping its samples.
TEST(AgentE2E, UnansweredShutdownEventTimesOut) {
  const uint64_t host = 9201;
  Agent agent(host);
  ASSERT_TRUE(agent.sink);
  TempDir sock;
  auto listener = StartListener({"-unix", sock / "aggr.sock"});
  Proc p(agent.Args(sock / "aggr.sock"));
  ASSERT_TRUE(listener->WaitFor(
      [&](const std::string& out, const std::string&) { return HasCpuSamples(out, host, 2); }, 20s))
      << p.Err();
  agent.sink->SetDefaultReply(qn::apisink::Reply{.status = 200, .body = "{}", .delay = 9s});
  const auto t0 = Clock::now();
  p.Signal(SIGTERM);
  std::optional<int> code = p.Wait(10s);
  const auto took = Clock::now() - t0;
  ASSERT_EQ(code, 0) << p.Err();
  EXPECT_GE(took, 5400ms);
  EXPECT_LT(took, 7000ms);
  EXPECT_TRUE(Proc::Has(p.Err(), "exiting on terminated [event:timeout] [extra:clean]")) << p.Err();
}

// No aggregator on the Unix socket: after the 4-second probe window the agent ships over UDP.
// The aggregator restarted during a run: the Unix client reconnects and samples flow again.
TEST(AgentE2E, AggregatorFallbackAndReconnect) {
  std::thread fallback([] {
    const uint64_t host = 9301;
    Agent agent(host);
    TempDir sock;
    std::string udp;
    auto listener = StartUdpListener(udp);
    const auto t0 = Clock::now();
    Proc p(agent.Args(sock / "missing.sock," + udp));
    ASSERT_TRUE(p.WaitForErr("Using aggregator URI " + udp, 10s)) << p.Err();
    EXPECT_TRUE(Proc::Has(
        p.Err(), fmt::format("starting, sending to [{} {}]\n", sock / "missing.sock", udp)))
        << p.Err();
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 3500ms);
    EXPECT_TRUE(Proc::Has(p.Err(), "Ignoring aggregator URI " + (sock / "missing.sock")))
        << p.Err();
    EXPECT_TRUE(listener->WaitFor(
        [&](const std::string& out, const std::string&) { return HasCpuSamples(out, host, 2); },
        10s));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(8s), 0) << p.Err();
  });
  std::thread reconnect([] {
    const uint64_t host = 9302;
    Agent agent(host);
    TempDir sock;
    const std::string path = sock / "aggr.sock";
    auto listener = StartListener({"-unix", path});
    Proc p(agent.Args(path));
    ASSERT_TRUE(listener->WaitFor(
        [&](const std::string& out, const std::string&) { return HasCpuSamples(out, host, 2); },
        20s))
        << p.Err();
    listener->Signal(SIGTERM);
    ASSERT_EQ(listener->Wait(5s), 0);
    std::this_thread::sleep_for(1500ms);  // the agent notices the closed stream meanwhile
    auto restarted = StartListener({"-unix", path});
    EXPECT_TRUE(restarted->WaitFor(
        [&](const std::string& out, const std::string&) { return HasCpuSamples(out, host, 2); },
        15s))
        << p.Err();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(8s), 0) << p.Err();
  });
  fallback.join();
  reconnect.join();
}

// One agent per host id and lock directory: a second one ends with code 5; another host id
// takes a lock of its own.
TEST(AgentE2E, SecondInstanceIsRefused) {
  const uint64_t host = 9401;
  Agent agent(host);
  TempDir sock;
  auto listener = StartListener({"-unix", sock / "aggr.sock"});
  Proc first(agent.Args(sock / "aggr.sock"));
  ASSERT_TRUE(first.WaitForErr("starting, sending to", 15s)) << first.Err();

  Proc second(agent.Args(sock / "aggr.sock"));
  EXPECT_EQ(second.Wait(15s), 5) << second.Err();
  EXPECT_TRUE(Proc::Has(second.Err(), "another instance appears to be running\n"));

  // A supervisor's child leaves the lock to its supervisor.
  // Signals are waited for once the first check-in is done; before the signal task starts they
  // keep their default effect.
  Proc child(agent.Args(sock / "aggr.sock"), {"__QN_SUPERVISOR=1"});
  EXPECT_TRUE(child.WaitForErr("checkin OK", 15s)) << child.Err();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(8s), 0) << child.Err();

  Agent other(host + 1);
  std::vector<std::string> args = other.Args(sock / "aggr.sock");
  args.push_back("--lock-dir=" + agent.dir / "lock");
  Proc third(args);
  EXPECT_TRUE(third.WaitForErr("checkin OK", 15s)) << third.Err();
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(8s), 0) << third.Err();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(8s), 0) << first.Err();
}

// Start-up set-up failures end the process with their codes and texts.
TEST(AgentE2E, StartupSetupFailures) {
  Agent agent(9501);
  ASSERT_TRUE(agent.sink);
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    int code;
    std::string text;
    std::string also = "";  // a further text that must appear
  };
  const std::vector<Case> cases = {
      {"log-type", {"--log-type=none"}, 1, "illegal value for --log-type:none\n"},
      {"proxy", {"--proxy-uri=ftp://127.0.0.1:1"}, 4, "bad proxy: "},
      {"log-dir",
       {"--log-type=file", "--log-dir=/dev/null/x"},
       1,
       "mkdir /dev/null: Not a directory"},
      {"fetch",
       {"--fetch-config=true", "--api-uri=http://127.0.0.1:1/api"},
       7,
       "failed to get config from the API: "},
      // Refused only once the first tasks run (the check-in has happened).
      {"tags-sync-mode",
       {"--tags-sync-mode=both"},
       1,
       "Illegal value for --tags-sync-mode: \"both\"\n",
       "checkin OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Proc p(agent.Args("/nonexistent/aggr.sock", c.extra));
    EXPECT_EQ(p.Wait(30s), c.code) << p.Err();
    EXPECT_TRUE(Proc::Has(p.Err(), c.text)) << p.Err();
    EXPECT_TRUE(Proc::Has(p.Err(), c.also)) << p.Err();
    EXPECT_FALSE(Proc::Has(p.Err(), agent.token)) << p.Err();
  }
}

// A missing log directory is created (mode 0750, parents included) and the log goes there.
TEST(AgentE2E, MissingLogDirIsCreated) {
  Agent agent(9601);
  ASSERT_TRUE(agent.sink);
  const std::string log_dir = agent.dir / "var/log/quenlo";
  TempDir sock;
  auto listener = StartListener({"-unix", sock / "aggr.sock"});
  Proc p(agent.Args(sock / "aggr.sock", {"--log-type=file", "--log-dir=" + log_dir}));
  const std::string log_file = log_dir + "/qn-os-metrics.log";
  std::string text;
  for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    auto r = qn::ReadFile(log_file);
    if (r.ok() && r->find("checkin OK") != std::string::npos) {
      text = *r;
      break;
    }
  }
  EXPECT_NE(text.find("checkin OK"), std::string::npos)
      << "no check-in line in " << log_file << "; stderr: " << p.Err();
  struct stat st {};
  ASSERT_EQ(::stat(log_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(8s), 0);
}

// With system metrics disabled only the agent's own metrics are shipped.
TEST(AgentE2E, SystemMetricsDisabled) {
  const uint64_t host = 9701;
  Agent agent(host);
  ASSERT_TRUE(agent.sink);
  TempDir sock;
  auto listener = StartListener({"-unix", sock / "aggr.sock"});
  Proc p(agent.Args(sock / "aggr.sock", {"--disable-system-metrics"}));
  ASSERT_TRUE(p.WaitForErr("System metrics disabled", 15s)) << p.Err();
  auto seconds_of_self_metrics = [&](const std::string& out) {
    std::set<uint32_t> secs;
    for (const Observation& o : Observations(out)) {
      if (o.host == host && o.name.starts_with("agents.")) secs.insert(o.ts);
    }
    return secs.size();
  };
  EXPECT_TRUE(listener->WaitFor(
      [&](const std::string& out, const std::string&) { return seconds_of_self_metrics(out) >= 2; },
      15s))
      << p.Err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(8s), 0) << p.Err();
  // Only the process collector's totals, states and the agent family stay.
  for (const Observation& o : Observations(listener->Out())) {
    if (o.name.starts_with("os.ps.") || o.name.starts_with("os.totals.ps.")) continue;
    EXPECT_FALSE(o.name.starts_with("os.")) << o.name;
  }
}

// Dry-run: the configuration is still fetched, but the report, the check-ins and both events
// are answered locally.
TEST(AgentE2E, DryRunSendsNoWrites) {
  Agent agent(9801);
  ASSERT_TRUE(agent.sink);
  TempDir sock;
  auto listener = StartListener({"-unix", sock / "aggr.sock"});
  Proc p(agent.Args(sock / "aggr.sock", {"--dry-run", "--fetch-config=true"}));
  ASSERT_TRUE(p.WaitForErr("checkin OK", 15s)) << p.Err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(8s), 0) << p.Err();
  EXPECT_TRUE(Proc::Has(p.Err(), "exiting on terminated [event:sent] [extra:clean]")) << p.Err();
  auto records = agent.sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"], "GET");
  EXPECT_TRUE(records[0]["path"].get<std::string>().ends_with("/agents/qn-os-metrics/config"));
}

// --profiling: a malformed option is logged and the agent carries on; a good one uploads a profile
// per interval, and an API that refuses them costs one warning per cycle.
TEST(AgentE2E, ProfilingUploadsAndBadOptionsAreLogged) {
  const uint64_t host = 9901;
  Agent agent(host);
  ASSERT_TRUE(agent.sink);
  TempDir sock;
  auto listener = StartListener({"-unix", sock / "aggr.sock"});
  {
    Proc p(agent.Args(sock / "aggr.sock", {"--profiling=disk/30s"}));
    EXPECT_TRUE(p.WaitForErr("[INFO] pid[", 15s));
    EXPECT_TRUE(p.WaitForErr("prof: bad profile type in option 'disk/30s'", 15s)) << p.Err();
    EXPECT_TRUE(listener->WaitFor(
        [&](const std::string& out, const std::string&) { return HasCpuSamples(out, host, 2); },
        20s));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(8s), 0) << p.Err();
  }
  Proc p(agent.Args(sock / "aggr.sock", {"--profiling=threadcreate/1s"}));
  ASSERT_TRUE(p.WaitForErr("will send threadcreate profile every 1s", 15s)) << p.Err();
  auto profiles = [&] {
    size_t n = 0;
    for (const auto& r : agent.sink->Records()) {
      n += r["path"].get<std::string>().ends_with(
          fmt::format("/hosts/{}/agents/qn-os-metrics/profiles/threadcreate", host));
    }
    return n;
  };
  for (auto until = Clock::now() + 20s; profiles() < 2 && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(profiles(), 2u) << p.Err();
  EXPECT_TRUE(Proc::Has(p.Err(), "sent threadcreate profile")) << p.Err();
  agent.sink->SetDefaultReply(qn::apisink::Reply{.status = 500});
  ASSERT_TRUE(p.WaitFor(
      [](const std::string&, const std::string& err) {
        size_t n = 0;
        for (size_t at = err.find("error sending threadcreate profile:"); at != std::string::npos;
             at = err.find("error sending threadcreate profile:", at + 1)) {
          ++n;
        }
        return n >= 2;
      },
      20s))
      << p.Err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(8s), 0) << p.Err();
}

// log-type syslog on a host without a local syslog daemon: code 1 with the connection error.
TEST(AgentE2E, SyslogWithoutDaemonFails) {
  for (const char* path : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
    struct stat st {};
    if (::stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) GTEST_SKIP() << path << " exists";
  }
  Agent agent(9502);
  ASSERT_TRUE(agent.sink);
  Proc p(agent.Args("/nonexistent/aggr.sock", {"--log-type=syslog"}));
  EXPECT_EQ(p.Wait(30s), 1) << p.Err();
  EXPECT_TRUE(Proc::Has(p.Err(), "[FATAL]")) << p.Err();
  EXPECT_TRUE(Proc::Has(p.Err(), "Unix syslog delivery error")) << p.Err();
}

// With fetch-config on, an API value fills an option that no other source set (log-level 6
// turns debug lines on), and the configuration report names its source and masks the token.
// The token never shows in the log, even at debug level.
TEST(AgentE2E, FetchedConfigurationAppliesAndIsReported) {
  const uint64_t host = 9601;
  Agent agent(host, R"({"log-level": "6", "max-processes": "7"})");
  ASSERT_TRUE(agent.sink);
  TempDir sock;
  auto listener = StartListener({"-unix", sock / "aggr.sock"});
  Proc p(agent.Args(sock / "aggr.sock", {"--fetch-config=true", "--max-processes=9"}));
  ASSERT_EQ(agent.sink->WaitForRecords(3, 15s) >= 3, true);
  ASSERT_TRUE(p.WaitForErr("starting, sending to", 10s)) << p.Err();
  std::optional<nlohmann::json> report;
  ASSERT_TRUE(qn::testing::Eventually(
      [&] {
        for (const auto& r : agent.sink->Records()) {
          if (r["method"] == "PUT" && r["path"].get<std::string>().ends_with("/config/current")) {
            report = r;
          }
        }
        return report.has_value();
      },
      "the configuration report", 10s))
      << p.Err();
  const nlohmann::json& elems = (*report)["body"]["Elems"];
  EXPECT_EQ(elems["log-level"]["value"], "6");
  EXPECT_EQ(elems["log-level"]["source"], "api");
  EXPECT_EQ(elems["max-processes"]["value"], "9");
  EXPECT_EQ(elems["max-processes"]["source"], "cmdline");
  EXPECT_EQ(elems["api-token"]["sensitive"], true);
  EXPECT_NE(elems["api-token"]["value"], agent.token);
  EXPECT_FALSE(Proc::Has(report->dump(), agent.token));

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(8s), 0) << p.Err();
  EXPECT_TRUE(Proc::Has(p.Err(), "[DEBUG]")) << p.Err();
  EXPECT_FALSE(Proc::Has(p.Err(), agent.token));
}

// The peak resident memory of a running process, in bytes (0 when it cannot be read).
uint64_t PeakRss(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Outside input that once hurt a running agent: a 512 MB answer to the check-in costs it no
// memory and is reported as an unexpected payload; a 204 to the configuration report is a
// failure; a 64-bit log level beyond the highest means the highest, not a value cut to 32 bits
// (4294967297 would be 1, FATAL only).
TEST(AgentE2E, HostileAnswersAndWideOptions) {
  const uint64_t host = 9911;
  Agent agent(host);
  ASSERT_TRUE(agent.sink);
  agent.sink->PushReply({.body = "{}"});   // the configuration fetch
  agent.sink->PushReply({.status = 204});  // the configuration report
  constexpr uint64_t kHuge = uint64_t{512} << 20;
  agent.sink->PushReply({.body = "", .fill = "x", .fill_bytes = kHuge});  // the first check-in
  TempDir sock;
  auto listener = StartListener({"-unix", sock / "aggr.sock"});
  Proc p(agent.Args(sock / "aggr.sock", {"--fetch-config=true", "--log-level=4294967297"}));
  ASSERT_TRUE(p.WaitForErr(
      fmt::format("/checkin unexpected payload[{}] \"{}\"", kHuge, std::string(50, 'x')), 30s))
      << p.Err();
  EXPECT_LT(PeakRss(p.pid()), uint64_t{200} << 20);
  EXPECT_TRUE(Proc::Has(p.Err(), "[WARN] pid[")) << p.Err();
  EXPECT_TRUE(Proc::Has(p.Err(), "can't report config to API: HTTP Status Code: 204 No Content\n"))
      << p.Err();
  EXPECT_TRUE(Proc::Has(p.Err(), "starting, sending to")) << p.Err();
  EXPECT_TRUE(p.WaitForErr("[DEBUG]", 10s)) << p.Err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(8s), 0) << p.Err();
  EXPECT_FALSE(Proc::Has(p.Err(), agent.token));
}

// A symbolic link planted at the log file's path (to a file, or dangling) is never followed:
// the agent ends with code 1 and says why, and the link's target stays as it was.
TEST(AgentE2E, LogFileIsNeverOpenedThroughALink) {
  Agent agent(9903);
  ASSERT_TRUE(agent.sink);
  TempDir elsewhere;
  const std::string log_path = agent.dir / "log/qn-os-metrics.log";
  std::filesystem::create_directories(agent.dir / "log");
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    const std::string target = elsewhere / (dangling ? "absent" : "target");
    if (!dangling) {
      FILE* f = std::fopen(target.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("precious\n", f);
      std::fclose(f);
    }
    std::filesystem::remove(log_path);
    std::filesystem::create_symlink(target, log_path);
    Proc p(agent.Args("/nonexistent/aggr.sock", {"--log-type=file"}), kLoopbackMetadata);
    EXPECT_EQ(p.Wait(30s), 1) << p.Err();
    EXPECT_TRUE(Proc::Has(p.Err(), "[FATAL] pid[")) << p.Err();
    EXPECT_TRUE(
        Proc::Has(p.Err(), "open " + log_path + ": is a symbolic link; not logging through it\n"))
        << p.Err();
    if (dangling) {
      EXPECT_FALSE(std::filesystem::exists(target));
    } else {
      EXPECT_EQ(std::filesystem::file_size(target), 9u);
    }
  }
}

// The reader of standard error goes away: the log lines that follow fail and are dropped, and
// the agent goes on shipping and still ends in order on SIGTERM (its closing line fails too).
TEST(AgentE2E, GoneStandardErrorReaderIsNoReasonToStop) {
  const uint64_t host = 9902;
  Agent agent(host);
  ASSERT_TRUE(agent.sink);
  TempDir sock;
  auto listener = StartListener({"-unix", sock / "aggr.sock"});
  std::vector<std::string> args = agent.Args(sock / "aggr.sock", {"--log-level=6"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = kLoopbackMetadata;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(null_fd, 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err[1]);
  ::close(null_fd);
  std::string seen;
  const auto until = Clock::now() + 15s;
  while (seen.find("starting, sending to") == std::string::npos && Clock::now() < until) {
    pollfd pfd{err[0], POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  ::close(err[0]);  // the reader goes away
  EXPECT_NE(seen.find("starting, sending to"), std::string::npos) << seen;

  const size_t before = CpuSeconds(listener->Out(), host).size();
  EXPECT_TRUE(
      listener->WaitFor([&](const std::string& out,
                            const std::string&) { return HasCpuSamples(out, host, before + 3); },
                        15s));
  ::kill(pid, SIGTERM);
  int status = 0;
  pid_t reaped = 0;
  for (auto end = Clock::now() + 8s; reaped == 0 && Clock::now() < end;) {
    reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(20ms);
  }
  if (reaped != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "still running 8 s after SIGTERM";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(agent.Events("stopped: signal received (terminated)").size(), 1u);
}

// The choice of the aggregator: a port outside 1-65535 fails resolution and the next URI is
// used; a SIGTERM while no URI answers yet ends the choice and the agent in order.
TEST(AgentE2E, AggregatorChoiceEdges) {
  std::thread bad_port([] {
    const uint64_t host = 9904;
    Agent agent(host);
    std::string udp;
    auto listener = StartUdpListener(udp);
    Proc p(agent.Args("127.0.0.1:99999," + udp), kLoopbackMetadata);
    ASSERT_TRUE(p.WaitForErr("Using aggregator URI " + udp, 10s)) << p.Err();
    EXPECT_TRUE(Proc::Has(p.Err(),
                          "Ignoring aggregator URI 127.0.0.1:99999: address 127.0.0.1:99999: "
                          "invalid port\n"))
        << p.Err();
    EXPECT_TRUE(listener->WaitFor(
        [&](const std::string& out, const std::string&) { return HasCpuSamples(out, host, 1); },
        10s));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(8s), 0) << p.Err();
  });
  std::thread stop_while_choosing([] {
    Agent agent(9905);
    TempDir sock;
    Proc p(agent.Args(sock / "not-yet.sock"), kLoopbackMetadata);
    ASSERT_TRUE(p.WaitForErr("starting, sending to", 15s)) << p.Err();
    std::this_thread::sleep_for(1s);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(8s), 0) << p.Err();
    EXPECT_TRUE(Proc::Has(p.Err(), "exiting on terminated [event:sent] [extra:clean]")) << p.Err();
    EXPECT_FALSE(Proc::Has(p.Err(), "No valid aggregator URIs")) << p.Err();
  });
  bad_port.join();
  stop_while_choosing.join();
}

}  // namespace
