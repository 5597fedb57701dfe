// The listener program against the real senders over a real Unix socket and a real UDP port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/unique_fd.h"
#include "child_process.h"
#include "core/task/go.h"
#include "outputs/aggregator/sender.h"
#include "outputs/shipping.h"

namespace qn::aggregator {
namespace {

using namespace std::chrono_literals;

using Proc = qn::testing::ChildProcess;
using telemetry::SampleQueue;

// Ships `q` through the sender for `uri` until the queue is closed, as the agent's shipping task
// does.
void Send(SampleQueue& q, std::string_view uri, bool binary, std::string_view agent) {
  checkin::Registry registry;
  std::unique_ptr<outputs::Output> out = NewSender(uri, binary, agent, nullptr);
  outputs::Output* list[] = {out.get()};
  outputs::Ship(q, list, nullptr, {.registry = &registry});
}

std::string ListenerPath() {
  const char* bin = std::getenv("QN_BINARY_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/bin/qn-aggregator-listener";
}

std::string TempSocket() {
  std::string t = "/tmp/qn-listener-XXXXXX";
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t + "/ipc.gob";
}

size_t Lines(const std::string& s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// The UDP address the listener reported.
std::string UdpAddr(const std::string& err) {
  const std::string key = "listening on udp ";
  size_t at = err.find(key);
  if (at == std::string::npos) return "";
  size_t end = err.find('\n', at);
  return err.substr(at + key.size(), end - at - key.size());
}

telemetry::Sample MakeSample(uint64_t host, uint32_t ts, std::string_view prefix, int n) {
  telemetry::Sample s;
  s.Host = host;
  s.Timestamp = ts::Ts(ts);
  for (int i = 0; i < n; ++i) {
    s.Add(fmt::format("{}{}", prefix, i), i * 1.25, i % 2 == 0 ? 'g' : 'd');
  }
  s.Add(std::string(prefix) + "wait", 1500000, 't');
  return s;
}

using Row = std::tuple<uint64_t, uint32_t, std::string, double, std::string>;

std::multiset<Row> Parse(const std::string& out) {
  std::multiset<Row> rows;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    auto j = nlohmann::json::parse(out.substr(start, nl - start));
    rows.emplace(j["host"].get<uint64_t>(), j["ts"].get<uint32_t>(), j["name"].get<std::string>(),
                 j["value"].get<double>(), j["type"].get<std::string>());
    start = nl + 1;
  }
  return rows;
}

void Expect(std::multiset<Row>& want, const telemetry::Sample& s, bool text,
            std::string_view agent) {
  for (const auto& [name, sp] : s.Points) {
    want.emplace(s.Host, text ? 0 : s.Timestamp.value(), name, sp.Value,
                 std::string(1, static_cast<char>(sp.Type)));
  }
  want.emplace(s.Host, text ? 0 : s.Timestamp.value(),
               fmt::format("agents.{}.metrics_sent.count", agent),
               static_cast<double>(s.GetNumMetrics()), "c");
}

// Binary frames over the Unix stream socket and over UDP, text lines over UDP: the listener
// prints exactly the values that were sent, and a malformed frame on one connection neither
// stops it nor disturbs the others.
TEST(ListenerTest, DecodesWhatTheSendersWrite) {
  const std::string sock = TempSocket();
  Proc l({ListenerPath(), "-unix", sock, "-udp", "127.0.0.1:0", "-json"});
  ASSERT_TRUE(l.WaitFor([](auto&, auto& err) { return !UdpAddr(err).empty(); })) << l.Err();
  const std::string udp = UdpAddr(l.Err());

  std::multiset<Row> want;
  {  // a stream sample big enough for several frames
    SampleQueue q(4);
    telemetry::Sample s = MakeSample(7, 1600000000, "os.stream.a_rather_long_metric_name_", 400);
    Expect(want, s, false, "qn_os_metrics");
    ASSERT_TRUE(q.Put(std::move(s)));
    q.Close();
    Send(q, sock, true, "qn-os-metrics");
  }
  {  // datagrams: of an earlier second, sent at once and split into 508-byte frames
    SampleQueue q(4);
    telemetry::Sample s = MakeSample(8, 1600000001, "os.packet.", 60);
    Expect(want, s, false, "qn_os_metrics");
    ASSERT_TRUE(q.Put(std::move(s)));
    q.Close();
    Send(q, udp, true, "qn-os-metrics");
  }
  {  // text lines
    SampleQueue q(4);
    telemetry::Sample s = MakeSample(9, 1600000002, "os.text.", 60);
    Expect(want, s, true, "a");
    ASSERT_TRUE(q.Put(std::move(s)));
    q.Close();
    Send(q, udp, false, "a");
  }
  {  // garbage on its own connection
    UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock.c_str(), sizeof(sa.sun_path) - 1);
    ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(::write(c.get(), "\x00\x05zzzzzzzzzzzzzzzz", 18), 18);
  }
  ASSERT_TRUE(l.WaitFor([&](auto& out, auto& err) {
    return Lines(out) >= want.size() && err.find("closing it") != std::string::npos;
  })) << Lines(l.Out())
      << " of " << want.size() << "\n"
      << l.Err();
  EXPECT_EQ(l.Stop(), 0);
  EXPECT_EQ(Parse(l.Out()), want);
  const std::string err = l.Err();
  EXPECT_NE(err.find("unix connection 2: frame length 5 is shorter than the 16-byte header; "
                     "closing it"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(fmt::format("observations={} errors=1", want.size())), std::string::npos)
      << err;
  EXPECT_NE(::access(sock.c_str(), F_OK), 0);  // the listener removed its socket
}

// The stream sender keeps working when the aggregator restarts: the write that finds the old
// connection dead is lost, and the next one reconnects.
TEST(ListenerTest, StreamSenderReconnectsAfterListenerRestart) {
  const std::string sock = TempSocket();
  SampleQueue q(4);
  task::Thread sender = task::Go("sender", [&] { Send(q, sock, true, ""); });

  auto one = [](int i) {
    telemetry::Sample s;
    s.Host = 1;
    s.Timestamp = ts::Ts(1600000000 + i);
    s.Add(fmt::format("os.seq.{}", i), i, 'g');
    return s;
  };
  auto first = std::make_unique<Proc>(std::vector<std::string>{ListenerPath(), "-unix", sock});
  ASSERT_TRUE(
      first->WaitFor([](auto&, auto& err) { return err.find("listening") != std::string::npos; }));
  ASSERT_TRUE(q.Put(one(0)));
  ASSERT_TRUE(first->WaitFor([](auto& out, auto&) { return Lines(out) == 1; }));
  EXPECT_EQ(first->Stop(), 0);
  EXPECT_EQ(first->Out(), "1 1600000000 os.seq.0 0 g\n");

  Proc second({ListenerPath(), "-unix", sock});
  ASSERT_TRUE(
      second.WaitFor([](auto&, auto& err) { return err.find("listening") != std::string::npos; }));
  int i = 1;
  bool arrived = false;
  for (; i < 10 && !arrived; ++i) {
    ASSERT_TRUE(q.Put(one(i)));
    arrived = second.WaitFor([](auto& out, auto&) { return Lines(out) >= 1; }, 500ms);
  }
  EXPECT_TRUE(arrived);
  EXPECT_LE(i, 3);  // at most the first write after the restart is lost
  q.Close();
  sender.Join();
  EXPECT_EQ(second.Stop(), 0);
}

}  // namespace
}  // namespace qn::aggregator
