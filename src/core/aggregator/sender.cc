/*
 * Drains a queue of samples into an aggregator connection until the queue is closed, as text lines
 * or as binary frames. An entry point builds the client, and the loop behind it selects between
 * the queue and its timers on one task. Text lines and stream frames are written as soon as a
 * sample is taken; binary datagrams pass through a pacer that spreads them over the second. Writer
 * and loop share one SenderStats, logged and zeroed every stats period. Write failures are counted
 * and the loop carries on, while a client that cannot be created raises FatalError.
 */
#include "core/aggregator/sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "base/fatal_error.h"
#include "core/task/select.h"
#include "log/log.h"

namespace qn::aggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr milliseconds kPacingPeriod{29};
// The window is 25 pacing periods long (25 * 29 = 725 ms), so an even release hands out 4% of a
// second's values per tick.
constexpr milliseconds kPacingWindow{725};
// A threshold, not a maximum: it is tested after a line has been added, so a packet can exceed it
// by part of its last line.
constexpr size_t kTextFlushLen = 508;
constexpr size_t kTextBufCapacity = 1016;

class agentLogger final : public SenderLogger {
 public:
  void Fatalln(std::string_view text) override { qn::log::Fatalln<std::string_view>{text}; }
  void Printf(std::string_view text) override { qn::log::Printf("{}", text); }
};

// Puts one value on the exit queue when the sender returns, whichever way. Never waits: a
// value already queued (a sender restarted after a fatal error) is signal enough.
struct ExitSignal {
  ExitQueue* q;
  ~ExitSignal() {
    if (q != nullptr) (void)q->TryPut(1);
  }
};

// Owns the client and closes it when the sender returns.
struct OwnedClient {
  std::unique_ptr<Client> c;
  ~OwnedClient() {
    if (c) (void)c->Close();
  }
};

task::Clock& ClockOf(const SenderOptions& opts) {
  return opts.clock != nullptr ? *opts.clock : task::RealClock();
}

OwnedClient MakeClient(std::string_view uri, SenderLogger* logger, const SenderOptions& opts) {
  auto r = opts.new_client ? opts.new_client(uri) : NewClient("auto", uri);
  if (!r.ok()) {
    if (logger != nullptr) {
      logger->Fatalln(fmt::format("unable to create client for {} : {}", uri, r.error().message()));
    }
    // Reached when there is no logger or its Fatalln returned; the caller therefore gets an
    // OwnedClient only when creation succeeded.
    throw qn::FatalError("unable to create client");
  }
  return OwnedClient{std::move(r).value()};
}

void LogStats(SenderLogger* logger, std::string_view who, const Client& client,
              const SenderStats& st, bool exiting) {
  if (logger == nullptr) return;
  logger->Printf(fmt::format(
      "{}({}){}: cntMetrics={}  cntBytes={}  cntWrites={}  cntWriteErrors={} (last error: {})", who,
      client.Addr(), exiting ? " (exiting)" : "", st.cntMetrics, st.cntBytes, st.cntWrites,
      st.cntWriteErrors, st.lastErr.ok() ? std::string_view("<nil>") : st.lastErr.message()));
}

// Counts the write of `len` bytes and its outcome. Returns false when it failed or was short.
bool CountWrite(const WriteResult& w, size_t len, SenderStats& stats,
                const std::function<std::string()>& short_text) {
  // Counts the bytes attempted, not those accepted: a 100-byte frame cut off after 40 adds 100
  // here and one write error below.
  stats.cntBytes += len;
  ++stats.cntWrites;
  if (!w.err.ok()) {
    ++stats.cntWriteErrors;
    stats.lastErr = w.err;
    return false;
  }
  if (w.n < len) {
    ++stats.cntWriteErrors;
    // The text comes from a callback so that it is formatted only for a short write.
    stats.lastErr = Error(short_text());
    return false;
  }
  return true;
}

// The metrics-sent value for a sample of `n` values: a specimen outside the map when the name
// is new to the sample (nothing to allocate), or the map's own entry updated in place.
const telemetry::Specimen* MetricsSent(telemetry::Sample& s, telemetry::Specimen& sent,
                                       bool enabled) {
  if (!enabled) return nullptr;
  // Read before the sent value joins the sample: 12 values plus a new sent entry report 12,
  // although 13 are written.
  const double n = static_cast<double>(s.GetNumMetrics());
  auto it = s.Points.find(std::string_view(sent.Name));
  if (it != s.Points.end()) {
    it->second = telemetry::Specimen{sent.Name, n, telemetry::kTypeCount};
    return nullptr;
  }
  sent.Value = n;
  return &sent;
}

}  // namespace

