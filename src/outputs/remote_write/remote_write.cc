/*
 * Pushes telemetry samples to a Prometheus remote-write receiver over HTTP. Put encodes each
 * sample into the open batch in raw_; sealing compresses that batch into queue_, and one delivery
 * task takes batches from the queue and sends each until it is accepted, refused, dropped from the
 * queue or out of time. Producers and the task share the batch, queue and counters under mu_,
 * which is released while a request runs, and wake_ tells the task that a batch was opened or
 * sealed or that the writer is closing. Settings are validated before the task starts; Close
 * queues the final staleness markers and gives the task until a deadline to empty the queue.
 */
#include "outputs/remote_write/remote_write.h"

#include <strings.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "core/task/select.h"
#include "log/log.h"
#include "sys/explogger/explogger.h"
#include "xnet/proxy/url.h"

namespace qn::outputs::remote_write {
namespace {

using std::chrono::milliseconds;

// The most bytes of a receiver's answer kept (for the warning about a refused batch).
constexpr size_t kMaxAnswer = 4096;
// The most bytes of it quoted in that warning.
constexpr size_t kAnswerExcerpt = 200;

// Standard padded Base64, used for the basic authentication header. Three input bytes become four
// characters of six bits each.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The cast through uint8_t keeps a byte of 0x80 or more from being sign-extended over the
    // other bits where char is signed.
    uint32_t v =
        uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over: one gives two characters and "==", two give three characters
  // and "=".
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The start of a receiver's answer, fit for one log line: " (text)", or "" for an empty one.
std::string Excerpt(std::string_view body) {
  std::string out(body.substr(0, kAnswerExcerpt));
  for (char& c : out) {
    // A line end or other control character in the answer would break up the log line, so each
    // becomes a space.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty()) return out;
  // Compared with the whole body, as `out` was already cut and may have lost trailing spaces.
  if (body.size() > kAnswerExcerpt) out += "...";
  return " (" + out + ")";
}

// Seconds of a Retry-After header given as a number of seconds (the date form is ignored).
std::optional<task::Duration> RetryAfter(const xnet::Response& r) {
  for (const xnet::Header& h : r.headers) {
    // The length test comes first because strncasecmp looks at 11 characters at most: a longer
    // name that starts with "Retry-After" would match too. Header names ignore case.
    if (h.name.size() != 11 || strncasecmp(h.name.c_str(), "Retry-After", 11) != 0) continue;
    // A value that is not a number does not end the search; a later header of the same name can
    // still count.
    auto secs = ParseUint(h.value, 10, 32);
    if (secs.ok()) return std::chrono::seconds(*secs);
  }
  return std::nullopt;
}

}  // namespace

std::string DroppedMetricName(std::string_view agent_name) {
  return fmt::format("agents.{}.remote_write.samples_dropped",
                     telemetry::ScrubMetricNameComponent(agent_name));
}

namespace {

// Accepts "a1" and "_x", refuses "", "1a" and "a-b". The ranges are spelled out so that the locale
// has no say.
bool ValidLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s.front()) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const size_t n = outputs::Utf8Length(s);
    // Zero means that no valid character starts here. It must end the loop, since removing zero
    // bytes would never get any further.
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// The node name of this machine as valid UTF-8, or "" when uname fails; SeriesLabels then leaves
// the instance label out.
std::string HostName() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  // strnlen bounds the read should the name fill the array without a terminator.
  std::string name(u.nodename, ::strnlen(u.nodename, sizeof u.nodename));
  std::string repaired;
  if (RepairUtf8(name, repaired)) name = std::move(repaired);
  return name;
}

}  // namespace

