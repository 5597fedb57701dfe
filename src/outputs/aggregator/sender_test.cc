#include "outputs/aggregator/sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "base/fatal_error.h"
#include "core/task/go.h"
#include "eventually.h"
#include "outputs/aggregator/decode.h"
#include "outputs/shipping.h"

namespace qn::aggregator {
namespace {

using namespace std::chrono_literals;
using outputs::ExitQueue;
using telemetry::Sample;
using telemetry::SampleQueue;

// A client that records what it is asked to do; `fail` decides the outcome of a write.
struct Record {
  std::mutex mu;
  std::vector<std::string> writes;  // guarded by mu
  int resets = 0;                   // guarded by mu
  bool closed = false;              // guarded by mu
  std::function<WriteResult(std::string_view)> fail;

  size_t Writes() {
    std::lock_guard l(mu);
    return writes.size();
  }
};

class RecClient final : public Client {
 public:
  RecClient(std::shared_ptr<Record> r, bool packet) : r_(std::move(r)), packet_(packet) {}
  std::string Addr() const override { return "rec"; }
  Error Close() override {
    std::lock_guard l(r_->mu);
    r_->closed = true;
    return Error();
  }
  bool IsPacketOriented() const override { return packet_; }
  void Reset() override {
    std::lock_guard l(r_->mu);
    ++r_->resets;
  }
  WriteResult Write(std::string_view b) override {
    std::lock_guard l(r_->mu);
    if (r_->fail) {
      WriteResult w = r_->fail(b);
      if (!w.err.ok() || w.n < b.size()) {
        if (w.n > 0) r_->writes.emplace_back(b.substr(0, w.n));  // what reached the peer
        return w;
      }
    }
    r_->writes.emplace_back(b);
    return {b.size(), Error()};
  }

