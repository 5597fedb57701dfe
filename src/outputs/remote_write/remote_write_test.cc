#include "outputs/remote_write/remote_write.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/utsname.h>

#include <atomic>
#include <bit>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "eventually.h"
#include "log/log.h"
#include "outputs/remote_write/testing/write_request.h"
#include "xnet/testing/servers.h"

namespace qn::outputs::remote_write {
namespace {

using namespace std::chrono_literals;
using qn::testing::Eventually;
using xnet::testing::HttpServer;
using xnet::testing::SeenRequest;

class Capture : public log::LineWriter {
 public:
  explicit Capture(std::shared_ptr<std::string> out) : out_(std::move(out)) {}
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    out_->append(line);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<std::string> out_;
};

size_t CountOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string HeaderValue(const SeenRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
  }
  return "<none>";
}

// `n` disks' read counters at second `t`: n series.
telemetry::Sample DiskSample(uint32_t t, int n) {
  telemetry::Sample s;
  s.Host = 42;
  s.Timestamp = ts::Ts(t);
  for (int i = 0; i < n; ++i) {
    s.Add(fmt::format("os.disk.d{}.read_sectors", i), t * 1000.0 + i, telemetry::kTypeCounter);
  }
  return s;
}

// (device, timestamp in ms) of every series in the requests the receiver accepted.
using Seen = std::multiset<std::pair<std::string, int64_t>>;

Seen Expected(uint32_t from, uint32_t to, int n) {
  Seen out;
  for (uint32_t t = from; t < to; ++t) {
    for (int i = 0; i < n; ++i) out.insert({fmt::format("d{}", i), int64_t{t} * 1000});
  }
  return out;
}

class RemoteWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<std::string>();
    log::UseWriter(std::make_unique<Capture>(log_), false);
    xnet::SetTimeouts(xnet::Timeouts{});
  }
  void TearDown() override {
    log::UseWriter(nullptr, true);
    xnet::SetTimeouts(xnet::Timeouts{});
  }

  // The receiver: answers each request with what `answer` returns for it (its decoded series
  // and its number), and records the series of the requests it accepted with 2xx, the
  // staleness markers apart.
  std::unique_ptr<HttpServer> Receiver(
      std::function<std::string(const std::vector<testing::DecodedSeries>&, int)> answer) {
    return std::make_unique<HttpServer>([this, answer](const SeenRequest& r) -> std::string {
      auto series = testing::DecodeBody(r.body);
      const int n = ++requests_;
      if (!series) {
        bad_bodies_++;
        return HttpServer::Reply(400, "Bad Request", "cannot decode");
      }
      std::string reply = answer(*series, n);
      if (reply.starts_with("HTTP/1.1 2")) {
        std::lock_guard lock(mu_);
        for (const auto& s : *series) {
          std::string device;
          for (const auto& [name, value] : s.labels) {
            if (name == "device") device = value;
          }
          for (const auto& [v, t] : s.samples) {
            (std::bit_cast<uint64_t>(v) == kStaleMarkerBits ? stale_ : accepted_)
                .insert({device, t});
          }
        }
      }
      return reply;
    });
  }

  static Tuning Fast() {
    Tuning t;
    t.min_backoff = 5ms;
    t.max_backoff = 50ms;
    return t;
  }

  Seen Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  Seen Stale() {
    std::lock_guard lock(mu_);
    return stale_;
  }
  std::string Log() { return *log_; }

  std::shared_ptr<std::string> log_;
  std::atomic<int> requests_{0};
  std::atomic<int> bad_bodies_{0};
  std::mutex mu_;
  Seen accepted_;  // guarded by mu_
  Seen stale_;     // guarded by mu_
};

const std::string kOk = HttpServer::Reply(204, "No Content", "");

