#include "agent/hostvars/sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "api-sink/sink.h"
#include "checkin/checkin.h"
#include "core/task/go.h"
#include "log/log.h"

namespace qn::agent::hostvars {
namespace {

using namespace std::chrono_literals;

struct Capture : log::LineWriter {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(*mu);
    text->append(line);
  }
};

// Counts the posts made through it and lets a test wait for the next one.
class CountingPoster {
 public:
  explicit CountingPoster(VariablesPoster inner) : inner_(std::move(inner)) {}
  VariablesPoster poster() {
    return [this](uint64_t host, const Variables& vars) {
      api::Answer a = inner_(host, vars);
      std::lock_guard lock(mu_);
      posted_.push_back(vars);
      cv_.notify_all();
      return a;
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return posted_.size() >= n; });
  }
  std::vector<Variables> posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }

 private:
  VariablesPoster inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Variables> posted_;  // guarded by mu_
};

VariablesPoster answering(long status) {
  return [status](uint64_t, const Variables&) {
    api::Answer a;
    a.response = api::ApiResponse{status, fmt::format("{} Status", status), {}};
    return a;
  };
}

// A one-second ticker on a fake clock; each Tick has been dispatched when it returns.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = std::make_unique<Capture>();
    log_mu_ = c->mu;
    log_ = c->text;
    log::UseWriter(std::move(c), false);
    log::SetLevel(log::kInfo);
    ticker_ = polytick::New(1s, 1s, clock_);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(650ms);  // aligned at a whole second
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  void TearDown() override { log::UseWriter(std::make_unique<Capture>(), false); }

  void Tick() {
    clock_.Advance(1s);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  // Ticks until the poster has seen `n` posts; returns the ticks it took (or 100 when it never
  // came).
  int TicksUntilPost(CountingPoster& p, size_t n) {
    for (int ticks = 1; ticks < 100; ++ticks) {
      Tick();
      if (p.WaitFor(n, 200ms)) return ticks;
    }
    return 100;
  }
  std::string Log() {
    std::lock_guard lock(*log_mu_);
    return *log_;
  }

  static constexpr SenderTiming kTiming{.retryBase = 4, .retrySpread = 1, .firstDelay = 2};
  task::FakeClock clock_{task::WallTime(std::chrono::milliseconds(1'800'000'000'350))};
  std::shared_ptr<polytick::Ticker> ticker_;
  std::shared_ptr<std::mutex> log_mu_;
  std::shared_ptr<std::string> log_;
};

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// The real API sink answers 500 first: the variables stay pending, the state shows "Error", and
// the retry one period later sends them; the sender then ends as "ExitedOK".
TEST_F(SenderTest, ServerErrorIsRetriedUntilSent) {
  auto sink = apisink::Server::Start({.token = "vars-token"});
  ASSERT_TRUE(sink.ok()) << sink.error().message();
  (*sink)->PushReply({.status = 500, .body = "{}"});
  api::SetBaseURL((*sink)->BaseURL());
  CountingPoster poster(apiVariablesPoster(api::NewClient("vars-token")));
  const Variables vars = {{"kernel.hostname", "h1"}, {"swap.enabled", "true"}};
  VariablesQueue in(10);
  ASSERT_TRUE(in.Put(vars));
  in.Close();
  task::Thread sender = task::Go(
      "SendVarsToAPI", [&] { SendVarsToAPI(in, poster.poster(), 77, *ticker_, false, kTiming); });

  EXPECT_GE(TicksUntilPost(poster, 1), kTiming.firstDelay);
  EXPECT_TRUE(eventually([] { return checkin::getState("SendVarsToAPI") == "Error"; }));
  // The state turns before the line is logged.
  EXPECT_TRUE(eventually([&] {
    return Log().find("error sending variables:") != std::string::npos;
  })) << Log();
  EXPECT_GE(TicksUntilPost(poster, 2), kTiming.retryBase);
  sender.Join();
  EXPECT_EQ(checkin::getState("SendVarsToAPI"), "ExitedOK");

  const std::vector<api::Json> records = (*sink)->Records();
  ASSERT_EQ(records.size(), 2u);
  for (const api::Json& r : records) {
    EXPECT_EQ(r.value("method", ""), "PUT");
    EXPECT_EQ(r.value("path", ""), "/api/v2/hosts/77/variables");
    EXPECT_EQ(r["body"], api::Json(vars));
  }
}

