// What a fault detector reports, and the interface every detector implements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qn::afd::detector {

// One second's finding.
struct Fault {
  std::string Detector;  // "stall" or "pile-up"
  int64_t Duration = 0;
  double Severity = 0;
  std::string Diagnostics;  // the values and models, for people
};

// Fed one (throughput, concurrency) pair per second; reports a fault or none. Not thread-safe.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::optional<Fault> Update(double throughput, double concurrency) = 0;
};

}  // namespace qn::afd::detector