SenderLogger* AgentLogger() {
  static agentLogger l;
  return &l;
}

std::string MetricsSentName(std::string_view agent_name) {
  return fmt::format("agents.{}.metrics_sent.count",
                     telemetry::ScrubMetricNameComponent(agent_name));
}

// ---- writers

BinarySampleWriter::BinarySampleWriter(size_t frame_capacity) : frame_(frame_capacity) {
  order_.reserve(64);
}

void BinarySampleWriter::Send(const telemetry::Sample& s, const telemetry::Specimen* extra,
                              Client& client, SenderStats& stats) {
  // The pointers refer into s.Points and to `extra`, so they hold for this call alone and the map
  // must not change during it. Clearing per call drops those of the previous sample.
  order_.clear();
  for (const auto& [name, sp] : s.Points) order_.push_back(&sp);
  if (extra != nullptr) order_.push_back(extra);
  std::span<const telemetry::Specimen* const> rest(order_);
  while (!rest.empty()) {
    // One frame takes as many leading values as fit, and f.count says how many. Each pass either
    // removes at least one value from `rest` or breaks, so the loop ends.
    EncodedFrame f = encodeSpecimensBinbuf(s.Host, s.Timestamp, rest, frame_);
    if (f.count == 0) {
      stats.lastErr = Error("encodeObservationsBinbuf returned 0");
      // A name too long for its length byte cannot be sent at all; the values after it still
      // can. Anything else that does not fit an empty frame ends the sample.
      if (rest[0]->Name.size() > kMaxNameLen) {
        rest = rest.subspan(1);
        continue;
      }
      break;
    }
    WriteResult w = client.Write(f.bytes);
    if (!CountWrite(w, f.bytes.size(), stats, [&] {
          return fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes",
                             f.count, f.bytes.size(), w.n);
        })) {
      client.Reset();
    }
    // Also runs after a failed write: the frame is not retried, and cntMetrics counts values
    // attempted rather than delivered.
    stats.cntMetrics += f.count;
    rest = rest.subspan(f.count);
  }
}

TextSampleWriter::TextSampleWriter() { buf_.reserve(kTextBufCapacity); }

void TextSampleWriter::Flush(Client& client, SenderStats& stats) {
  WriteResult w = client.Write(buf_);
  (void)CountWrite(w, buf_.size(), stats, [&] {
    return fmt::format("error sending packet ({} bytes) to aggregator: sent {} bytes", buf_.size(),
                       w.n);
  });
  // Cleared whatever the outcome, so a packet that failed is dropped and the next one starts
  // empty.
  buf_.clear();
}

void TextSampleWriter::Send(const telemetry::Sample& s, const telemetry::Specimen* extra,
                            Client& client, SenderStats& stats) {
  buf_.clear();
  auto one = [&](const telemetry::Specimen& sp) {
    encodeTextLine(s.Host, sp.Name, sp.Value, sp.Type, buf_);
    ++stats.cntMetrics;
    // A newline is added only while the packet stays open. At 500 bytes it grows to 501, a further
    // 20-byte line makes 521, and those 521 bytes go out without a trailing newline.
    if (buf_.size() >= kTextFlushLen) {
      Flush(client, stats);
    } else {
      buf_.push_back('\n');
    }
  };
  for (const auto& [name, sp] : s.Points) one(sp);
  if (extra != nullptr) one(*extra);
  if (!buf_.empty()) Flush(client, stats);
}

// ---- pacing

namespace {

// Whole Unix seconds and the nanoseconds past them.
std::pair<int64_t, nanoseconds> SplitSecond(task::WallTime now) {
  auto ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch());
  // floor, unlike a truncating cast, keeps the remainder between zero and one second for times
  // before the epoch too: 12.3 s gives 12 and 300 ms, -0.2 s gives -1 and 800 ms.
  auto sec = std::chrono::floor<std::chrono::seconds>(ns);
  return {sec.count(), ns - sec};
}

}  // namespace

void PacketPacer::SendAllDeferred() {
  while (!deferred_.empty()) {
    Deferred d = std::move(deferred_.front());
    deferred_.pop_front();
    send_(d.sample);
  }
  released_ = 0;
}

void PacketPacer::Flush() { SendAllDeferred(); }

