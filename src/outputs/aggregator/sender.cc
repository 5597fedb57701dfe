/*
 * Sends samples to the aggregator as text lines, as binary frames over a stream, or as paced
 * binary datagrams. NewSender creates the client and picks the mode. Text and stream samples go
 * from Take straight to a writer, the stream one gathering frames until Flush or a full batch;
 * datagram samples first pass the PacketPacer, which spreads them over the second and calls back
 * into the binary writer. Writes are counted in one SenderStats, which Tick logs and clears. Close
 * comes last: it sends what is held and drops the client.
 */
#include "outputs/aggregator/sender.h"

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

// Pacing ticks every 29 ms over the first 725 ms of a second, which makes 25 ticks.
constexpr milliseconds kPacingPeriod{29};
constexpr milliseconds kPacingWindow{725};
// A text packet is flushed once it reaches 508 bytes, so its last line may carry it past that.
// Twice as much is reserved, so an overshoot up to 1016 bytes needs no reallocation.
constexpr size_t kTextFlushLen = 508;
constexpr size_t kTextBufCapacity = 1016;
// The stream sender writes the frames of the samples handed over together in one write, or
// whenever this many bytes wait.
constexpr size_t kStreamBatchBytes = 24 * 1024;

class agentLogger final : public SenderLogger {
 public:
  void Fatalln(std::string_view text) override { qn::log::Fatalln<std::string_view>{text}; }
  void Printf(std::string_view text) override { qn::log::Printf("{}", text); }
};

// Owns the client and closes it when the sender returns.
struct OwnedClient {
  std::unique_ptr<Client> c;
  explicit OwnedClient(std::unique_ptr<Client> client) : c(std::move(client)) {}
  // A moved-from object holds null and its destructor does nothing, so the client is closed once.
  // The move must be declared because the destructor suppresses the implicit one.
  OwnedClient(OwnedClient&&) noexcept = default;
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
    // Reached without a logger, or if Fatalln returns, so no caller goes on without a client.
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
  // The full length is added even when the write fails, so cntBytes is bytes attempted, not bytes
  // delivered.
  stats.cntBytes += len;
  ++stats.cntWrites;
  if (!w.err.ok()) {
    ++stats.cntWriteErrors;
    stats.lastErr = w.err;
    return false;
  }
  if (w.n < len) {
    ++stats.cntWriteErrors;
    // The text is built only here, so a successful write costs no formatting.
    stats.lastErr = Error(short_text());
    return false;
  }
  return true;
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

BinarySampleWriter::BinarySampleWriter(size_t frame_capacity, size_t batch_bytes)
    : frame_(frame_capacity), batch_bytes_(batch_bytes) {
  order_.reserve(64);
  // Flushed once it holds batch_bytes: never more than one frame beyond that.
  if (batch_bytes_ > 0) pending_.reserve(batch_bytes_ + frame_capacity);
}

bool BinarySampleWriter::countFrame(const WriteResult& w, size_t count, size_t len,
                                    SenderStats& stats) {
  return CountWrite(w, len, stats, [&] {
    return fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes", count,
                       len, w.n);
  });
}

// Sends one sample in as many frames as it needs, with `last` at the very end. Each turn encodes a
// prefix of the remaining values and drops that many: 100 values of which 60 fit make frames of 60
// and 40. `last` is matched by address, so it must be null or the element inside s.Points; a copy
// would be sent in addition to the original.
void BinarySampleWriter::Send(const telemetry::Sample& s, const telemetry::Specimen* last,
                              Client& client, SenderStats& stats) {
  // These pointers reach into s.Points, so they are good only during this call.
  order_.clear();
  for (const auto& [name, sp] : s.Points) {
    if (&sp != last) order_.push_back(&sp);
  }
  if (last != nullptr) order_.push_back(last);
  std::span<const telemetry::Specimen* const> rest(order_);
  while (!rest.empty()) {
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
    stats.cntMetrics += f.count;
    rest = rest.subspan(f.count);
    if (batch_bytes_ > 0) {
      // frame_ is reused by the next encode, so the bytes are copied out. The recorded end offset
      // and value count let Flush account for each frame by itself.
      pending_.insert(pending_.end(), f.bytes.begin(), f.bytes.end());
      frames_.push_back({pending_.size(), f.count});
      if (pending_.size() >= batch_bytes_) Flush(client, stats);
      continue;
    }
    if (!countFrame(client.Write(f.bytes), f.count, f.bytes.size(), stats)) client.Reset();
  }
}