// Batches that keep coming postpone the send at most ten times; the tenth logs the "hammered"
// line (the set itself while small, its size when large); the union of all batches is sent once.
TEST_F(SenderTest, BatchesPostponeTheSendAtMostTenTimes) {
  for (size_t extra : {size_t{0}, size_t{60}}) {
    SCOPED_TRACE(extra);
    CountingPoster poster(answering(200));
    VariablesQueue in(11);
    Variables expected;
    for (int i = 0; i < 11; ++i) {
      Variables batch = {{fmt::format("b{}.value", i), "x"}};
      if (i == 9) {
        for (size_t k = 0; k < extra; ++k) batch[fmt::format("big.{}", k)] = "y";
      }
      expected.insert(batch.begin(), batch.end());
      ASSERT_TRUE(in.Put(std::move(batch)));
    }
    in.Close();
    task::Thread sender = task::Go(
        "SendVarsToAPI", [&] { SendVarsToAPI(in, poster.poster(), 1, *ticker_, false, kTiming); });
    EXPECT_GE(TicksUntilPost(poster, 1), kTiming.firstDelay);
    sender.Join();
    ASSERT_EQ(poster.posted().size(), 1u);
    EXPECT_EQ(poster.posted()[0], expected);
    const std::string log = Log();
    const std::string hammered = extra == 0
                                     ? "SendVarsToAPI hammered by map[b0.value:x b1.value:x"
                                     : fmt::format("SendVarsToAPI hammered by {} vars", 10 + extra);
    EXPECT_NE(log.find(hammered), std::string::npos) << log;
    EXPECT_EQ(log.find("hammered"), log.rfind("hammered")) << "logged once";
    *log_ = "";
  }
}

// With changes only, a value already sent in this process is not sent again; a batch with
// nothing new ends the sender without a request.
TEST_F(SenderTest, ChangesOnlyLeavesOutWhatWasSent) {
  CountingPoster poster(answering(200));
  auto run = [&](Variables batch, bool expectPost) {
    VariablesQueue in(1);
    ASSERT_TRUE(in.Put(std::move(batch)));
    in.Close();
    const size_t before = poster.posted().size();
    task::Thread sender = task::Go(
        "SendVarsToAPI", [&] { SendVarsToAPI(in, poster.poster(), 1, *ticker_, true, kTiming); });
    if (expectPost) {
      EXPECT_LT(TicksUntilPost(poster, before + 1), 100);
    }
    sender.Join();
  };
  run({{"changes.a", "1"}}, true);
  run({{"changes.a", "1"}, {"changes.b", "2"}}, true);
  run({{"changes.a", "1"}, {"changes.b", "2"}}, false);
  // A changed value is sent again, and so is a value that changes back.
  run({{"changes.a", "3"}, {"changes.b", "2"}}, true);
  run({{"changes.a", "1"}, {"changes.b", "2"}}, true);
  const std::vector<Variables> posted = poster.posted();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0], (Variables{{"changes.a", "1"}}));
  EXPECT_EQ(posted[1], (Variables{{"changes.b", "2"}}));
  EXPECT_EQ(posted[2], (Variables{{"changes.a", "3"}}));
  EXPECT_EQ(posted[3], (Variables{{"changes.a", "1"}}));
}

// A stopping ticker ends the sender with what it could not send counted in a warning.
TEST_F(SenderTest, StoppedTickerEndsWithUnsentVariables) {
  CountingPoster poster(answering(503));
  VariablesQueue in(1);
  ASSERT_TRUE(in.Put(Variables{{"a", "1"}, {"b", "2"}}));
  in.Close();
  task::Thread sender = task::Go(
      "SendVarsToAPI", [&] { SendVarsToAPI(in, poster.poster(), 1, *ticker_, false, kTiming); });
  (void)TicksUntilPost(poster, 1);
  EXPECT_TRUE(eventually([] { return checkin::getState("SendVarsToAPI") == "Error"; }));
  ticker_->Stop();
  sender.Join();
  EXPECT_EQ(checkin::getState("SendVarsToAPI"), "Exited");
  EXPECT_NE(Log().find("error sending variables: 503 503 Status"), std::string::npos) << Log();
  EXPECT_NE(Log().find("exiting SendVarsToAPI with 2 unsent variables"), std::string::npos)
      << Log();
}

}  // namespace
}  // namespace qn::agent::hostvars