TEST(Validate, RefusesWhatCannotBeSentSafely) {
  struct Case {
    Settings settings;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{"http://127.0.0.1:9090/api/v1/write"}, ""},
      {{"https://127.0.0.1/push?tenant=a", "zz-tok"}, ""},
      {{"http://[::1]:9090/api/v1/write", "", "user", "pass"}, ""},
      {{"http://127.0.0.1:9090/api/v1/write\r\nX-Evil: 1"}, "remote-write-url holds a control"},
      {{"http://127.0.0.1:9090/a\nb"}, "remote-write-url holds a control"},
      {{"http://127.0.0.1:9090/a\tb"}, "remote-write-url holds a control"},
      {{"ftp://127.0.0.1/write"}, "must be an http:// or https:// URL"},
      {{"127.0.0.1:9090/api/v1/write"}, "must be an http:// or https:// URL"},
      {{"http:///api/v1/write"}, "remote-write-url has no host"},
      {{"http://u:secret@127.0.0.1/write"}, "must not hold credentials"},
      {{"http://127.0.0.1/write", "zz-tok\r\nX: y"}, "remote-write-bearer-token holds a control"},
      {{"http://127.0.0.1/write", "", "u\n", "p"}, "remote-write-user holds a control"},
      {{"http://127.0.0.1/write", "", "u", "p\r"}, "remote-write-password holds a control"},
      {{"http://127.0.0.1/write", "zz-tok", "u", "p"}, "exclude each other"},
      {{"http://127.0.0.1/write", "", "", "p"}, "remote-write-password needs remote-write-user"},
      {{"http://127.0.0.1/write", "", "a:b", "p"}, "must not hold ':'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.url);
    Error e = Validate(c.settings);
    if (c.error.empty()) {
      EXPECT_TRUE(e.ok()) << e.message();
      continue;
    }
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    // No secret and no part of the URL is quoted back.
    EXPECT_EQ(e.message().find("secret"), std::string::npos);
    EXPECT_EQ(e.message().find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(e.message().find("zz-tok"), std::string::npos);
  }
  EXPECT_FALSE(RemoteWriter::Start({"http://127.0.0.1/\r\n"}).ok());
}

TEST(ParseLabels, TakesNameValueItemsAndNamesTheBadOneByPosition) {
  struct Case {
    std::string text;
    std::vector<FixedLabel> want;  // when error is empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"env=prod", {{"env", "prod"}}, ""},
      {"env=prod,,dc=eu-1,", {{"env", "prod"}, {"dc", "eu-1"}}, ""},
      {"instance=web-1,job=", {{"instance", "web-1"}, {"job", ""}}, ""},
      {"_x9=a=b", {{"_x9", "a=b"}}, ""},
      {"team=caf\xc3\xa9 zz", {{"team", "caf\xc3\xa9 zz"}}, ""},
      {"env=prod,zz-secret", {}, "remote-write-labels: item 2 is not name=value"},
      {"=zz-secret", {}, "the name of item 1 is not a label name"},
      {"9zz=a", {}, "the name of item 1 is not a label name"},
      {"a.zz=a", {}, "the name of item 1 is not a label name"},
      {"a=b,__zz=c", {}, "the name of item 2 starts with \"__\""},
      {"host_id=zz", {}, "item 1 names host_id"},
      {"a=1,b=2,a=zz", {}, "item 3 names the same label as item 1"},
      {"a=zz\nsecret", {}, "the value of item 1 holds a control character"},
      {"a=zz\x7fsecret", {}, "the value of item 1 holds a control character"},
      {"a=zz\xffsecret", {}, "the value of item 1 is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseLabels(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(got->size(), c.want.size());
      for (size_t i = 0; i < c.want.size(); ++i) {
        EXPECT_EQ((*got)[i].name, c.want[i].name);
        EXPECT_EQ((*got)[i].value, c.want[i].value);
      }
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    EXPECT_EQ(got.error().message().find("zz"), std::string::npos) << got.error().message();
    // Validate refuses the same, before anything starts.
    Settings settings{"http://127.0.0.1:9090/api/v1/write"};
    settings.labels = c.text;
    EXPECT_EQ(Validate(settings).message(), got.error().message());
  }
}

// A pushed series carries job="qn-os-metrics" and instance=<host name>, as a scrape would add
// them; the configured labels add to them or replace them, and an empty value removes one.
TEST(SeriesLabels, JobAndInstanceUnlessConfiguredOtherwise) {
  auto render = [](const Settings& s) {
    std::map<std::string, std::string> out;
    for (const FixedLabel& l : SeriesLabels(s)) out[l.name] = l.value;
    return out;
  };
  Settings s{"http://127.0.0.1/w"};
  s.host_name = "web-1";
  EXPECT_EQ(render(s),
            (std::map<std::string, std::string>{{"instance", "web-1"}, {"job", "qn-os-metrics"}}));
  s.labels = "env=prod,job=infra";
  EXPECT_EQ(render(s), (std::map<std::string, std::string>{
                           {"env", "prod"}, {"instance", "web-1"}, {"job", "infra"}}));
  s.labels = "instance=";
  EXPECT_EQ(render(s), (std::map<std::string, std::string>{{"job", "qn-os-metrics"}}));
  // By default the host's own name.
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  s.host_name.clear();
  s.labels.clear();
  EXPECT_EQ(render(s)["instance"], u.nodename);
}

// One batch per second, each a snappy-compressed WriteRequest with the remote-write headers and
// the credentials; everything put arrives once; the shutdown ends every series with a staleness
// marker at the second after the last.
TEST_F(RemoteWriteTest, PushesEachSecondWithTheProtocolHeaders) {
  auto receiver = Receiver([](const auto&, int) { return kOk; });
  auto w = RemoteWriter::Start(
      {fmt::format("http://127.0.0.1:{}/api/v1/write", receiver->port()), "s3cret-token"}, Fast());
  ASSERT_TRUE(w.ok()) << w.error().message();
  for (uint32_t t = 1000; t < 1003; ++t) {
    (*w)->Put(DiskSample(t, 5));
    (*w)->Put(DiskSample(t, 2));  // a second collector's sample of the same second
  }
  (*w)->Close(task::RealClock().Monotonic() + 10s);

  const auto requests = receiver->requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const SeenRequest& r : requests) {
    EXPECT_EQ(r.request_line, "POST /api/v1/write HTTP/1.1");
    EXPECT_EQ(HeaderValue(r, "Content-Encoding"), "snappy");
    EXPECT_EQ(HeaderValue(r, "Content-Type"), "application/x-protobuf");
    EXPECT_EQ(HeaderValue(r, "X-Prometheus-Remote-Write-Version"), "0.1.0");
    EXPECT_EQ(HeaderValue(r, "Authorization"), "Bearer s3cret-token");
  }
  Seen want = Expected(1000, 1003, 5);
  Seen more = Expected(1000, 1003, 2);
  want.insert(more.begin(), more.end());
  EXPECT_EQ(Accepted(), want);
  EXPECT_EQ(Stale(), Expected(1003, 1004, 5));
  const Stats st = (*w)->GetStats();
  EXPECT_EQ(st.series_sent, want.size() + 5);
  EXPECT_EQ(st.series_dropped, 0u);
  EXPECT_EQ(bad_bodies_, 0);
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
}

TEST_F(RemoteWriteTest, BasicAuthentication) {
  auto receiver = Receiver([](const auto&, int) { return kOk; });
  auto w = RemoteWriter::Start(
      {fmt::format("http://127.0.0.1:{}/push", receiver->port()), "", "Aladdin", "open sesame"},
      Fast());
  ASSERT_TRUE(w.ok());
  (*w)->Put(DiskSample(7, 1));
  (*w)->Close(task::RealClock().Monotonic() + 10s);
  ASSERT_EQ(receiver->requests().size(), 2u);  // the second, then its staleness marker
  for (const SeenRequest& r : receiver->requests()) {
    EXPECT_EQ(HeaderValue(r, "Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  }
}

// 5xx answers and a receiver that never answers are retried until the batch gets through:
// nothing is lost, and the order of the seconds is kept.
TEST_F(RemoteWriteTest, ServerErrorsAndHangsAreRetriedAndNothingIsLost) {
  xnet::Timeouts t;
  t.response_header = 300ms;
  xnet::SetTimeouts(t);
  std::mutex order_mu;
  std::vector<int64_t> order;
  auto receiver = Receiver([&](const std::vector<testing::DecodedSeries>& series, int n) {
    if (n <= 2) return HttpServer::Reply(500, "Internal Server Error", "try later");
    if (n == 3) return std::string();  // never answers
    if (n == 4) return HttpServer::Reply(503, "Service Unavailable", "");
    std::lock_guard lock(order_mu);
    order.push_back(series.at(0).samples.at(0).second);
    return kOk;
  });
  auto w = RemoteWriter::Start({fmt::format("http://127.0.0.1:{}/w", receiver->port())}, Fast());
  ASSERT_TRUE(w.ok());
  for (uint32_t s = 10; s < 14; ++s) (*w)->Put(DiskSample(s, 30));
  ASSERT_TRUE(Eventually([&] { return Accepted().size() == 3 * 30; }, "three seconds accepted"));
  (*w)->Close(task::RealClock().Monotonic() + 10s);
  EXPECT_EQ(Accepted(), Expected(10, 14, 30));
  EXPECT_EQ(Stale(), Expected(14, 15, 30));
  const Stats st = (*w)->GetStats();
  EXPECT_EQ(st.series_dropped, 0u);
  EXPECT_EQ(st.series_sent, 5u * 30);
  EXPECT_EQ(st.retries, 4u);
  EXPECT_EQ(order, (std::vector<int64_t>{10000, 11000, 12000, 13000, 14000}));
  EXPECT_NE(Log().find("remote write: "), std::string::npos);
  EXPECT_NE(Log().find("the receiver accepts samples again"), std::string::npos);
}

// A 4xx answer other than 429 drops that batch, once, with one warning, and counts it; the
// batches after it go on.
TEST_F(RemoteWriteTest, ABadRequestDropsTheBatchWithOneWarning) {
  std::atomic<int> refused{0};
  auto receiver = Receiver([&](const std::vector<testing::DecodedSeries>& series, int) {
    if (series.at(0).samples.at(0).second == 21000) {
      refused++;
      return HttpServer::Reply(400, "Bad Request", "out of order sample\n");
    }
    return kOk;
  });
  auto w = RemoteWriter::Start({fmt::format("http://127.0.0.1:{}/w", receiver->port())}, Fast());
  ASSERT_TRUE(w.ok());
  for (uint32_t s = 20; s < 23; ++s) (*w)->Put(DiskSample(s, 8));
  (*w)->Close(task::RealClock().Monotonic() + 10s);
  Seen want = Expected(20, 21, 8);
  Seen later = Expected(22, 23, 8);
  want.insert(later.begin(), later.end());
  EXPECT_EQ(Accepted(), want);
  EXPECT_EQ(refused, 1);
  const Stats st = (*w)->GetStats();
  EXPECT_EQ(st.series_dropped, 8u);
  EXPECT_EQ(st.retries, 0u);
  EXPECT_EQ(CountOf(Log(), "refused a batch of 8 samples with status 400 (out of order sample)"),
            1u)
      << Log();
}

// A receiver that hangs holds up neither Put nor the samples after it: while it is down the
// queue keeps the newest seconds and drops the oldest (counted); once it is back, what was kept
// arrives.
TEST_F(RemoteWriteTest, ADownReceiverDropsTheOldestAndNeverHoldsUpPut) {
  xnet::Timeouts t;
  t.response_header = 200ms;
  xnet::SetTimeouts(t);
  std::atomic<bool> down{true};
  auto receiver = Receiver([&](const auto&, int) { return down ? std::string() : kOk; });
  Tuning tuning = Fast();
  tuning.limits.span_seconds = 4;
  auto w = RemoteWriter::Start({fmt::format("http://127.0.0.1:{}/w", receiver->port())}, tuning);
  ASSERT_TRUE(w.ok());
  (*w)->Put(DiskSample(100, 10));
  (*w)->Put(DiskSample(101, 10));  // seals second 100, which goes out and hangs
  ASSERT_TRUE(Eventually([&] { return requests_ >= 1; }, "the first request"));
  for (uint32_t s = 102; s < 120; ++s) (*w)->Put(DiskSample(s, 10));
  down = false;
  (*w)->Close(task::RealClock().Monotonic() + 10s);
  // Seconds 116..119 fit the span of 4 s behind the newest, the staleness markers of the
  // shutdown (stamped 120).
  EXPECT_EQ(Accepted(), Expected(116, 120, 10));
  EXPECT_EQ(Stale(), Expected(120, 121, 10));
  const Stats st = (*w)->GetStats();
  EXPECT_EQ(st.series_sent, 50u);
  EXPECT_EQ(st.series_dropped, 160u);
  EXPECT_EQ(CountOf(Log(), "the oldest samples are dropped"), 1u) << Log();
}

// What is still queued when the shutdown deadline passes is counted as dropped and said once.
TEST_F(RemoteWriteTest, WhatTheDeadlineLeavesIsCounted) {
  auto receiver =
      Receiver([](const auto&, int) { return HttpServer::Reply(503, "Service Unavailable", ""); });
  auto w = RemoteWriter::Start({fmt::format("http://127.0.0.1:{}/w", receiver->port())}, Fast());
  ASSERT_TRUE(w.ok());
  for (uint32_t s = 1; s < 4; ++s) (*w)->Put(DiskSample(s, 3));
  (*w)->Close(task::RealClock().Monotonic() + 300ms);
  const Stats st = (*w)->GetStats();
  EXPECT_EQ(st.series_sent, 0u);
  EXPECT_EQ(st.series_dropped, 9u + 3);  // the staleness markers too
  EXPECT_EQ(CountOf(Log(), "12 samples were not sent before the shutdown deadline"), 1u) << Log();
}

// With a fake clock: a second that gets no successor is sent after the sealing delay, failed
// attempts wait doubling pauses (no jitter drawn here), and a 429's Retry-After stretches the
// pause.
TEST(RemoteWriteClock, PausesFollowTheBackoffAndRetryAfter) {
  task::FakeClock clock;
  std::mutex mu;
  std::vector<task::MonoTime> attempts;
  std::atomic<int> n{0};
  Tuning t;
  t.clock = &clock;
  t.uniform = [] { return 0.0; };
  t.min_backoff = 1s;
  t.max_backoff = 8s;
  t.send = [&](const xnet::Request&) -> Result<xnet::Response> {
    {
      std::lock_guard lock(mu);
      attempts.push_back(clock.Monotonic());
    }
    const int i = ++n;
    xnet::Response r;
    if (i <= 3) {
      r.status = 503;
    } else if (i == 4) {
      r.status = 429;
      r.headers = {{"retry-after", "6"}};
    } else {
      r.status = 200;
    }
    return r;
  };
  auto w = RemoteWriter::Start({"http://127.0.0.1:1/w"}, t);
  ASSERT_TRUE(w.ok());
  const task::MonoTime start = clock.Monotonic();
  (*w)->Put(DiskSample(5, 2));
  // Pauses: seal after 2 s, then 0.5, 1, 2 (doubling from half the initial) and 6 (Retry-After
  // over the 4 s drawn).
  task::MonoTime at = start;
  for (task::Duration step : {task::Duration(2s), task::Duration(500ms), task::Duration(1s),
                              task::Duration(2s), task::Duration(6s)}) {
    at += step;
    ASSERT_TRUE(clock.WaitForSleeperAt(at)) << (at - start).count();
    clock.Advance(step);
  }
  ASSERT_TRUE(Eventually([&] { return (*w)->GetStats().series_sent == 2; }, "the batch sent"));
  std::lock_guard lock(mu);
  std::vector<task::Duration> offsets;
  for (auto a : attempts) offsets.push_back(a - start);
  EXPECT_EQ(offsets, (std::vector<task::Duration>{2s, 2500ms, 3500ms, 5500ms, 11500ms}));
  EXPECT_EQ((*w)->GetStats().retries, 4u);
}

// Decoded requests as a fake-clock test's `send` sees them.
struct Sent {
  std::mutex mu;
  std::vector<std::vector<testing::DecodedSeries>> requests;  // guarded by mu
  size_t Count() {
    std::lock_guard lock(mu);
    return requests.size();
  }
};

// A fake-clock writer's tuning whose `send` records each request into `sent` and answers
// `status` with `body`.
Tuning FakeClockTuning(task::FakeClock& clock, Sent& sent, int status, std::string body = "") {
  Tuning t;
  t.clock = &clock;
  t.uniform = [] { return 0.0; };
  t.send = [&sent, status, body](const xnet::Request& req) -> Result<xnet::Response> {
    auto series = testing::DecodeBody(req.body);
    {
      std::lock_guard lock(sent.mu);
      sent.requests.push_back(series.value_or(std::vector<testing::DecodedSeries>{}));
    }
    xnet::Response r;
    r.status = status;
    r.body = body;
    return r;
  };
  return t;
}

// Puts seconds [from, to) with the read counters of the disks `disks` gives for each, one a
// (fake) second, and waits after each for the batch of the second before to be sent.
void PutSeconds(RemoteWriter& w, task::FakeClock& clock, Sent& sent, uint32_t from, uint32_t to,
                const std::function<std::vector<std::string>(uint32_t)>& disks) {
  for (uint32_t t = from; t < to; ++t) {
    telemetry::Sample s;
    s.Timestamp = ts::Ts(t);
    for (const std::string& d : disks(t)) {
      s.Add(fmt::format("os.disk.{}.read_sectors", d), t, telemetry::kTypeCounter);
    }
    const size_t before = sent.Count();
    w.Put(s);
    if (t > from) {
      ASSERT_TRUE(Eventually([&] { return sent.Count() == before + 1; }, "the batch sent"));
    }
    clock.Advance(1s);
  }
}

// A series that stops is ended with a staleness marker stamped at its expiry second (10 s after
// its last value), which goes out with the batch of the second that showed it; at shutdown
// every live series gets one, stamped at the second after the last.
TEST(RemoteWriteClock, SeriesThatStopAreEndedWithStalenessMarkers) {
  task::FakeClock clock;
  Sent sent;
  auto w = RemoteWriter::Start({"http://127.0.0.1:1/w"}, FakeClockTuning(clock, sent, 204));
  ASSERT_TRUE(w.ok());
  PutSeconds(**w, clock, sent, 100, 121, [](uint32_t t) {
    return t <= 104 ? std::vector<std::string>{"vda", "vdb"} : std::vector<std::string>{"vda"};
  });
  (*w)->Close(clock.Monotonic() + 5s);

  // (device, ms) of the markers, and the times of the values sent beside them.
  std::vector<std::pair<std::string, int64_t>> markers;
  std::set<int64_t> beside;
  for (const auto& request : sent.requests) {
    bool has_marker = false;
    std::set<int64_t> values;
    for (const auto& series : request) {
      std::string device;
      for (const auto& [n, v] : series.labels) {
        if (n == "device") device = v;
      }
      for (const auto& [v, t] : series.samples) {
        if (std::bit_cast<uint64_t>(v) == kStaleMarkerBits) {
          markers.push_back({device, t});
          has_marker = true;
        } else {
          values.insert(t);
        }
      }
    }
    if (has_marker) beside.insert(values.begin(), values.end());
  }
  EXPECT_EQ(markers,
            (std::vector<std::pair<std::string, int64_t>>{{"vdb", 114000}, {"vda", 121000}}));
  // vdb's marker went with the values of second 115, the first second after its expiry.
  EXPECT_EQ(beside, std::set<int64_t>{115000});
  EXPECT_EQ((*w)->GetStats().series_sent, 21u + 5 + 2);
}

// A receiver that refuses every batch gets a warning at once, then at doubling intervals, each
// with the number of refused batches since the one before; every refused sample is counted.
TEST(RemoteWriteClock, RefusalsAreLoggedAtDoublingIntervals) {
  auto log = std::make_shared<std::string>();
  log::UseWriter(std::make_unique<Capture>(log), false);
  task::FakeClock clock;
  Sent sent;
  auto w = RemoteWriter::Start({"http://127.0.0.1:1/w"},
                               FakeClockTuning(clock, sent, 400, "out of order sample"));
  ASSERT_TRUE(w.ok());
  PutSeconds(**w, clock, sent, 1, 121, [](uint32_t) {
    return std::vector<std::string>{"vda", "vdb", "vdc"};
  });
  const std::string text = *log;

  // 119 batches refused over 119 s: a handful of lines (the back-off doubles from 2 s).
  EXPECT_EQ(sent.Count(), 119u);
  const std::string what = "refused a batch of 3 samples with status 400 (out of order sample)";
  const size_t lines = CountOf(text, what);
  EXPECT_GE(lines, 2u) << text;
  EXPECT_LE(lines, 7u) << text;
  // Each line covers itself and the refusals it reports as not logged, which the line after
  // the first always has here.
  size_t covered = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++covered;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    const size_t since = line.find(" more batch");
    if (covered == 1) {
      EXPECT_EQ(since, std::string::npos) << line;
      continue;
    }
    ASSERT_NE(since, std::string::npos) << line;
    const size_t k = std::stoul(line.substr(line.rfind("; ") + 2));
    EXPECT_EQ(
        line.substr(since),
        fmt::format(" more {} ({} samples) {} refused and dropped since the last such warning",
                    k == 1 ? "batch" : "batches", 3 * k, k == 1 ? "was" : "were"));
    covered += k;
  }
  EXPECT_GT(covered, lines);
  EXPECT_LE(covered, 119u);
  (*w)->Close(clock.Monotonic() + 5s);
  log::UseWriter(nullptr, true);
  // Every sample put and every staleness marker of the shutdown.
  EXPECT_EQ((*w)->GetStats().series_dropped, 120u * 3 + 3);
}

// The dropped total rides on the first sample of each later second, as a cumulative counter
// under the agent's name; a clock stepped back by more than a minute starts it again. Without
// an agent name the writer adds nothing.
TEST(RemoteWriteSelfMetrics, DroppedTotalOnceASecond) {
  Tuning t;
  t.send = [](const xnet::Request&) -> Result<xnet::Response> {
    xnet::Response r;
    r.status = 413;
    return r;
  };
  auto w = RemoteWriter::Start({.url = "http://127.0.0.1:1/w", .agent_name = "qn-os-metrics"}, t);
  ASSERT_TRUE(w.ok());
  (*w)->Put(DiskSample(1, 6));
  (*w)->Close(task::RealClock().Monotonic() + 5s);
  ASSERT_EQ((*w)->GetStats().series_dropped, 12u);  // the samples and their staleness markers

  const std::string name = "agents.qn_os_metrics.remote_write.samples_dropped";
  std::vector<uint32_t> carried;
  for (uint32_t second : {100, 100, 99, 101, 101, 30, 31, 31}) {
    telemetry::Sample s = DiskSample(second, 1);
    (*w)->AddSelfMetrics(s);
    if (!s.Has(name)) continue;
    carried.push_back(second);
    EXPECT_EQ(s.Get(name), (telemetry::Specimen{name, 12, telemetry::kTypeCounter}));
  }
  EXPECT_EQ(carried, (std::vector<uint32_t>{100, 101, 30, 31}));

  auto nameless = RemoteWriter::Start({.url = "http://127.0.0.1:1/w"}, t);
  ASSERT_TRUE(nameless.ok());
  telemetry::Sample s = DiskSample(100, 1);
  (*nameless)->AddSelfMetrics(s);
  EXPECT_EQ(s.GetNumMetrics(), 1u);
}

}  // namespace
}  // namespace qn::outputs::remote_write