 private:
  std::shared_ptr<Record> r_;
  bool packet_;
};

struct RecLogger final : SenderLogger {
  std::mutex mu;
  std::vector<std::string> lines;
  void Fatalln(std::string_view t) override {
    std::lock_guard l(mu);
    lines.push_back("FATAL " + std::string(t));
  }
  void Printf(std::string_view t) override {
    std::lock_guard l(mu);
    lines.emplace_back(t);
  }
};

SenderOptions With(std::shared_ptr<Record> r, bool packet) {
  SenderOptions o;
  o.new_client = [r, packet](std::string_view) -> Result<std::unique_ptr<Client>> {
    return std::unique_ptr<Client>(std::make_unique<RecClient>(r, packet));
  };
  return o;
}

// Ships `q` through the sender for `uri` until the queue is closed, as the shipping task does
// with the sender as its only output.
void RunSender(SampleQueue& q, ExitQueue* exit_q, std::string_view uri, bool binary,
               std::string_view agent, SenderLogger* logger, const SenderOptions& o) {
  checkin::Registry registry;
  std::unique_ptr<outputs::Output> out = NewSender(uri, binary, agent, logger, o);
  outputs::Output* list[] = {out.get()};
  outputs::Ship(q, list, exit_q, {.registry = &registry, .clock = o.clock, .close_budget = 0s});
}

Sample MakeSample(size_t n, std::string_view prefix = "os.test.metric_with_a_long_name_",
                  uint32_t ts = 1600000000, uint64_t host = 7) {
  Sample s;
  s.Host = host;
  s.Timestamp = ts::Ts(ts);
  for (size_t i = 0; i < n; ++i) s.Add(fmt::format("{}{:03}", prefix, i), double(i) + 0.5, 'g');
  return s;
}

// The values of the frames in `writes`, each frame at most `max` bytes. A frame cut short (the
// end of a write that failed part-way) is allowed only with `cut_ok` and adds nothing.
std::map<std::string, double> DecodeFrames(const std::vector<std::string>& writes, size_t max,
                                           bool cut_ok = false) {
  std::map<std::string, double> got;
  for (const std::string& w : writes) {
    std::vector<DecodedObservation> obs;
    std::string_view in = w;
    while (!in.empty()) {
      Result<size_t> r = DecodeFrame(in, obs);
      EXPECT_TRUE(r.ok() && (*r > 0 || cut_ok));
      if (!r.ok() || *r == 0) break;
      EXPECT_LE(*r, max);
      in.remove_prefix(*r);
    }
    for (auto& o : obs) got[o.name] = o.value;
  }
  return got;
}

TEST(TextSenderTest, SplitsSamplesIntoDatagramsAndCountsThem) {
  auto rec = std::make_shared<Record>();
  RecLogger log;
  SampleQueue q(10);
  ExitQueue exit_q(1);
  ASSERT_TRUE(q.Put(MakeSample(40)));
  ASSERT_TRUE(q.Put(Sample{}));  // no values: skipped
  q.Close();
  RunSender(q, &exit_q, "127.0.0.1:1", false, "qn-os-metrics", &log, With(rec, true));

  EXPECT_TRUE(exit_q.TryGet().has_value());
  EXPECT_TRUE(rec->closed);
  ASSERT_GT(rec->writes.size(), 2u);
  std::map<std::string, double> got;
  std::string last;  // the name written last
  size_t bytes = 0;
  for (size_t i = 0; i < rec->writes.size(); ++i) {
    const std::string& w = rec->writes[i];
    bytes += w.size();
    EXPECT_EQ(w.back() == '\n', i + 1 == rec->writes.size()) << i;
    if (i + 1 < rec->writes.size()) {
      EXPECT_GE(w.size(), 508u);
    }
    std::string_view in = w;
    while (!in.empty()) {
      size_t nl = in.find('\n');
      Result<DecodedObservation> d = DecodeTextLine(in.substr(0, nl));
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_EQ(d->host, 7u);
      got[d->name] = d->value;
      last = d->name;
      in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    }
  }
  EXPECT_EQ(got.size(), 41u);
  EXPECT_EQ(got["agents.qn_os_metrics.metrics_sent.count"], 40);
  EXPECT_EQ(last, "agents.qn_os_metrics.metrics_sent.count");
  EXPECT_EQ(got["os.test.metric_with_a_long_name_039"], 39.5);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            fmt::format("SendToAggregator(rec) (exiting): cntMetrics=41  cntBytes={}  "
                        "cntWrites={}  cntWriteErrors=0 (last error: <nil>)",
                        bytes, rec->writes.size()));
}

// The text sender takes only packet-oriented clients; a client that cannot be made is fatal.
// Either way the client made, if any, is closed.
TEST(SenderTest, RefusedAndFailedClientsAreFatal) {
  auto rec = std::make_shared<Record>();
  try {
    (void)NewSender("/x", false, "a", nullptr, With(rec, false));
    FAIL();
  } catch (const qn::FatalError& e) {
    EXPECT_EQ(e.message(), "plain over unix socket not yet supported");
  }
  EXPECT_TRUE(rec->closed);

  RecLogger log;
  SenderOptions o;
  o.new_client = [](std::string_view) -> Result<std::unique_ptr<Client>> {
    return Error("lookup nowhere: no such host");
  };
  EXPECT_THROW((void)NewSender("nowhere:1", true, "a", &log, o), qn::FatalError);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "FATAL unable to create client for nowhere:1 : lookup nowhere: no such host");
}