// Splits at commas, then at the first '=' of each piece, so a value may hold '=' but no comma.
// Errors give the item's number rather than its text. An empty value is accepted, because
// SeriesLabels uses it to remove a default label.
Result<std::vector<FixedLabel>> ParseLabels(std::string_view text) {
  std::vector<FixedLabel> out;
  size_t item = 0;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    // Without the npos case, comma + 1 would wrap to 0 and the same text would be parsed again.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Empty pieces are not numbered: in "a=1,,b=2" the label b is item 2.
    if (piece.empty()) continue;
    ++item;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      return Error(fmt::format("remote-write-labels: item {} is not name=value", item));
    }
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    if (!ValidLabelName(name)) {
      return Error(fmt::format(
          "remote-write-labels: the name of item {} is not a label name (letters, digits and "
          "'_', not starting with a digit)",
          item));
    }
    if (name.starts_with("__")) {
      return Error(fmt::format(
          "remote-write-labels: the name of item {} starts with \"__\", which Prometheus "
          "keeps for its own labels",
          item));
    }
    if (name == "host_id") {
      return Error(fmt::format(
          "remote-write-labels: item {} names host_id, which every series has already (set it "
          "with host-id)",
          item));
    }
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i].name == name) {
        // Every numbered item before this one was stored, so out[i] is item i + 1.
        return Error(fmt::format("remote-write-labels: item {} names the same label as item {}",
                                 item, i + 1));
      }
    }
    if (HasControlCharacters(value)) {
      return Error(
          fmt::format("remote-write-labels: the value of item {} holds a control character", item));
    }
    if (!ValidUtf8(value)) {
      return Error(
          fmt::format("remote-write-labels: the value of item {} is not valid UTF-8", item));
    }
    out.push_back({std::string(name), std::string(value)});
  }
  return out;
}

// Builds the encoder's fixed labels as its constructor requires them: unique names, no host_id, no
// empty values. A configured label replaces the default of the same name, so "job=x" changes the
// job label and "instance=" removes the instance label.
std::vector<FixedLabel> SeriesLabels(const Settings& s) {
  std::vector<FixedLabel> out = {{"instance", s.host_name.empty() ? HostName() : s.host_name},
                                 {"job", kJobLabel}};
  auto configured = ParseLabels(s.labels);
  // Start has validated the same text already, so a writer made there does not lose its labels
  // here.
  if (configured.ok()) {
    for (FixedLabel& l : *configured) {
      auto same = std::find_if(out.begin(), out.end(),
                               [&](const FixedLabel& o) { return o.name == l.name; });
      if (same != out.end()) {
        same->value = std::move(l.value);
      } else {
        out.push_back(std::move(l));
      }
    }
  }
  // Has to follow the merge: an empty configured value must first overwrite the default for the
  // label to go.
  std::erase_if(out, [](const FixedLabel& l) { return l.value.empty(); });
  return out;
}

// Returns the first problem found. The messages name the option and never quote the URL or a
// credential, so they can be logged.
Error Validate(const Settings& s) {
  if (s.url.empty()) return Error("remote-write-url is empty");
  if (HasControlCharacters(s.url)) {
    return Error(
        "remote-write-url holds a control character (such as a line end), which cannot be sent "
        "in an HTTP request");
  }
  auto u = proxy::ParseURL(s.url);
  if (!u.ok()) return Error("remote-write-url is not a valid URL");
  if (u->scheme != "http" && u->scheme != "https") {
    return Error("remote-write-url must be an http:// or https:// URL");
  }
  if (u->Hostname().empty()) return Error("remote-write-url has no host");
  if (u->has_user) {
    return Error(
        "remote-write-url must not hold credentials: give them as remote-write-user and "
        "remote-write-password");
  }
  struct Secret {
    const char* option;
    const std::string* value;
  };
  for (const Secret& secret :
       {Secret{"remote-write-bearer-token", &s.bearer_token}, Secret{"remote-write-user", &s.user},
        Secret{"remote-write-password", &s.password}}) {
    if (HasControlCharacters(*secret.value)) {
      return Error(fmt::format(
          "{} holds a control character (such as a line end), which cannot be sent in an HTTP "
          "header",
          secret.option));
    }
  }
  // The constructor sends a single Authorization header, so only one scheme can be configured.
  if (!s.bearer_token.empty() && (!s.user.empty() || !s.password.empty())) {
    return Error(
        "remote-write-bearer-token and remote-write-user/remote-write-password exclude each "
        "other: give one of them");
  }
  // With this ruled out, the constructor can decide on basic authentication from the user alone.
  if (s.user.empty() && !s.password.empty()) {
    return Error("remote-write-password needs remote-write-user");
  }
  // The receiver splits "user:password" at the first colon, so one in the user would move the rest
  // of it into the password. The password itself may hold colons.
  if (s.user.find(':') != std::string::npos) {
    return Error("remote-write-user must not hold ':' (basic authentication cannot carry it)");
  }
  if (auto labels = ParseLabels(s.labels); !labels.ok()) return labels.error();
  return OkError();
}

