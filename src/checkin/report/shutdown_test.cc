// The agent's end on a termination signal with the real signal task, the real shutdown event
// sender and a local API over HTTP, in a child process (the handler ends the process).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "api-sink/sink.h"
#include "checkin/report/report.h"
#include "core/signals/signals.h"
#include "runtime/signals.h"

namespace qn {
namespace {

using namespace std::chrono_literals;

// Starts a local API that prints each request it records to standard error, where the death
// test's expectation reads it. Signals are blocked first, so every thread started from here on
// leaves them to the signal task.
std::unique_ptr<apisink::Server> StartAPI(std::optional<apisink::Reply> reply) {
  if (!core_signals::BlockStandardSignals().ok()) _exit(100);
  apisink::Options opts;
  opts.token = "tok-1";
  opts.default_reply = reply;
  auto sink = apisink::Server::Start(opts);
  if (!sink.ok()) _exit(101);
  (*sink)->OnRecord(
      [](const std::string& line) { std::fprintf(stderr, "api: %s\n", line.c_str()); });
  api::SetBaseURL((*sink)->BaseURL());
  return std::move(sink).value();
}

TEST(AgentShutdownTest, TermWithFastApiSendsEventAndExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto sink = StartAPI(std::nullopt);
        auto client = api::NewClient("tok-1");
        std::thread task([client] {
          runtime::HandleStandardSignals(
              [client](const std::string& m) { checkin::SendShutdownEvent(*client, 42, m); },
              "qn-os-metrics", "1.8.284",
              [](int, runtime::ProgressMarker& p) {
                p.Set("sendToAggrExited");
                return true;
              });
        });
        kill(getpid(), SIGTERM);
        task.join();
        _exit(102);
      },
      ::testing::ExitedWithCode(0),
      "sending shutdown event\n"
      "api: [^\n]*\"type\":\"Agent Shutdown\"[^\n]*"
      "\"message\":\"qn-os-metrics 1.8.284 stopped: signal received \\(terminated\\)\"(.|\n)*"
      "qn-os-metrics version 1.8.284 exiting on terminated \\[event:sent\\] \\[extra:clean\\]\n$");
}

TEST(AgentShutdownTest, IntWithSilentApiTimesOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The API takes far longer than the limit to answer.
        auto sink = StartAPI(apisink::Reply{200, "{}", {}, 30s});
        auto client = api::NewClient("tok-1");
        runtime::ShutdownOptions opts;
        opts.limit = 700ms;
        auto handler = runtime::MakeShutdownHandler(
            [client](const std::string& m) { checkin::SendShutdownEvent(*client, 42, m); },
            "qn-os-metrics", "1.8.284", [](int, runtime::ProgressMarker&) { return true; }, opts);
        std::thread task([handler] { core_signals::HandleStandardSignals(handler); });
        kill(getpid(), SIGINT);
        task.join();
        _exit(102);
      },
      ::testing::ExitedWithCode(0),
      "qn-os-metrics version 1.8.284 exiting on interrupt \\[event:timeout\\] "
      "\\[extra:clean\\]\n$");
}

}  // namespace
}  // namespace qn
