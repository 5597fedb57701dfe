// The agent's path from its collectors to what leaves it, over a fixture /proc and /sys tree
// (copied from a real host) during four seconds of a fake clock: the bytes sent to the
// aggregator (binary frames on a stream, binary datagrams, text datagrams) and the /metrics
// answer, compared with golden files.
//
// The collectors are the task table's own bodies, each on its own task with its own tick queue;
// the test hands out each second's ticks one collector at a time, in table order, and
// passes each sample on only once the one before reached the outputs, so that the samples reach
// the shipping task in the same order on every run. The shipping task, the event detection
// between the disk and memory collectors and the outputs are the agent's own. Left out, because
// they read the live machine: the netlink socket dump (the socket table and the TCP tally of the
// fixture are read instead, as the socket collector does when netlink fails), disk usage (statfs
// of the mounted file systems), the clock synchronisation state (a fixed adjtimex answer), the
// missed-tick count of the real ticker and the cloud tasks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/timex.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/options.h"
#include "agent/shutdown.h"
#include "agent/task_table.h"
#include "base/unique_fd.h"
#include "checkin/checkin.h"
#include "collect/collector.h"
#include "outputs/aggregator/aggregator.h"
#include "outputs/aggregator/sender.h"
#include "outputs/shipping.h"
#include "core/task/clock.h"
#include "core/task/go.h"
#include "core/task/registry.h"
#include "core/ts/ts.h"
#include "golden.h"
#include "outputs/prometheus/prometheus.h"
#include "sys/stats/operator.h"
#include "sys/stats/sockets.h"