// The task keeps a plain pointer to the writer. That holds because the object stays at its heap
// address when the unique_ptr moves, and the destructor joins the task through Close. The task
// starts only after the constructor has finished, so Run sees every member built.
Result<std::unique_ptr<RemoteWriter>> RemoteWriter::Start(Settings settings, Tuning tuning) {
  RETURN_IF_ERROR(Validate(settings));
  std::unique_ptr<RemoteWriter> w(new RemoteWriter(std::move(settings), std::move(tuning)));
  RemoteWriter* self = w.get();
  w->thread_ = task::Go("RemoteWrite", [self] { self->Run(); });
  return w;
}

// The initialisers read settings_ and tuning_, as the parameters have been moved from. Those two
// members must therefore be declared before the ones built from them.
RemoteWriter::RemoteWriter(Settings settings, Tuning tuning)
    : settings_(std::move(settings)),
      tuning_(std::move(tuning)),
      clock_(tuning_.clock != nullptr ? *tuning_.clock : task::RealClock()),
      errors_(sys::explogger::New("remote write:")),
      refusals_(sys::explogger::NewWithLogger(
          "remote write:",
          [this](std::string_view prefix, const Error& e) {
            // Called under mu_, from RefusedLocked.
            std::string since;
            // Refusals that RefusedLocked counted without a log line are added to this warning,
            // then the counts start again from zero.
            if (refused_unlogged_ > 0) {
              since = fmt::format(
                  "; {} more {} ({} samples) {} refused and dropped since the last such warning",
                  refused_unlogged_, refused_unlogged_ == 1 ? "batch" : "batches",
                  refused_unlogged_series_, refused_unlogged_ == 1 ? "was" : "were");
            }
            log::Warnf("{} {}{}", prefix, e.message(), since);
            refused_unlogged_ = 0;
            refused_unlogged_series_ = 0;
            // Tells RefusedLocked, which is waiting for this call to return, that its batch was
            // logged.
            refusal_logged_ = true;
          })),
      backoff_(tuning_.min_backoff, tuning_.max_backoff, tuning_.uniform),
      encoder_(settings_.host_id, SeriesLabels(settings_)),
      queue_(tuning_.limits),
      dropped_name_(settings_.agent_name.empty() ? std::string()
                                                 : DroppedMetricName(settings_.agent_name)) {
  headers_ = {{"Content-Encoding", "snappy"},
              {"Content-Type", "application/x-protobuf"},
              {"User-Agent", "qn-os-metrics"},
              {"X-Prometheus-Remote-Write-Version", "0.1.0"}};
  if (!settings_.bearer_token.empty()) {
    headers_.push_back({"Authorization", "Bearer " + settings_.bearer_token});
  } else if (!settings_.user.empty()) {
    headers_.push_back(
        {"Authorization", "Basic " + Base64(settings_.user + ":" + settings_.password)});
  }
  auto u = proxy::ParseURL(settings_.url);
  safe_url_ = u.ok() ? fmt::format("{}://{}{}", u->scheme, u->host,
                                   std::string_view(u->path).substr(0, u->path.find_first_of("?#")))
                     : "";
}

RemoteWriter::~RemoteWriter() {
  bool running;
  {
    std::lock_guard lock(mu_);
    running = !closing_;
  }
  // The lock is released first because Close takes mu_ itself. A deadline of now means that queued
  // batches are not waited for but counted as dropped.
  if (running) Close(clock_.Monotonic());
}

Stats RemoteWriter::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  // Series of the open batch count as queued too, while queued_bytes covers only the sealed,
  // compressed batches.
  s.queued_series = queue_.Series() + open_series_;
  s.queued_bytes = queue_.Bytes();
  return s;
}

// Adds the running total of dropped series to the sample, once a second. reported_ is used outside
// mu_, so calls must not overlap.
void RemoteWriter::AddSelfMetrics(telemetry::Sample& s) {
  constexpr uint32_t kStepBack = 60;  // seconds
  if (dropped_name_.empty()) return;
  // Skips a second already reported or slightly earlier, but takes one more than 60 s back, as
  // after a clock set back. With reported_ at 1000, 940 is skipped and 939 is taken.
  if (s.Timestamp <= reported_ && s.Timestamp.value() + kStepBack >= reported_.value()) return;
  reported_ = s.Timestamp;
  uint64_t dropped;
  {
    std::lock_guard lock(mu_);
    dropped = stats_.series_dropped;
  }
  s.Put(dropped_name_, static_cast<double>(dropped), telemetry::kTypeCounter);
}