// Writes the pending frames together but counts each as a write of its own. With frames ending at
// 100, 250 and 400 and a write that stops after 180 bytes, the first counts as sent, the second as
// an error with 80 of its 150 bytes, and after a Reset the loop writes bytes 250 to 400. The cut
// frame is not sent again, so the new connection starts at a frame boundary. Each turn gets past
// at least one frame, so a dead peer cannot keep the loop running.
void BinarySampleWriter::Flush(Client& client, SenderStats& stats) {
  size_t start = 0;  // where the first frame not yet counted begins
  size_t i = 0;
  while (i < frames_.size()) {
    const std::string_view bytes(pending_.data() + start, frames_.back().end - start);
    const WriteResult w = client.Write(bytes);
    const size_t written = start + std::min(w.n, bytes.size());
    for (; i < frames_.size() && frames_[i].end <= written; ++i) {
      (void)countFrame(WriteResult{frames_[i].end - start, Error()}, frames_[i].count,
                       frames_[i].end - start, stats);
      start = frames_[i].end;
    }
    if (i == frames_.size()) break;
    // This frame failed or was cut short: counted and reset as its own write would have been.
    (void)countFrame(WriteResult{written - start, w.err}, frames_[i].count, frames_[i].end - start,
                     stats);
    client.Reset();
    start = frames_[i].end;
    ++i;
  }
  pending_.clear();
  frames_.clear();
}

TextSampleWriter::TextSampleWriter() { buf_.reserve(kTextBufCapacity); }

void TextSampleWriter::Flush(Client& client, SenderStats& stats) {
  // A failure shows only in the statistics: the buffer is cleared either way and its lines are not
  // tried again.
  WriteResult w = client.Write(buf_);
  (void)CountWrite(w, buf_.size(), stats, [&] {
    return fmt::format("error sending packet ({} bytes) to aggregator: sent {} bytes", buf_.size(),
                       w.n);
  });
  buf_.clear();
}

void TextSampleWriter::Send(const telemetry::Sample& s, const telemetry::Specimen* last,
                            Client& client, SenderStats& stats) {
  buf_.clear();
  auto one = [&](const telemetry::Specimen& sp) {
    encodeTextLine(s.Host, sp.Name, sp.Value, sp.Type, buf_);
    ++stats.cntMetrics;
    // A line that brings the buffer to the limit is flushed without a line feed: 500 bytes waiting
    // plus a 20-byte line go out as 520. Below the limit the line feed separates it from the next
    // line.
    if (buf_.size() >= kTextFlushLen) {
      Flush(client, stats);
    } else {
      buf_.push_back('\n');
    }
  };
  for (const auto& [name, sp] : s.Points) {
    if (&sp != last) one(sp);
  }
  if (last != nullptr) one(*last);
  // The buffer is empty when the last line has just been flushed; writing then would send an empty
  // packet.
  if (!buf_.empty()) Flush(client, stats);
}

// ---- pacing

namespace {

// Whole Unix seconds and the nanoseconds past them.
std::pair<int64_t, nanoseconds> SplitSecond(task::WallTime now) {
  auto ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch());
  // floor rounds towards the past, so the remainder is never negative, even for times before the
  // epoch.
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

// Decides by the sample's second and the position in the current one. A sample of an earlier
// second goes out at once, and one that arrives in the first 725 ms waits for OnTick. A later one
// first pushes out everything waiting, so that it does not overtake those samples.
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
    // A moving average of the values deferred since the last update, with weight 1/15 for the new
    // count: an estimate of 300 and 600 new values give (600 + 14 * 300) / 15 = 320.
    estimate_ = (static_cast<double>(deferredValues_) + 14 * estimate_) / 15;
    deferredValues_ = 0;
  }
  send_(s);
}