// The frames of the samples handed over together leave in one write. A write that fails
// part-way counts as the frames' own writes would have: those written count as written, the one
// cut short counts the error and resets the client, and the rest go on in a write of their own.
TEST(StreamSenderTest, SplitsIntoFramesAndResetsAfterFailedWrites) {
  auto rec = std::make_shared<Record>();
  std::vector<size_t> asked;  // the length of each write
  rec->fail = [&asked](std::string_view b) -> WriteResult {
    asked.push_back(b.size());
    if (asked.size() == 1) return {7711 + 100, Error()};  // into the second frame
    if (asked.size() == 2) return {0, Error("write unix /x: broken pipe")};
    return {b.size(), Error()};
  };
  RecLogger log;
  SampleQueue q(10);
  ASSERT_TRUE(q.Put(MakeSample(400)));
  ASSERT_TRUE(q.Put(MakeSample(10, "os.small.")));
  q.Close();
  RunSender(q, nullptr, "/x", true, "", &log, With(rec, false));

  // 400 values of 45 bytes per record: 171 per 7735-byte frame (7711 bytes used), so 3 frames
  // (the third of 58 values, 2626 bytes), then 1 frame of 10 values (236 bytes): all in the
  // first write.
  // The first frame got through; the second was cut short; the third met the broken pipe; the
  // fourth went in a write of its own.
  EXPECT_EQ(asked, (std::vector<size_t>{18284, 2626 + 236, 236}));
  EXPECT_EQ(rec->resets, 2);
  std::map<std::string, double> got = DecodeFrames(rec->writes, kMaxStreamFrame, true);
  EXPECT_EQ(got.size(), 171u + 10);  // frames 2 (171 values) and 3 (58) were lost
  EXPECT_FALSE(got.contains("agents..metrics_sent.count"));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("sendGobsToAggregatorStream(rec) (exiting): cntMetrics=410  "
                              "cntBytes=18284  cntWrites=4  cntWriteErrors=2 (last error: "
                              "write unix /x: broken pipe)"),
            std::string::npos)
      << log.lines[0];

  // A cut that ends the frame it is in counts that frame as written and the next as failed.
  rec = std::make_shared<Record>();
  asked.clear();
  rec->fail = [&asked](std::string_view b) -> WriteResult {
    asked.push_back(b.size());
    if (asked.size() == 1) return {7711, Error()};
    return {b.size(), Error()};
  };
  RecLogger log2;
  SampleQueue q2(10);
  ASSERT_TRUE(q2.Put(MakeSample(400)));
  q2.Close();
  RunSender(q2, nullptr, "/x", true, "", &log2, With(rec, false));
  EXPECT_EQ(rec->resets, 1);
  EXPECT_EQ(DecodeFrames(rec->writes, kMaxStreamFrame).size(), 171u + 58);
  ASSERT_EQ(log2.lines.size(), 1u);
  EXPECT_NE(log2.lines[0].find("cntWrites=3  cntWriteErrors=1 (last error: error sending gob "
                               "(171 obs 7711 bytes) to aggregator: sent 0 bytes)"),
            std::string::npos)
      << log2.lines[0];
}

// A name too long for its length byte costs only its own value; the sent count, which counts
// it, is written after the others.
TEST(StreamSenderTest, OverlongNameCostsOnlyItsOwnValue) {
  auto rec = std::make_shared<Record>();
  SampleQueue q(1);
  Sample s = MakeSample(20, "os.x.");
  s.Add(std::string(300, 'n'), 1, 'g');
  ASSERT_TRUE(q.Put(std::move(s)));
  q.Close();
  RunSender(q, nullptr, "/x", true, "agent", nullptr, With(rec, false));
  std::map<std::string, double> got = DecodeFrames(rec->writes, kMaxStreamFrame);
  EXPECT_EQ(got.size(), 21u);
  EXPECT_EQ(got["agents.agent.metrics_sent.count"], 21);
  std::vector<DecodedObservation> obs;
  ASSERT_EQ(rec->writes.size(), 1u);
  ASSERT_TRUE(DecodeFrame(rec->writes[0], obs).ok());
  EXPECT_EQ(obs.back().name, "agents.agent.metrics_sent.count");
}