// Encodes one sample into the open batch, sealing as often as the batch fills. It does no network
// work, so a slow receiver does not hold up the caller. After Close has begun, samples are
// ignored.
void RemoteWriter::Put(const telemetry::Sample& s) {
  std::lock_guard lock(mu_);
  if (closing_) return;
  // One batch per second: a later second seals what the earlier ones gathered. A late sample
  // of an earlier second joins the open batch (each series carries its own time).
  if (open_series_ > 0 && s.Timestamp > open_last_) SealLocked();
  // A new second: the ones before it are complete, so the series missing from them long
  // enough have ended.
  if (s.Timestamp > newest_) {
    // newest_ is set first because ExpireLocked reads it. Expiry runs before Append, so a series
    // that returns in this sample after its expiry is ended before its new value refreshes it.
    newest_ = s.Timestamp;
    ExpireLocked();
  }
  size_t skip = 0;
  for (;;) {
    // Stays above zero, given a positive limit, because a batch is sealed as soon as it is full.
    // With a limit of 4 and no open batch, 10 series are taken as 4, 4 and 2; the last 2 stay
    // open.
    const size_t room = tuning_.max_series_per_batch - open_series_;
    SampleEncoder::Progress p = encoder_.Append(s, raw_, skip, room);
    stats_.unmatched += p.unmatched;
    // Late values count as dropped; values of unknown names have their own counter.
    stats_.series_dropped += p.late;
    if (p.unmatched > 0 && !warned_unmatched_) {
      warned_unmatched_ = true;
      log::Warnf(
          "remote write: {} values of this second have names outside the metric "
          "catalogue and are not pushed",
          p.unmatched);
    }
    GrewLocked(p.series, s.Timestamp, s.Timestamp);
    if (open_series_ >= tuning_.max_series_per_batch) SealLocked();
    if (!p.stopped) return;
    skip = p.next;
  }
}

// Books series that were already appended to raw_ and widens the batch's time range to cover them.
// The caller holds mu_.
void RemoteWriter::GrewLocked(size_t series, ts::Ts first, ts::Ts last) {
  // Must return before `first` is used: Markers.oldest means nothing when no marker was appended.
  if (series == 0) return;
  if (open_series_ == 0) {
    open_first_ = first;
    open_last_ = last;
    opened_at_ = clock_.Monotonic();
    // The delivery task times how long a batch stays open.
    (void)wake_.TryPut(task::Empty{});
  }
  open_series_ += series;
  open_first_ = std::min(open_first_, first);
  open_last_ = std::max(open_last_, last);
}

void RemoteWriter::ExpireLocked() {
  for (;;) {
    const size_t room = tuning_.max_series_per_batch - open_series_;
    SampleEncoder::Markers k = encoder_.AppendExpired(newest_.value(), raw_, room);
    // The range ends at newest_, though the markers are older, so that further samples of this
    // second join the batch instead of sealing it in Put.
    GrewLocked(k.series, ts::Ts(k.oldest), newest_);
    if (open_series_ >= tuning_.max_series_per_batch) SealLocked();
    if (!k.stopped) return;
  }
}

void RemoteWriter::EndAllLocked() {
  // Stamped at the second that will not come: right after the last one sent, in the clock the
  // samples were stamped with.
  const ts::Ts second(newest_.value() + 1);
  for (;;) {
    const size_t room = tuning_.max_series_per_batch - open_series_;
    // Widened to 64 bits before the multiplication, as present-day seconds times 1000 do not fit
    // in 32 bits. After a last second of 400 the markers carry 401000.
    SampleEncoder::Markers k = encoder_.AppendAllStale(int64_t{second.value()} * 1000, raw_, room);
    GrewLocked(k.series, second, second);
    if (open_series_ >= tuning_.max_series_per_batch) SealLocked();
    if (!k.stopped) break;
  }
  SealLocked();
}

