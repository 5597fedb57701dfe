/*
 * Thins out a repeating failure by time: each reported failure is counted, but it reaches the log
 * function only when the caller's `now` has passed the next allowed time. The two Verify methods
 * feed an outcome into either Reset or Error. The state has no lock of its own.
 */
#include "sys/explogger/explogger.h"

#include "log/log.h"

namespace qn::sys::explogger {
namespace {

class expLoggerState final : public ExpLogger {
 public:
  expLoggerState(std::string prefix, LogFunc logger)
      : logger_(std::move(logger)), logPrefix_(std::move(prefix)) {}

  void Error(TimePoint now, const qn::Error& err) override {
    ++totalFailCount_;
    // Equality is held back too: after a first failure at 0 s the next allowed time is 2 s, so a
    // failure at 2 s is dropped and one at 3 s is logged.
    if (now <= tsNextErrorLog_) return;
    if (failCount_ < maxFailCount_) ++failCount_;
    tsNextErrorLog_ = now + std::chrono::seconds(int64_t{1} << failCount_);
    logger_(logPrefix_, err);
  }

  // The total survives Reset, so a later run cannot look like the first.
  bool IsFirstError() const override { return totalFailCount_ == 1 && failCount_ == 1; }

  void Reset() override {
    failCount_ = 0;
    tsNextErrorLog_ = TimePoint();
  }

  bool VerifyNoError(TimePoint now, const qn::Error& err) override {
    if (err.ok()) {
      Reset();
      return true;
    }
    Error(now, err);
    return false;
  }

  bool VerifySuccess(TimePoint now, bool ok) override {
    if (ok) {
      Reset();
      return true;
    }
    Error(now, qn::Error("operation failed."));
    return false;
  }

 private:
  const int maxFailCount_ = 10;
  int failCount_ = 0;
  uint64_t totalFailCount_ = 0;
  TimePoint tsNextErrorLog_{};
  LogFunc logger_;
  std::string logPrefix_;
};

}  // namespace

std::unique_ptr<ExpLogger> NewWithLogger(std::string log_prefix, LogFunc logger) {
  return std::make_unique<expLoggerState>(std::move(log_prefix), std::move(logger));
}

std::unique_ptr<ExpLogger> New(std::string log_prefix) {
  return NewWithLogger(std::move(log_prefix), [](std::string_view prefix, const qn::Error& err) {
    qn::log::Warnln(prefix, err);
  });
}

}  // namespace qn::sys::explogger