// Every sender hands each sample back to the pool it came from once written, an empty one too,
// and a recycled sample is written like a new one: only this round's values, the sent count
// among them.
TEST(SenderTest, HandsSamplesBackToTheirPool) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary stream" : "text");
    auto pool = telemetry::SamplePool::New(2);
    auto run = [&](std::vector<std::pair<std::string, double>> values) {
      auto rec = std::make_shared<Record>();
      SampleQueue q(10);
      Sample s = pool->Take(7, ts::Ts(1600000000));
      for (const auto& [name, v] : values) s.Put(name, v, 'g');
      EXPECT_TRUE(q.Put(std::move(s)));
      EXPECT_TRUE(q.Put(pool->Take(7, ts::Ts(1600000000))));  // no values
      q.Close();
      std::map<std::string, double> got;
      if (binary) {
        RunSender(q, nullptr, "/x", true, "a", nullptr, With(rec, false));
        got = DecodeFrames(rec->writes, kMaxStreamFrame);
      } else {
        RunSender(q, nullptr, "127.0.0.1:1", false, "a", nullptr, With(rec, true));
        for (const std::string& w : rec->writes) {
          std::string_view in = w;
          while (!in.empty()) {
            const size_t nl = in.find('\n');
            Result<DecodedObservation> d = DecodeTextLine(in.substr(0, nl));
            EXPECT_TRUE(d.ok());
            if (d.ok()) got[d->name] = d->value;
            in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
          }
        }
      }
      EXPECT_EQ(pool->size(), 2u);
      return got;
    };
    std::map<std::string, double> first =
        run({{"os.test.first_value_long_name", 1}, {"os.test.second_value_long_name", 2}});
    EXPECT_EQ(first.size(), 3u);
    std::map<std::string, double> again = run({{"os.test.second_value_long_name", 3}});
    const std::map<std::string, double> want = {{"os.test.second_value_long_name", 3},
                                                {"agents.a.metrics_sent.count", 1}};
    EXPECT_EQ(again, want);
  }
}

