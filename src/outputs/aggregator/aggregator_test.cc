/*
 * Runs the aggregator output inside the real shipping task and checks which address it chooses,
 * what it logs and what is delivered. ShipTo builds the output and blocks in outputs::Ship, so
 * tests that must act meanwhile run it on a thread, feed the SampleQueue, close it and join.
 * RecLogger collects the log lines, and UdpReceiver serves as a loopback aggregator whose frames
 * are decoded again. Timing tests advance a fake clock; the others use a zero deadline or an
 * address that works at the first probe.
 */
#include "outputs/aggregator/aggregator.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/fatal_error.h"
#include "base/unique_fd.h"
#include "core/task/go.h"
#include "eventually.h"
#include "outputs/aggregator/decode.h"
#include "outputs/shipping.h"

namespace qn::aggregator {
namespace {

using namespace std::chrono_literals;
using outputs::ExitQueue;
using outputs::kCheckinName;
using telemetry::SampleQueue;

// Fatalln records and returns instead of ending the process, so the output goes on to throw
// qn::FatalError, which the tests can catch. The mutex lets a test read the lines while the
// shipping thread logs.
struct RecLogger final : SenderLogger {
  task::Clock* clock = nullptr;
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  task::MonoTime using_at;         // guarded by mu
  void Fatalln(std::string_view t) override {
    std::lock_guard l(mu);
    lines.push_back("FATAL " + std::string(t));
  }
  void Printf(std::string_view t) override {
    std::lock_guard l(mu);
    lines.emplace_back(t);
    // Takes the time as the line is logged, since the test's thread may move the clock before it
    // sees the line.
    if (t.starts_with("Using") && clock != nullptr) using_at = clock->Monotonic();
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu);
    return lines;
  }
};

// The shipping task with `outputs` (the open ones) and then the aggregator output, as the
// agent runs it.
struct TestOptions {
  ChoiceOptions choice;
  checkin::Registry* registry = nullptr;
  std::vector<outputs::Output*> outputs;
};

// Returns when the shipping task ends, or passes on what it throws. The list holds plain pointers:
// the aggregator lives in this frame, and the open outputs must outlive the call.
void ShipTo(const std::vector<std::string>& uris, bool binary, std::string_view agent_name,
            SampleQueue& q, ExitQueue* exit_q, const TestOptions& o) {
  std::unique_ptr<outputs::Output> aggregator =
      NewAggregatorOutput(uris, binary, agent_name, o.choice);
  std::vector<outputs::Output*> list = o.outputs;
  list.push_back(aggregator.get());
  outputs::Ship(q, list, exit_q, {.registry = o.registry, .clock = o.choice.sender.clock});
}

struct UdpReceiver {
  UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  std::string addr;
  UdpReceiver() {
    // The port stays 0, so the kernel picks a free one and getsockname reads it back for addr.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    // Bounds each receive to 5 seconds, so a missing datagram fails the test instead of hanging
    // it.
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  // Returns 0 for an empty datagram, such as the probe, and -1 on failure or timeout. out is empty
  // in both cases, so only the result tells them apart.
  ssize_t Recv(std::string& out) {
    out.resize(2048);
    ssize_t n = ::recv(fd.get(), out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return n;
  }
};

// Makes the directory but not the leaf, so connecting to the path fails until a test binds a
// socket there.
std::string TempPath(const char* leaf) {
  std::string t = "/tmp/qn-ship-XXXXXX";
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t + "/" + leaf;
}

// No aggregator on the Unix socket: the first URI is retried until the shared 4-second deadline,
// then skipped; UDP is used and the samples arrive there.
TEST(AggregatorOutputTest, FallsBackToUdpAfterTheDeadline) {
  task::FakeClock clock;
  checkin::Registry registry(clock);
  RecLogger log;
  log.clock = &clock;
  UdpReceiver rx;
  const std::string sock = TempPath("ipc.gob");
  SampleQueue q(10);
  ExitQueue exit_q(1);
  TestOptions o;
  o.choice.logger = &log;
  o.registry = &registry;
  o.choice.sender.clock = &clock;
  std::atomic<bool> done{false};
  const task::MonoTime start = clock.Monotonic();
  task::Thread t = task::Go("ship", [&] {
    ShipTo({sock, rx.addr}, true, "qn-os-metrics", q, &exit_q, o);
    done = true;
  });
  while (log.Lines().size() < 2) {
    // Advancing only once the task sleeps on the clock keeps the fake time in step with its
    // retries.
    ASSERT_TRUE(clock.WaitForSleepers(1)) << "the shipping task is not waiting";
    ASSERT_LT(clock.Monotonic() - start, 10s) << "no aggregator chosen within 10 fake seconds";
    clock.Advance(100ms);
  }
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Ignoring aggregator URI " + sock + ": UnixClient.Write: cannot connect");
  EXPECT_EQ(lines[1], "Using aggregator URI " + rx.addr);
  // With a 300 ms retry, the probe at 3.9 s still sleeps and the one at 4.2 s gives up on the
  // socket. The upper bound allows for one retry plus one 100 ms step.
  EXPECT_GE(log.using_at - start, 4s);
  EXPECT_LT(log.using_at - start, 4s + 400ms);
  EXPECT_EQ(registry.getState(kCheckinName), "Started");

  std::string d;
  ASSERT_EQ(rx.Recv(d), 0);  // the probe
  telemetry::Sample s;
  s.Host = 9;
  s.Timestamp = ts::Ts(1000);  // long past: sent at once
  s.Add("os.cpu.util_pml", 125, 'g');
  ASSERT_TRUE(q.Put(std::move(s)));
  q.Close();
  ASSERT_TRUE(qn::testing::Eventually(
      [&] {
        // The clock must keep moving, because the task may still be waiting on fake time.
        clock.Advance(10ms);
        return done.load();
      },
      "the shipping task's end after its queue closed"));
  t.Join();
  ASSERT_GT(rx.Recv(d), 0);
  std::vector<DecodedObservation> obs;
  ASSERT_TRUE(DecodeFrame(d, obs).ok());
  // The added metric and the sent count, which the last test names in full.
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_TRUE(exit_q.TryGet().has_value());
  EXPECT_EQ(registry.getState(kCheckinName), "ExitedOK");
  EXPECT_TRUE(log.Lines().back().starts_with("sendGobsToAggregatorPacket(" + rx.addr +
                                             ") (exiting): cntMetrics=2  "));
}

// A shutdown while the only aggregator does not accept connections yet: closing the queue ends
// the choice at the next retry, with the exit signal and without the fatal line.
TEST(AggregatorOutputTest, ClosingTheQueueEndsTheChoice) {
  task::FakeClock clock;
  checkin::Registry registry(clock);
  RecLogger log;
  const std::string sock = TempPath("ipc.gob");
  SampleQueue q(10);
  ExitQueue exit_q(1);
  TestOptions o;
  o.choice.logger = &log;
  o.registry = &registry;
  o.choice.sender.clock = &clock;
  std::atomic<bool> done{false};
  std::string fatal;
  task::Thread t = task::Go("ship", [&] {
    try {
      ShipTo({sock}, true, "qn-os-metrics", q, &exit_q, o);
    } catch (const qn::FatalError& e) {
      fatal = e.message();
    }
    done = true;
  });
  // Three steps of 300 ms reach 0.9 s, so the deadline cannot be what ends the choice.
  for (int i = 0; i < 3; ++i) {  // a second into the 4-second window
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(300ms);
  }
  q.Close();
  ASSERT_TRUE(qn::testing::Eventually(
      [&] {
        clock.Advance(100ms);
        return done.load();
      },
      "the shipping task's end after its queue closed"));
  t.Join();
  EXPECT_EQ(fatal, "");
  // The whole log is compared, which rules out an "Ignoring" or "FATAL" line as well.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "SendToAggregator: samples queue closed before an aggregator was "
                             "chosen"});
  EXPECT_TRUE(exit_q.TryGet().has_value());
  EXPECT_EQ(registry.getState(kCheckinName), "ExitedOK");
}

TEST(AggregatorOutputTest, NoUsableUriIsFatal) {
  checkin::Registry registry;
  RecLogger log;
  SampleQueue q(1);
  TestOptions o;
  o.choice.logger = &log;
  o.registry = &registry;
  // With no time allowed, the first failed probe of each URI is final and the choice does not
  // sleep on the real clock.
  o.choice.deadline = 0s;
  // An empty list, then two addresses that fail differently: no socket at the path, and a port
  // that is not a number, so no client is made.
  for (std::vector<std::string> uris :
       {std::vector<std::string>{},
        std::vector<std::string>{TempPath("none.sock"), "127.0.0.1:x"}}) {
    log.lines.clear();
    try {
      ShipTo(uris, true, "a", q, nullptr, o);
      FAIL();
    } catch (const qn::FatalError& e) {
      EXPECT_EQ(e.message(), "No valid aggregator URIs");
    }
    EXPECT_EQ(log.Lines().back(), "FATAL No valid aggregator URIs");
    // One "Ignoring" line per URI plus the fatal one: 1 for the empty list, 3 for the second.
    EXPECT_EQ(log.Lines().size(), uris.size() + 1);
    EXPECT_EQ(registry.getState(kCheckinName), "Exited");
  }
}

TEST(AggregatorOutputTest, TextProtocolRefusesTheUnixSocket) {
  checkin::Registry registry;
  RecLogger log;
  const std::string path = TempPath("ipc.gob");
  UniqueFd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  // Listening is enough for the probe to connect, so the refusal comes from making the text
  // sender, after the choice.
  ASSERT_EQ(::listen(l.get(), 4), 0);
  SampleQueue q(1);
  ExitQueue exit_q(1);
  TestOptions o;
  o.choice.logger = &log;
  o.registry = &registry;
  try {
    ShipTo({path, "127.0.0.1:8034"}, false, "a", q, &exit_q, o);
    FAIL();
  } catch (const qn::FatalError& e) {
    EXPECT_EQ(e.message(), "plain over unix socket not yet supported");
  }
  // The second address is not tried: a sender that cannot be made does not send the choice on to
  // the next URI.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Using aggregator URI " + path});
  EXPECT_TRUE(exit_q.TryGet().has_value());
  EXPECT_EQ(registry.getState(kCheckinName), "Exited");
  ::unlink(path.c_str());
}

// An open output and no aggregator: an empty list (or "none", the option's word for it) says so
// in one line, an unusable one is logged once and is not fatal; the samples reach the open
// output, which is closed at the end.
TEST(AggregatorOutputTest, OpenOutputsWithoutAggregator) {
  struct Rec final : outputs::Output {
    std::atomic<int> puts{0};
    std::atomic<bool> closed{false};
    void Put(const telemetry::Sample&) override { ++puts; }
    void Close(std::chrono::steady_clock::time_point) override { closed = true; }
  };
  for (std::vector<std::string> uris :
       {std::vector<std::string>{}, std::vector<std::string>{"none"},
        std::vector<std::string>{TempPath("none.sock")}}) {
    checkin::Registry registry;
    RecLogger log;
    Rec out;
    SampleQueue q(10);
    ExitQueue exit_q(1);
    TestOptions o;
    o.choice.logger = &log;
    o.registry = &registry;
    o.choice.deadline = 0s;
    o.outputs = {&out};
    task::Thread t = task::Go("ship", [&] { ShipTo(uris, true, "qn-os-metrics", q, &exit_q, o); });
    // Waits for the choice to finish before closing the queue; closing earlier could end it with
    // the "queue closed" line instead.
    ASSERT_TRUE(qn::testing::Eventually(
        [&] {
          std::vector<std::string> lines = log.Lines();
          return !lines.empty() && lines.back().find("open outputs only") != std::string::npos;
        },
        "the choice's end"));
    telemetry::Sample s;
    s.Add("os.cpu.util_pml", 125, 'g');
    ASSERT_TRUE(q.Put(std::move(s)));
    q.Close();
    t.Join();
    EXPECT_EQ(out.puts, 1);
    EXPECT_TRUE(out.closed);
    EXPECT_TRUE(exit_q.TryGet().has_value());
    EXPECT_EQ(registry.getState(kCheckinName), "ExitedOK");
    if (uris.empty() || uris[0] == "none") {
      EXPECT_EQ(log.Lines(),
                std::vector<std::string>{"No aggregator URI: sending to the open outputs only"});
    } else {
      EXPECT_EQ(log.Lines().back(), "No valid aggregator URIs: sending to the open outputs only");
      EXPECT_EQ(log.Lines().size(), 2u);
    }
  }
}

// With an aggregator and an open output, every sample reaches both, the open output first, and
// the aggregator's sent count (the values the sample held) reaches the open output too.
TEST(AggregatorOutputTest, OpenOutputAndAggregatorBothGetTheSampleAndTheSentCount) {
  // Merges the points of every Put by name. The map has no lock, so it is read only after Join.
  struct Rec final : outputs::Output {
    std::map<std::string, double> values;
    void Put(const telemetry::Sample& s) override {
      for (const auto& [name, sp] : s.Points) values[name] = sp.Value;
    }
    void Close(std::chrono::steady_clock::time_point) override {}
  } out;
  checkin::Registry registry;
  RecLogger log;
  UdpReceiver rx;
  SampleQueue q(10);
  TestOptions o;
  o.choice.logger = &log;
  o.registry = &registry;
  o.outputs = {&out};
  task::Thread t =
      task::Go("ship", [&] { ShipTo({rx.addr}, true, "qn-os-metrics", q, nullptr, o); });
  ASSERT_TRUE(qn::testing::Eventually([&] { return !log.Lines().empty(); }, "the choice"));
  telemetry::Sample s;
  s.Host = 9;
  s.Timestamp = ts::Ts(1000);  // long past: sent at once
  s.Add("os.cpu.util_pml", 125, 'g');
  s.Add("os.cpu.loadavg", 2, 'g');
  ASSERT_TRUE(q.Put(std::move(s)));
  q.Close();
  t.Join();
  // The count is 2 because it covers the two metrics added, not itself. The dashes of the agent
  // name become underscores in its key.
  const std::map<std::string, double> want = {{"agents.qn_os_metrics.metrics_sent.count", 2},
                                              {"os.cpu.loadavg", 2},
                                              {"os.cpu.util_pml", 125}};
  EXPECT_EQ(out.values, want);
  std::string d;
  ASSERT_EQ(rx.Recv(d), 0);  // the probe
  ASSERT_GT(rx.Recv(d), 0);
  std::vector<DecodedObservation> obs;
  ASSERT_TRUE(DecodeFrame(d, obs).ok());
  std::map<std::string, double> sent;
  // Keying by name makes the comparison independent of the order in the frame.
  for (const DecodedObservation& ob : obs) sent[ob.name] = ob.value;
  EXPECT_EQ(sent, want);
}

}  // namespace
}  // namespace qn::aggregator