// A sample stamped before the current second is late and goes out at once. Others wait in the
// queue during the first 725 ms of the second; past that, the queue is emptied first, so earlier
// samples keep their place ahead of this one.
void PacketPacer::OnSample(task::WallTime now, telemetry::Sample s, size_t values) {
  auto [sec, sub] = SplitSecond(now);
  if (s.Timestamp < ts::Ts(static_cast<uint32_t>(sec))) {
    send_(s);
    return;
  }
  if (sub < kPacingWindow) {
    deferredValues_ += values;
    deferred_.push_back(Deferred{std::move(s), values});
    return;
  }
  SendAllDeferred();
  if (deferredValues_ != 0) {
    // Moves the estimate by a fifteenth towards the values deferred since the last update. With an
    // estimate of 150 and 300 deferred values it becomes (300 + 14 * 150) / 15 = 160.
    estimate_ = (static_cast<double>(deferredValues_) + 14 * estimate_) / 15;
    deferredValues_ = 0;
  }
  send_(s);
}

void PacketPacer::OnTick(task::WallTime now) {
  auto [sec, sub] = SplitSecond(now);
  // Progress is measured from the end of the first period, so nothing is released in the first 29
  // ms of a second.
  const nanoseconds e = sub - kPacingPeriod;
  if (e <= nanoseconds::zero() || deferred_.empty()) return;
  // The released count belongs to one second: what went out last second does not hold back
  // this second's samples.
  if (sec != releasedSecond_) {
    released_ = 0;
    releasedSecond_ = sec;
  }
  if (sub > kPacingWindow) {
    SendAllDeferred();
    return;
  }
  const double released = static_cast<double>(released_);
  // `due` is how far the release lags behind an even spread of the estimate over the window. With
  // an estimate of 300, 40 values released and e = 145 ms, it is 300 * 145 / 725 - 40 = 20.
  const double due =
      std::floor(static_cast<double>(e.count()) /
                     static_cast<double>(nanoseconds(kPacingWindow).count()) * estimate_ -
                 released);
  // Limits a tick to about 6% of the estimate, against the even 4%, so a lag is made up gradually.
  // For an estimate of 300 the cap is floor(925 / 50) = 18, which makes the target 40 + 18 = 58.
  const double cap = std::floor((std::floor(3 * estimate_) + 25) / 50);
  const double target = released + std::min(due, cap);
  // The queue is known to be non-empty here, and one sample goes out even when the target is
  // already met, so the queue keeps moving while the estimate is low. Samples are not split, so
  // released_ may pass the target.
  do {
    Deferred d = std::move(deferred_.front());
    deferred_.pop_front();
    released_ += d.values;
    send_(d.sample);
  } while (!deferred_.empty() && static_cast<double>(released_) < target);
}

// ---- sender loops

namespace {

// The loop of the senders that write each sample as it comes (text lines, binary frames over a
// stream): until `samples` is closed and drained, every sample with metrics goes through
// `writer` with the agent's sent count, and the statistics are logged every stats period and
// once at the end.
template <typename Writer>
void sendEachSample(std::string_view who, Writer& writer, SampleQueue& samples, Client& client,
                    std::string_view agent_name, SenderLogger* logger, const SenderOptions& opts) {
  task::Clock& clock = ClockOf(opts);
  SenderStats stats;
  // Built once and reused: MetricsSent rewrites its value for the next sample, after the writer
  // has finished with the previous one.
  telemetry::Specimen sent{MetricsSentName(agent_name), 0, telemetry::kTypeCount};
  const bool with_sent = !agent_name.empty();
  task::Recv recv(samples);
  task::PeriodicTimer stats_timer(clock, opts.stats_period);
  for (;;) {
    // The index follows the argument order: 0 is the queue, 1 the statistics timer.
    int i = task::Select(recv, stats_timer);
    if (i == 1) {
      LogStats(logger, who, client, stats, false);
      // Starting afresh makes each log line cover one period; the exit line covers what came after
      // the last of them.
      stats = SenderStats();
      continue;
    }
    if (recv.closed()) break;
    telemetry::Sample& s = *recv.value();
    if (s.GetNumMetrics() != 0) writer.Send(s, MetricsSent(s, sent, with_sent), client, stats);
    // Must follow Send, because the binary writer works on pointers into this sample's map.
    telemetry::Recycle(s);
  }
  LogStats(logger, who, client, stats, true);
}

}  // namespace