// Turns the open batch into a compressed one at the back of the queue and wakes the delivery task.
// Does nothing when no series is open, so callers need not check. The caller holds mu_.
void RemoteWriter::SealLocked() {
  if (open_series_ == 0) return;
  Batch b;
  b.body = std::move(spare_);
  // A moved-from string has unspecified contents, so the spare is set to empty explicitly.
  spare_ = std::string();
  Compress(raw_, b.body);
  // A batch that will wait behind others keeps only its own bytes; the one sent next keeps its
  // room, which comes back as the spare buffer of the batch after it.
  if (queue_.Batches() > 0 || queue_.InFlight()) b.body.shrink_to_fit();
  b.series = open_series_;
  b.first = open_first_;
  b.last = open_last_;
  raw_.clear();
  open_series_ = 0;
  // Push returns how many series the queue gave up to stay within its limits.
  CountDroppedLocked(queue_.Push(std::move(b)), true);
  (void)wake_.TryPut(task::Empty{});
}

// Warns once per backlog rather than per drop; Run clears overflowing_ when the queue is empty,
// and the next overflow warns again.
void RemoteWriter::CountDroppedLocked(size_t series, bool overflow) {
  if (series == 0) return;
  stats_.series_dropped += series;
  if (overflow && !overflowing_) {
    overflowing_ = true;
    log::Warnf(
        "remote write: the receiver is behind by more than the queue holds; the oldest "
        "samples are dropped");
  }
}

void RemoteWriter::Close(task::MonoTime deadline) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    // Sealing first puts the last values in a batch ahead of the final markers. closing_ is set
    // under the same lock, so no Put can add a value after its series was ended.
    SealLocked();
    EndAllLocked();
    closing_ = true;
    close_deadline_ = deadline;
  }
  (void)wake_.TryPut(task::Empty{});
  // The task ends by itself once the queue is empty or the deadline has passed; a request
  // still going at the deadline is cancelled.
  task::Recv ended(finished_);
  task::Timer limit(clock_, deadline);
  // Index 1 is the timer: the deadline came before the task finished. Closing cancel_ ends the
  // request in progress, and the Join below then waits for the task in either case.
  if (task::Select(ended, limit) == 1) cancel_.Close();
  thread_.Join();
}

// Waits until `until`, or until the close deadline if that is sooner. wake_ also fires for opened
// and sealed batches, so a wake only leads to another look at closing_ and does not cut the wait
// short.
void RemoteWriter::Pause(task::MonoTime until) {
  task::Recv wake(wake_);
  task::Timer timer(clock_, until);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closing_) timer.ResetAt(std::min(until, close_deadline_));
    }
    if (clock_.Monotonic() >= *timer.Deadline()) return;
    if (task::Select(wake, timer) == 1) return;
  }
}

void RemoteWriter::RefusedLocked(const Batch& b, const xnet::Response& r) {
  // Cleared before the call, since the logger's callback sets it only if it runs. A batch whose
  // warning was held back is counted for the next warning.
  refusal_logged_ = false;
  refusals_->Error(clock_.Now(),
                   Error(fmt::format("{} refused a batch of {} samples with status {}{}; the "
                                     "batch is dropped",
                                     safe_url_, b.series, r.status, Excerpt(r.body))));
  if (!refusal_logged_) {
    ++refused_unlogged_;
    refused_unlogged_series_ += b.series;
  }
}