namespace qn::golden {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using telemetry::Sample;
using telemetry::SampleQueue;

constexpr uint64_t kHost = 42;
constexpr int kSeconds = 4;
const task::WallTime kT0{std::chrono::seconds(1'700'000'000)};
constexpr auto kLimit = 30s;  // a wait this long has failed

// What the agent writes to its aggregator, per address.
class Wire {
 public:
  void Add(const std::string& uri, std::string_view bytes) {
    std::lock_guard lock(mu_);
    writes_[uri].emplace_back(bytes);
  }
  std::vector<std::string> Writes(const std::string& uri) {
    std::lock_guard lock(mu_);
    return writes_[uri];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> writes_;
};

// A client that records its writes: a stream for an address beginning with "/", datagrams
// otherwise. The empty write of the aggregator probe is not recorded.
class RecordingClient final : public aggregator::Client {
 public:
  RecordingClient(Wire& wire, std::string uri) : wire_(wire), uri_(std::move(uri)) {}
  std::string Addr() const override { return uri_; }
  Error Close() override { return Error(); }
  bool IsPacketOriented() const override { return !uri_.starts_with('/'); }
  void Reset() override {}
  aggregator::WriteResult Write(std::string_view bytes) override {
    if (!bytes.empty()) wire_.Add(uri_, bytes);
    return {bytes.size(), Error()};
  }

 private:
  Wire& wire_;
  std::string uri_;
};

class RecordingLogger final : public aggregator::SenderLogger {
 public:
  void Fatalln(std::string_view text) override { add("fatal: " + std::string(text)); }
  void Printf(std::string_view text) override { add(std::string(text)); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Counts the samples the shipping task has handed to the outputs before it.
class CountingOutput final : public outputs::Output {
 public:
  void Put(const Sample&) override {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  void Close(std::chrono::steady_clock::time_point) override {}
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t count_ = 0;
};

// A synchronised clock, 12.345 µs ahead, as a time daemon keeps it.
int FixedAdjtimex(struct timex* tx) {
  *tx = {};
  tx->status = STA_PLL | STA_NANO;
  tx->offset = 12345;
  tx->maxerror = 16500;
  tx->esterror = 250;
  return TIME_OK;
}

// The fixture tree in a folder of its own: testdata/tree, with the files that change each
// second laid over it from testdata/seconds/<i> (second 0 from the start).
class FixtureTree {
 public:
  FixtureTree() {
    root_ = fs::path(::testing::TempDir()) / fmt::format("qn-golden-{}", ::getpid());
    fs::remove_all(root_);
    fs::copy(fs::path(TestdataDir()) / "tree", root_, fs::copy_options::recursive);
    // Git keeps no empty folder: every block device gets the empty slaves folder it has on a
    // host (it is no device-mapper or RAID member).
    for (const fs::directory_entry& dev : fs::directory_iterator(root_ / "sys" / "block")) {
      fs::create_directories(dev.path() / "slaves");
    }
    Second(0);
  }
  ~FixtureTree() { fs::remove_all(root_); }

  void Second(int i) {
    fs::copy(fs::path(TestdataDir()) / "seconds" / std::to_string(i), root_,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  sys::Roots Roots() const {
    return sys::Roots::From((root_ / "proc").string(), (root_ / "sys").string());
  }

 private:
  fs::path root_;
};

// One collector body on its own task, fed one tick at a time. A tick is done once the body waits
// for the next one: its task shows a queue receive begun after the tick was handed over.
class Collector {
 public:
  using Body =
      std::function<void(SampleQueue& out, polytick::TickQueue& ticks, checkin::State& state)>;
  Collector(checkin::Registry& registry, const std::string& name, Body body)
      : name_(name), state_(registry.Start(name)) {
    thread_ = task::Go(name, [this, body = std::move(body)] {
      tid_.store(::gettid());
      body(out_, ticks_, *state_);
    });
  }
  ~Collector() { Stop(); }

  // Gives the body one tick and returns the samples it sent for it.
  std::vector<Sample> Tick(task::WallTime t) {
    const task::MonoTime given = task::RealClock().Monotonic();
    EXPECT_TRUE(ticks_.Put(t));
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!waitingSince(given)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << name_ << " did not finish its tick";
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::vector<Sample> got;
    while (std::optional<Sample> s = out_.TryGet()) got.push_back(std::move(*s));
    return got;
  }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    ticks_.Close();
    out_.Close();
    thread_.Join();
  }

 private:
  // Whether the body's task waits in a queue receive begun after `given`.
  bool waitingSince(task::MonoTime given) const {
    const pid_t tid = tid_.load();
    for (const task::TaskRecord& r : task::RunningTasks()) {
      if (r.tid != tid) continue;
      return r.waitOp != nullptr && std::string_view(r.waitOp) == "receive" &&
             r.waitingSince > given;
    }
    return false;
  }

  std::string name_;
  std::shared_ptr<checkin::State> state_;
  SampleQueue out_{64};
  polytick::TickQueue ticks_{1};
  std::atomic<pid_t> tid_{0};
  task::Thread thread_;
  bool stopped_ = false;
};

const agent::TaskRow& Row(std::string_view thread) {
  for (const agent::TaskRow& row : agent::TaskTable()) {
    if (row.thread == thread) return row;
  }
  ADD_FAILURE() << "no task table row " << thread;
  static const agent::TaskRow none;
  return none;
}

// GET /metrics on `address` (ADDR:PORT): the status line, the headers and the body.
std::string Scrape(const std::string& address) {
  const size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ADD_FAILURE() << "cannot connect to " << address;
    return "";
  }
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: golden\r\nConnection: close\r\n\r\n";
  if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ADD_FAILURE() << "cannot send the request";
    return "";
  }
  std::string answer;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

struct Outcome {
  std::vector<std::string> writes;  // to the aggregator, in order
  std::vector<std::string> log;     // the shipping task's lines
  std::string metrics;              // the /metrics answer after the last second
};

// Runs the collectors over the fixture for kSeconds seconds, shipping to the aggregator at
// `uri` (a stream for "/...", datagrams otherwise) with the binary or the text writer.
Outcome RunAgentPath(const std::string& uri, bool binary) {
  FixtureTree tree;
  const sys::Roots roots = tree.Roots();
  task::FakeClock clock(kT0 + 100ms);
  checkin::Registry registry;
  Wire wire;
  RecordingLogger logger;

  // The queues and the event detection between them, as the agent wires them.
  agent::Options options;
  options.use_api = false;
  auto ctx = std::make_shared<agent::TaskContext>(agent::TaskContext{.options = options});
  ctx->host = kHost;
  ctx->roots = roots;
  ctx->queues.samples = std::make_shared<SampleQueue>(64);
  ctx->queues.samplesOut = std::make_shared<SampleQueue>(64);
  ctx->queues.detectEventsExited = agent::newExitQueue();
  ctx->faultsToSend = std::make_shared<afd::EventQueue>(16);
  Result<std::unique_ptr<outputs::prometheus::PrometheusOutput>> prom =
      outputs::prometheus::PrometheusOutput::Start("127.0.0.1:0", kHost, clock);
  EXPECT_TRUE(prom.ok()) << prom.error().message();
  if (!prom.ok()) return {};
  const agent::TaskRow& detect = Row("detectEvents");
  (void)ctx->queues.detectEventsExited->Get();
  std::thread detector([&] { detect.run(*ctx); });

  // The shipping task with the Prometheus output and the aggregator.
  CountingOutput counter;
  aggregator::ChoiceOptions co;
  co.logger = &logger;
  co.sender.clock = &clock;
  co.sender.seed = [] { return uint64_t{1}; };
  co.sender.new_client = [&](std::string_view u) -> Result<std::unique_ptr<aggregator::Client>> {
    return std::unique_ptr<aggregator::Client>(
        std::make_unique<RecordingClient>(wire, std::string(u)));
  };
  std::unique_ptr<outputs::Output> aggr =
      aggregator::NewAggregatorOutput({uri}, binary, agent::kAgentName, co);
  const std::vector<outputs::Output*> outs = {prom->get(), &counter, aggr.get()};
  outputs::ShipOptions so;
  so.registry = &registry;
  so.clock = &clock;
  std::thread shipping([&] { outputs::Ship(*ctx->queues.samplesOut, outs, nullptr, so); });

  // The collectors, in table order.
  std::vector<std::unique_ptr<Collector>> collectors;
  std::vector<SampleQueue*> targets;
  auto add = [&](const std::string& thread, agent::WritesTo writesTo, Collector::Body body) {
    collectors.push_back(std::make_unique<Collector>(registry, thread, std::move(body)));
    targets.push_back(writesTo == agent::WritesTo::kSamples ? ctx->queues.samples.get()
                                                            : ctx->queues.samplesOut.get());
  };
  auto row = [&](const std::string& thread) {
    const agent::TaskRow& r = Row(thread);
    add(thread, r.writesTo,
        [&r, &roots, ctx](SampleQueue& out, polytick::TickQueue& ticks, checkin::State& state) {
          if (r.make != nullptr) {
            if (std::unique_ptr<collect::Collector> c = r.make(*ctx)) {
              collect::RunCollector(*c, out, ticks, state);
            }
          } else {
            r.collect(out, kHost, ticks, state, roots);
          }
        });
  };
  row("GetApiTraffic");
  row("GetProcessStatus");
  // The socket collector's table mode (the netlink dump reads the live machine).
  EXPECT_EQ(Row("GetSocketStatus").writesTo, agent::WritesTo::kSamplesOut);
  sys::stats::socketSource sockets(roots, false, clock, roots.Proc("net"));
  const size_t socketsAt = collectors.size();
  row("GetNetStatus");
  row("GetCpusFreq");
  row("GetLoadavg");
  row("GetDisksStatus");
  // GetDisksUsage: statfs of the live mounts.
  row("GetMemStatus");
  row("GetCpusStatus");
  add("GetOperatorStatus", Row("GetOperatorStatus").writesTo,
      [&roots](SampleQueue& out, polytick::TickQueue& ticks, checkin::State& state) {
        sys::stats::GetOperatorStatus(out, kHost, ticks, state, roots, FixedAdjtimex);
      });

  size_t shipped = 0;
  auto pass = [&](Sample s, SampleQueue* to) {
    EXPECT_TRUE(to->Put(std::move(s)));
    EXPECT_TRUE(counter.WaitFor(++shipped)) << "sample " << shipped << " did not reach the outputs";
    // Every output has it once the shipping task waits again (the aggregator, after the
    // counter, reads the clock for it).
    EXPECT_TRUE(clock.WaitForSleepers(1, kLimit)) << "the shipping task did not settle";
  };
  for (int i = 0; i < kSeconds; ++i) {
    tree.Second(i);
    const task::WallTime tick = kT0 + std::chrono::seconds(i);
    for (size_t c = 0; c < collectors.size(); ++c) {
      if (c == socketsAt) {
        Sample s;
        s.Host = kHost;
        s.Timestamp = ts::Ts(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(tick.time_since_epoch()).count()));
        Error err = sockets.Run(s);
        EXPECT_TRUE(err.ok()) << err.message();
        if (err.ok()) pass(std::move(s), ctx->queues.samplesOut.get());
      }
      for (Sample& s : collectors[c]->Tick(tick)) pass(std::move(s), targets[c]);
    }
    // The whole second passes: the Prometheus output publishes what was sent in it.
    clock.Advance(1s);
    EXPECT_TRUE(clock.WaitForSleepers(1, kLimit)) << "the shipping task did not settle";
  }

  Outcome o;
  o.metrics = Scrape((*prom)->LocalAddress());

  // The shutdown order: collectors, event detection, shipping.
  for (std::unique_ptr<Collector>& c : collectors) c->Stop();
  ctx->queues.samples->Close();
  detector.join();
  ctx->queues.samplesOut->Close();
  shipping.join();
  o.writes = wire.Writes(uri);
  o.log = logger.Lines();
  return o;
}

std::string Header(const Outcome& o, std::string_view what) {
  std::string out = fmt::format("# {}\n", what);
  for (const std::string& line : o.log) out += fmt::format("# log: {}\n", line);
  return out;
}

TEST(PipelineGolden, StreamFramesAndMetrics) {
  const Outcome o = RunAgentPath("/golden/aggregator.sock", true);
  std::string stream;
  for (const std::string& w : o.writes) stream += w;
  std::string out = Header(o, "binary frames on the aggregator's stream socket");
  DumpFrames(stream, out);
  EXPECT_TRUE(MatchesGolden("aggregator_stream.txt", out));
  EXPECT_TRUE(MatchesGolden("metrics.txt", o.metrics));
}

TEST(PipelineGolden, BinaryDatagrams) {
  const Outcome o = RunAgentPath("127.0.0.1:8034", true);
  std::string out = Header(o, "binary datagrams to the aggregator, one frame each");
  for (size_t i = 0; i < o.writes.size(); ++i) {
    out += fmt::format("datagram {}: {} bytes\n", i + 1, o.writes[i].size());
    DumpFrames(o.writes[i], out);
  }
  EXPECT_TRUE(MatchesGolden("aggregator_datagrams.txt", out));
}

TEST(PipelineGolden, TextDatagrams) {
  const Outcome o = RunAgentPath("127.0.0.1:8034", false);
  std::string out = Header(o, "text datagrams to the aggregator");
  for (size_t i = 0; i < o.writes.size(); ++i) {
    out += fmt::format("--- datagram {}: {} bytes\n", i + 1, o.writes[i].size());
    out += o.writes[i];
    if (!o.writes[i].ends_with('\n')) out += "\n--- (no final line feed)\n";
  }
  EXPECT_TRUE(MatchesGolden("aggregator_text.txt", out));
}

}  // namespace
}  // namespace qn::golden