TEST(SenderTest, StatisticsLineEveryPeriodZeroesCounters) {
  task::FakeClock clock;
  auto rec = std::make_shared<Record>();
  RecLogger log;
  SampleQueue q(10);
  SenderOptions o = With(rec, false);
  o.clock = &clock;
  task::Thread t = task::Go("sender", [&] { RunSender(q, nullptr, "/x", true, "a", &log, o); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  ASSERT_TRUE(q.Put(MakeSample(2)));
  ASSERT_TRUE(qn::testing::Eventually([&] { return rec->Writes() > 0; }, "the first write"));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(600s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  q.Close();
  t.Join();
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0],
            "sendGobsToAggregatorStream(rec): cntMetrics=3  cntBytes=143  cntWrites=1  "
            "cntWriteErrors=0 (last error: <nil>)");
  EXPECT_EQ(log.lines[1],
            "sendGobsToAggregatorStream(rec) (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  "
            "cntWriteErrors=0 (last error: <nil>)");
}

// ---- pacing

task::WallTime At(int64_t sec, int64_t ms) {
  return task::WallTime(std::chrono::seconds(sec) + std::chrono::milliseconds(ms));
}

struct PacerFixture {
  std::vector<uint64_t> sent;  // hosts of the samples, in send order
  PacketPacer pacer{[this](Sample& s) { sent.push_back(s.Host); }};
  void Add(int64_t sec, int64_t ms, uint32_t ts, uint64_t id, size_t values) {
    Sample s;
    s.Host = id;
    s.Timestamp = ts::Ts(ts);
    pacer.OnSample(At(sec, ms), std::move(s), values);
  }
};

constexpr int64_t kSec = 1700000000;

TEST(PacketPacerTest, EarlierSecondGoesAtOnceCurrentIsDeferredThenReleased) {
  PacerFixture f;
  f.Add(kSec, 100, kSec - 1, 1, 5);
  EXPECT_EQ(f.sent, std::vector<uint64_t>{1});
  f.Add(kSec, 100, kSec, 2, 10);
  EXPECT_EQ(f.pacer.deferred(), 1u);
  f.pacer.OnTick(At(kSec, 110));  // only 81 ms into the window's pacing: due = 11, cap 6
  EXPECT_EQ(f.sent, (std::vector<uint64_t>{1, 2}));
}

TEST(PacketPacerTest, PerTickCapSpreadsAndWindowEndFlushesInOrder) {
  PacerFixture f;
  for (uint64_t i = 0; i < 10; ++i) f.Add(kSec, 50, kSec, i, 2);
  f.pacer.OnTick(At(kSec, 20));  // before the first 29 ms: nothing
  EXPECT_TRUE(f.sent.empty());
  f.pacer.OnTick(At(kSec, 130));  // due 13, cap 6 -> 3 samples of 2
  EXPECT_EQ(f.sent.size(), 3u);
  f.pacer.OnTick(At(kSec, 159));  // due floor(17.9 - 6) = 11, cap 6 -> 3 more
  EXPECT_EQ(f.sent.size(), 6u);
  f.pacer.OnTick(At(kSec, 726));  // past the window: all the rest
  EXPECT_EQ(f.sent, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(f.pacer.deferred(), 0u);
}

TEST(PacketPacerTest, LateArrivalFlushesDeferredAndUpdatesEstimate) {
  PacerFixture f;
  f.Add(kSec, 10, kSec, 1, 100);
  f.Add(kSec, 20, kSec, 2, 100);
  f.Add(kSec, 800, kSec, 3, 7);
  EXPECT_EQ(f.sent, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_DOUBLE_EQ(f.pacer.estimate(), (200 + 14 * 100.0) / 15);
}

TEST(PacketPacerTest, ReleasedCountStartsAfreshEachSecond) {
  PacerFixture f;
  f.Add(kSec, 100, kSec, 1, 100);
  f.pacer.OnTick(At(kSec, 130));
  ASSERT_EQ(f.sent.size(), 1u);
  for (uint64_t i = 2; i <= 4; ++i) f.Add(kSec + 1, 100, kSec + 1, i, 1);
  f.pacer.OnTick(At(kSec + 1, 130));  // target 6 values: all three go
  EXPECT_EQ(f.sent, (std::vector<uint64_t>{1, 2, 3, 4}));
}

// The datagram sender end to end on a fake clock: a sample of the current second, arriving
// 100 ms into it, waits for the next pacing tick; one of an earlier second leaves at once.
TEST(PacketSenderTest, DefersCurrentSecondToPacingTicks) {
  task::FakeClock clock(At(kSec, 100));
  auto rec = std::make_shared<Record>();
  SampleQueue q(10);
  ExitQueue exit_q(1);
  SenderOptions o = With(rec, true);
  o.clock = &clock;
  o.seed = [] { return uint64_t{42}; };
  task::Thread t = task::Go("sender", [&] { RunSender(q, &exit_q, "u", true, "a", nullptr, o); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(29ms);  // past the random start offset: the sender now selects
  ASSERT_TRUE(clock.WaitForSleepers(1));
  auto pool = telemetry::SamplePool::New(2);
  for (auto [prefix, sec] : {std::pair{"os.now.", kSec}, std::pair{"os.old.", kSec - 1}}) {
    Sample s = MakeSample(3, prefix, sec);
    s.Pool = pool;
    ASSERT_TRUE(q.Put(std::move(s)));
  }
  ASSERT_TRUE(
      qn::testing::Eventually([&] { return q.Size() == 0; }, "the sender taking both samples"));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  {
    auto got = DecodeFrames(rec->writes, kMaxPacketFrame);
    EXPECT_TRUE(got.contains("os.old.000"));
    EXPECT_FALSE(got.contains("os.now.000"));
  }
  while (rec->Writes() < 2) {
    ASSERT_LT(clock.Now(), At(kSec, 100 + 29 * 3));
    clock.Advance(1ms);
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  auto got = DecodeFrames(rec->writes, kMaxPacketFrame);
  EXPECT_TRUE(got.contains("os.now.002"));
  EXPECT_EQ(got["agents.a.metrics_sent.count"], 3);
  q.Close();
  t.Join();
  EXPECT_TRUE(exit_q.TryGet().has_value());
  EXPECT_EQ(pool->size(), 2u);  // both went back once written
}

}  // namespace
}  // namespace qn::aggregator