void PacketPacer::OnTick(task::WallTime now) {
  auto [sec, sub] = SplitSecond(now);
  const nanoseconds e = sub - kPacingPeriod;
  if (e <= nanoseconds::zero() || deferred_.empty()) return;
  // The released count belongs to one second: what went out last second does not hold back
  // this second's samples.
  if (sec != releasedSecond_) {
    released_ = 0;
    releasedSecond_ = sec;
  }
  // Past the window nothing is held back any longer, whatever the estimate says.
  if (sub > kPacingWindow) {
    SendAllDeferred();
    return;
  }
  // What is due is the share of the estimate for the time passed, less what is already out, and
  // the cap is about 1.5 times an even tick's share. With an estimate of 1000 at 377 ms, 348 / 725
  // gives 480 values; if 400 are out, 80 are due, the cap is floor(3025 / 50) = 60, and samples go
  // out until 460 values are released.
  const double released = static_cast<double>(released_);
  const double due =
      std::floor(static_cast<double>(e.count()) /
                     static_cast<double>(nanoseconds(kPacingWindow).count()) * estimate_ -
                 released);
  const double cap = std::floor((std::floor(3 * estimate_) + 25) / 50);
  const double target = released + std::min(due, cap);
  // At least one sample goes out even when nothing is due, so the queue drains with an estimate of
  // 0 too. Samples are not split, so the target may be passed.
  do {
    Deferred d = std::move(deferred_.front());
    deferred_.pop_front();
    released_ += d.values;
    send_(d.sample);
  } while (!deferred_.empty() && static_cast<double>(released_) < target);
}

// ---- the sender as an output

namespace {

class SenderOutput final : public outputs::Output {
 public:
  enum class Mode { kText, kStream, kPacket };

  // Members are initialised in the order of their declaration, so clock_ and start_offset_ must
  // stay ahead of the timers built from them. The pacer's callback captures this, so the object
  // must not move, and it uses binary_, which the body fills in before a sample can arrive.
  SenderOutput(OwnedClient client, Mode mode, std::string_view agent_name, SenderLogger* logger,
               const SenderOptions& opts)
      : client_(std::move(client)),
        mode_(mode),
        who_(mode == Mode::kText     ? "SendToAggregator"
             : mode == Mode::kStream ? "sendGobsToAggregatorStream"
                                     : "sendGobsToAggregatorPacket"),
        sent_name_(agent_name.empty() ? std::string() : MetricsSentName(agent_name)),
        logger_(logger),
        clock_(ClockOf(opts)),
        start_offset_(mode == Mode::kPacket ? StartOffset(opts) : nanoseconds::zero()),
        stats_timer_(clock_, opts.stats_period, start_offset_ + opts.stats_period),
        pacing_(clock_, kPacingPeriod, start_offset_ + kPacingPeriod),
        pacer_([this](telemetry::Sample& s) {
          binary_->Send(s, nullptr, *client_.c, stats_);
          telemetry::Recycle(s);
        }) {
    if (mode_ == Mode::kText) {
      text_.emplace();
    } else {
      if (mode_ == Mode::kStream) {
        binary_.emplace(kMaxStreamFrame, kStreamBatchBytes);
      } else {
        binary_.emplace(kMaxPacketFrame);
      }
    }
  }

  // The number of values the sample holds before this one; a value of that name already in the
  // sample counts itself and is overwritten.
  void AddSelfMetrics(telemetry::Sample& s) override {
    if (sent_name_.empty()) return;
    s.Put(sent_name_, static_cast<double>(s.GetNumMetrics()), telemetry::kTypeCount);
  }

  // Take consumes and recycles its sample, so it gets a copy and the caller's stays as it was.
  void Put(const telemetry::Sample& s) override {
    telemetry::Sample copy;
    copy.Host = s.Host;
    copy.Timestamp = s.Timestamp;
    copy.Points = s.Points;
    Take(std::move(copy));
  }

  void Take(telemetry::Sample&& s) override {
    if (s.GetNumMetrics() == 0) {
      telemetry::Recycle(s);
      return;
    }
    switch (mode_) {
      case Mode::kText:
        text_->Send(s, SentValue(s), *client_.c, stats_);
        telemetry::Recycle(s);
        return;
      case Mode::kStream:
        binary_->Send(s, SentValue(s), *client_.c, stats_);
        telemetry::Recycle(s);
        return;
      case Mode::kPacket:
        // Counted before the call, because within one argument list the move could empty the
        // sample first.
        const size_t values = s.GetNumMetrics();
        pacer_.OnSample(clock_.Now(), std::move(s), values);
        return;
    }
  }