void SendToAggregator(SampleQueue& samples, ExitQueue* exit_queue, std::string_view uri,
                      std::string_view agent_name, SenderLogger* logger,
                      const SenderOptions& opts) {
  // Declared before the client and so destroyed after it: the client is closed before the exit
  // value is queued. It also signals when the FatalError of MakeClient, or the one below, unwinds
  // this function.
  ExitSignal exit_signal{exit_queue};
  OwnedClient client = MakeClient(uri, logger, opts);
  if (!client.c->IsPacketOriented()) {
    throw qn::FatalError("plain over unix socket not yet supported");
  }
  TextSampleWriter writer;
  sendEachSample("SendToAggregator", writer, samples, *client.c, agent_name, logger, opts);
}

namespace {

void sendGobsToAggregatorStream(SampleQueue& samples, Client& client, std::string_view agent_name,
                                SenderLogger* logger, const SenderOptions& opts) {
  BinarySampleWriter writer(kMaxStreamFrame);
  sendEachSample("sendGobsToAggregatorStream", writer, samples, client, agent_name, logger, opts);
}

void sendGobsToAggregatorPacket(SampleQueue& samples, Client& client, std::string_view agent_name,
                                SenderLogger* logger, const SenderOptions& opts) {
  constexpr std::string_view kWho = "sendGobsToAggregatorPacket";
  task::Clock& clock = ClockOf(opts);
  SenderStats stats;
  BinarySampleWriter writer(kMaxPacketFrame);
  const std::string sent_name = MetricsSentName(agent_name);
  // The callback refers to `writer` and `stats`, which are declared earlier so that they outlive
  // the pacer. It passes no extra value because the sent count is already stored in the sample.
  PacketPacer pacer([&](telemetry::Sample& s) {
    writer.Send(s, nullptr, client, stats);
    telemetry::Recycle(s);
  });

  uint64_t seed =
      opts.seed
          ? opts.seed()
          : static_cast<uint64_t>(
                std::chrono::duration_cast<nanoseconds>(clock.Now().time_since_epoch()).count());
  std::mt19937_64 rng(seed);
  // A start offset below 29 ms, taken before the timers are created, shifts the pacing ticks, so
  // senders started together with different seeds tick at different moments.
  const nanoseconds offset(rng() % static_cast<uint64_t>(nanoseconds(kPacingPeriod).count()));
  clock.Sleep(offset);

  task::Recv recv(samples);
  task::PeriodicTimer stats_timer(clock, opts.stats_period);
  task::PeriodicTimer pacing(clock, kPacingPeriod);
  for (;;) {
    int i = task::Select(recv, stats_timer, pacing);
    if (i == 1) {
      LogStats(logger, kWho, client, stats, false);
      stats = SenderStats();
      continue;
    }
    if (i == 2) {
      pacer.OnTick(clock.Now());
      continue;
    }
    if (recv.closed()) break;
    telemetry::Sample& s = *recv.value();
    const size_t n = s.GetNumMetrics();
    if (n == 0) {
      // An empty sample skips the pacer, whose callback recycles the others, so it has to be
      // recycled here.
      telemetry::Recycle(s);
      continue;
    }
    // Stored in the sample itself, since the sample may wait in the pacer while later ones arrive
    // with counts of their own.
    if (!agent_name.empty()) s.Put(sent_name, static_cast<double>(n), telemetry::kTypeCount);
    // Counted again because Put may have added an entry, and in a statement of its own because,
    // inside the call below, the sample could be moved from before it is counted.
    const size_t values = s.GetNumMetrics();
    pacer.OnSample(clock.Now(), std::move(s), values);
  }
  // Samples may still be deferred when the queue closes. They go out before the last log line, so
  // its figures include them.
  pacer.Flush();
  LogStats(logger, kWho, client, stats, true);
}

}  // namespace

void SendGobsToAggregator(SampleQueue& samples, ExitQueue* exit_queue, std::string_view uri,
                          std::string_view agent_name, SenderLogger* logger,
                          const SenderOptions& opts) {
  ExitSignal exit_signal{exit_queue};
  OwnedClient client = MakeClient(uri, logger, opts);
  if (client.c->IsPacketOriented()) {
    sendGobsToAggregatorPacket(samples, *client.c, agent_name, logger, opts);
  } else {
    sendGobsToAggregatorStream(samples, *client.c, agent_name, logger, opts);
  }
}

}  // namespace qn::aggregator