// Sends one batch until its fate is settled. kDone covers accepted, refused and dropped by the
// queue, each already counted; kAbandoned means that the close deadline passed, and Run counts the
// batch.
RemoteWriter::Outcome RemoteWriter::Deliver(Batch& b) {
  xnet::Request req;
  req.method = "POST";
  req.url = settings_.url;
  req.headers = headers_;
  req.cancel = &cancel_;
  req.max_body = kMaxAnswer;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (queue_.InFlightDropped()) return Outcome::kDone;  // counted by the queue's push
      if (closing_ && clock_.Monotonic() >= close_deadline_) return Outcome::kAbandoned;
      req.timeout = tuning_.request_timeout;
      if (closing_) {
        // Rounded up because a timeout of 0 is treated as no limit below: cutting 0.4 ms down to 0
        // would lift the limit just before the deadline.
        auto left = std::chrono::ceil<milliseconds>(close_deadline_ - clock_.Monotonic());
        if (req.timeout.count() == 0 || left < req.timeout) req.timeout = left;
      }
    }
    // The body is lent to the request and taken back after it, so a retry needs no copy. mu_ is
    // not held meanwhile, and Put can go on.
    req.body = std::move(b.body);
    Result<xnet::Response> r = tuning_.send ? tuning_.send(req) : xnet::Do(req);
    b.body = std::move(req.body);
    std::unique_lock lock(mu_);
    ++stats_.requests;
    std::optional<task::Duration> retry_after;
    Error failure;
    if (r.ok() && r->status >= 200 && r->status < 300) {
      stats_.series_sent += b.series;
      if (backoff_.attempts() > 0) {
        log::Printf("remote write: the receiver accepts samples again");
      }
      backoff_.Reset();
      errors_->Reset();
      return Outcome::kDone;
    }
    // 429 asks the sender to slow down, so it is retried, as are server errors and failed
    // connections.
    if (r.ok() && r->status >= 400 && r->status < 500 && r->status != 429) {
      // The receiver will never take this batch: sending it again only holds up the others.
      stats_.series_dropped += b.series;
      RefusedLocked(b, *r);
      return Outcome::kDone;
    }
    if (r.ok()) {
      failure =
          Error(fmt::format("{} answered status {}{}", safe_url_, r->status, Excerpt(r->body)));
      retry_after = RetryAfter(*r);
    } else {
      failure = r.error();
    }
    // The queue may have dropped this batch while the request ran; then there is nothing left to
    // retry.
    if (queue_.InFlightDropped()) return Outcome::kDone;
    ++stats_.retries;
    task::Duration wait = backoff_.Next();
    // Retry-After can lengthen the wait but not shorten it, and max_backoff caps it. With a cap of
    // 30 s and a backoff of 2 s, a header of 120 gives 30 s and a header of 1 gives 2 s.
    if (retry_after) wait = std::max(wait, std::min(*retry_after, tuning_.max_backoff));
    errors_->Error(
        clock_.Now(),
        Error(fmt::format("{}; retrying in {}", failure.message(),
                          FormatDuration(std::chrono::duration_cast<milliseconds>(wait)))));
    const task::MonoTime until = clock_.Monotonic() + wait;
    // Pause locks mu_ itself, and producers need it during the wait.
    lock.unlock();
    Pause(until);
  }
}

// The delivery task's loop: seal a batch that has been open too long, take the next from the
// queue, deliver it, or sleep when there is none. All decisions are made again under mu_ after
// each wake.
void RemoteWriter::Run() {
  log::Printf("remote write: pushing to {}", safe_url_);
  Batch b;
  size_t abandoned = 0;
  for (;;) {
    std::optional<task::MonoTime> seal_at;
    bool have = false;
    {
      std::lock_guard lock(mu_);
      // Sends the last samples on even when no later second arrives to seal them.
      if (open_series_ > 0 && clock_.Monotonic() - opened_at_ >= tuning_.seal_after) {
        SealLocked();
      }
      if (closing_ && (queue_.Batches() == 0 || clock_.Monotonic() >= close_deadline_)) break;
      have = queue_.Take(b);
      if (!have && open_series_ > 0) seal_at = opened_at_ + tuning_.seal_after;
    }
    if (!have) {
      task::Recv wake(wake_);
      task::Timer timer(clock_, seal_at.value_or(task::MonoTime()));
      // With no open batch there is nothing to time, so only wake_ can end the sleep.
      if (!seal_at) timer.Stop();
      (void)task::Select(wake, timer);
      continue;
    }
    const Outcome outcome = Deliver(b);
    std::lock_guard lock(mu_);
    // An abandoned batch was taken out of the queue, so Clear does not count it and the final
    // total adds it separately.
    if (outcome == Outcome::kAbandoned) abandoned += b.series;
    queue_.Finish();
    if (queue_.Batches() == 0) overflowing_ = false;
    // Keeps the larger buffer for the next SealLocked, which spares it from growing one again.
    if (spare_.capacity() < b.body.capacity()) spare_ = std::move(b.body);
    b.body.clear();
  }
  {
    std::lock_guard lock(mu_);
    const size_t left = abandoned + queue_.Clear();
    if (left > 0) {
      stats_.series_dropped += left;
      log::Warnf("remote write: {} samples were not sent before the shutdown deadline", left);
    }
  }
  // Comes after the last counts and tells Close that the task is done before the deadline.
  finished_.Close();
}

}  // namespace qn::outputs::remote_write