  std::optional<task::MonoTime> NextTick() const override {
    std::optional<task::MonoTime> at = stats_timer_.Deadline();
    // Tick fires the pacing timer only in packet mode, so in the other modes its deadline must not
    // wake the caller.
    if (mode_ == Mode::kPacket) at = std::min(*at, *pacing_.Deadline());
    return at;
  }

  void Tick() override {
    if (stats_timer_.TryFire()) {
      LogStats(logger_, who_, *client_.c, stats_, false);
      // The counters restart here, so a log line covers the time since the one before it.
      stats_ = SenderStats();
    }
    if (mode_ == Mode::kPacket && pacing_.TryFire()) pacer_.OnTick(clock_.Now());
  }

  void Flush() override {
    if (mode_ == Mode::kStream && !closed_) binary_->Flush(*client_.c, stats_);
  }

  // The order matters: held samples and frames are sent first so that the final statistics include
  // them, and LogStats still needs the client for its address. Afterwards client_.c is null, so
  // Take and Tick must not be called again, while Flush and a second Close do nothing.
  void Close(task::MonoTime) override {
    if (closed_) return;
    closed_ = true;
    if (mode_ == Mode::kPacket) pacer_.Flush();
    if (mode_ == Mode::kStream) binary_->Flush(*client_.c, stats_);
    LogStats(logger_, who_, *client_.c, stats_, true);
    (void)client_.c->Close();
    client_.c.reset();
  }

 private:
  // The datagram sender starts its pacing ticks at a random offset within one pacing period,
  // so that the agents of one host do not all send on the same milliseconds.
  static nanoseconds StartOffset(const SenderOptions& opts) {
    task::Clock& clock = ClockOf(opts);
    const uint64_t seed =
        opts.seed
            ? opts.seed()
            : static_cast<uint64_t>(
                  std::chrono::duration_cast<nanoseconds>(clock.Now().time_since_epoch()).count());
    std::mt19937_64 rng(seed);
    // The result lies between 0 and 28999999 ns, just under one period.
    return nanoseconds(rng() % static_cast<uint64_t>(nanoseconds(kPacingPeriod).count()));
  }

  // The sent count AddSelfMetrics put in `s`, which the text and stream senders write last.
  const telemetry::Specimen* SentValue(const telemetry::Sample& s) const {
    if (sent_name_.empty()) return nullptr;
    auto it = s.Points.find(std::string_view(sent_name_));
    // The pointer leads into s itself, as the writers' comparison by address needs; it is null
    // when the sample lacks the count.
    return it == s.Points.end() ? nullptr : &it->second;
  }

  OwnedClient client_;
  const Mode mode_;
  const std::string_view who_;
  const std::string sent_name_;  // empty: no sent count
  SenderLogger* const logger_;
  task::Clock& clock_;
  SenderStats stats_;
  const nanoseconds start_offset_;
  task::PeriodicTimer stats_timer_;
  task::PeriodicTimer pacing_;
  std::optional<TextSampleWriter> text_;
  std::optional<BinarySampleWriter> binary_;
  PacketPacer pacer_;
  bool closed_ = false;
};

}  // namespace

// Binary over a datagram client gives kPacket and over a stream client kStream, while text needs a
// datagram client. On the throw, OwnedClient closes the client already made.
std::unique_ptr<outputs::Output> NewSender(std::string_view uri, bool binary,
                                           std::string_view agent_name, SenderLogger* logger,
                                           const SenderOptions& opts) {
  OwnedClient client = MakeClient(uri, logger, opts);
  SenderOutput::Mode mode = SenderOutput::Mode::kText;
  if (binary) {
    mode = client.c->IsPacketOriented() ? SenderOutput::Mode::kPacket : SenderOutput::Mode::kStream;
  } else if (!client.c->IsPacketOriented()) {
    throw qn::FatalError("plain over unix socket not yet supported");
  }
  return std::make_unique<SenderOutput>(std::move(client), mode, agent_name, logger, opts);
}

}  // namespace qn::aggregator
