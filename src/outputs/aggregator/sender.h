// The aggregator's senders, one per address: text lines over datagrams, binary frames over a
// stream, and binary frames over datagrams released over the first 725 ms of each second (so
// that every collector's sample does not leave in the same few milliseconds), each one an output
// of the shipping task. Buffers are allocated once per sender; after warm-up, encoding a sample
// allocates nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/task/clock.h"
#include "core/telemetry/telemetry.h"
#include "outputs/aggregator/client.h"
#include "outputs/aggregator/wire.h"
#include "outputs/output.h"

namespace qn::aggregator {

// Where the senders log. The agent's logger ends the process in Fatalln (exit code 1).
class SenderLogger {
 public:
  virtual ~SenderLogger() = default;
  // A fatal line made of the given text.
  virtual void Fatalln(std::string_view text) = 0;
  // An information line.
  virtual void Printf(std::string_view text) = 0;
};

// The agent's levelled logger (qn::log): Fatalln ends the process with code 1.
SenderLogger* AgentLogger();

// What the senders count between two statistics lines.
struct SenderStats {
  uint64_t cntMetrics = 0;
  uint64_t cntBytes = 0;
  uint64_t cntWrites = 0;
  uint64_t cntWriteErrors = 0;
  Error lastErr;  // ok when none
};

// Test seams of the senders; the defaults are the agent's.
struct SenderOptions {
  task::Clock* clock = nullptr;  // nullptr: task::RealClock()
  std::chrono::seconds stats_period{600};
  // Makes the client for a URI; default NewClient("auto", uri).
  std::function<Result<std::unique_ptr<Client>>(std::string_view uri)> new_client;
  // Seed of the pacing start offset; default the current Unix time in nanoseconds.
  std::function<uint64_t()> seed;
};

// "agents.<scrubbed agent name>.metrics_sent.count".
std::string MetricsSentName(std::string_view agent_name);

// The aggregator at `uri` as one of the shipping task's outputs: the text writer
// (packet-oriented clients only), binary frames on a stream, or binary datagrams paced over the
// first 725 ms of each second; the statistics line every stats period and once at Close. With
// an agent name, its own metric is MetricsSentName(agent_name): the number of values each
// sample holds before that one is added (type 'c'); the text and stream senders write it after
// the sample's other values.
// Raises qn::FatalError when the client cannot be made ("unable to create client", after a
// fatal line on `logger`) or for text over a stream ("plain over unix socket not yet
// supported"). It owns its client and closes it in Close. Takes samples over without copying
// them when it is the last output; Put copies. `logger` may be null.
std::unique_ptr<outputs::Output> NewSender(std::string_view uri, bool binary,
                                           std::string_view agent_name, SenderLogger* logger,
                                           const SenderOptions& opts = {});

// Writes one sample as binary frames of at most `frame_capacity` bytes to a client, counting
// into `stats`. Reuses its buffers across samples.
class BinarySampleWriter {
 public:
  // With `batch_bytes` > 0 (a stream peer), frames wait until Flush, or until that many bytes
  // wait, and leave in one write: the peer reads the same bytes, woken once for all of them.
  explicit BinarySampleWriter(size_t frame_capacity, size_t batch_bytes = 0);
  // Writes the sample's values with `last` (if not null; one of the sample's own values or
  // one outside it) after all the others.
  void Send(const telemetry::Sample& s, const telemetry::Specimen* last, Client& client,
            SenderStats& stats);
  // Writes the frames that wait. Each frame counts as the write of its own it would have been:
  // the frames before a failure count as written; the one cut short or failed counts the error
  // and resets the client, as its own write would have; the frames after it go on in a write of
  // their own.
  void Flush(Client& client, SenderStats& stats);

 private:
  // One frame's write and its outcome, counted into `stats`; false when it failed.
  bool countFrame(const WriteResult& w, size_t count, size_t len, SenderStats& stats);

  std::vector<char> frame_;
  std::vector<const telemetry::Specimen*> order_;
  const size_t batch_bytes_;
  std::vector<char> pending_;  // frames waiting for Flush, back to back
  struct PendingFrame {
    size_t end;    // offset in pending_ just past the frame
    size_t count;  // observations in it
  };
  std::vector<PendingFrame> frames_;
};

// Writes one sample as text datagrams of about 508 bytes, counting into `stats`.
class TextSampleWriter {
 public:
  TextSampleWriter();
  // As BinarySampleWriter::Send.
  void Send(const telemetry::Sample& s, const telemetry::Specimen* last, Client& client,
            SenderStats& stats);

 private:
  void Flush(Client& client, SenderStats& stats);
  std::string buf_;
};

// The release schedule of the datagram binary sender. Samples of the current second that arrive
// in its first 725 ms are held back and released on the 29 ms pacing ticks, in arrival order,
// spread over the first 725 ms by an estimate of the values per second.
class PacketPacer {
 public:
  using SendFn = std::function<void(telemetry::Sample&)>;
  explicit PacketPacer(SendFn send) : send_(std::move(send)) {}

  // A sample (holding `values` values) arrives at wall time `now`.
  void OnSample(task::WallTime now, telemetry::Sample s, size_t values);
  // A pacing tick at wall time `now`.
  void OnTick(task::WallTime now);
  // Sends everything still deferred.
  void Flush();

  size_t deferred() const { return deferred_.size(); }
  double estimate() const { return estimate_; }

 private:
  struct Deferred {
    telemetry::Sample sample;
    size_t values;
  };
  void SendAllDeferred();

  SendFn send_;
  std::deque<Deferred> deferred_;
  uint64_t deferredValues_ = 0;  // values deferred since the last estimate update
  double estimate_ = 100;        // values per second
  uint64_t released_ = 0;        // deferred values released in releasedSecond_
  int64_t releasedSecond_ = -1;
};

}  // namespace qn::aggregator
