// A ticker subscription whose ticks the test puts in by hand.
#pragma once

#include <memory>
#include <string>

#include "core/polytick/polytick.h"

namespace qn::awstest {

class FakeSubscriber final : public polytick::Subscriber {
 public:
  explicit FakeSubscriber(std::string name = "fake") : name_(std::move(name)) {}
  std::shared_ptr<polytick::TickQueue> C() override { return ticks; }
  const std::string& Name() const override { return name_; }
  void Nuke() override { ticks->Close(); }
  void NukeOnDroppedRate(int64_t) override {}
  bool NukedByDroppedRate() override { return false; }
  void SetPeriod(int64_t p, int64_t ph) override {
    period = p;
    phase = ph;
  }
  void Unsubscribe() override { ticks->Close(); }

  std::shared_ptr<polytick::TickQueue> ticks = std::make_shared<polytick::TickQueue>(1);
  int64_t period = -100, phase = -100;

 private:
  std::string name_;
};

}  // namespace qn::awstest
