// A client of Cloud Monitoring v3 over REST/JSON: lists a project's metric descriptors and time
// series (with paging, filters and intervals), authorised by a TokenSource. Failures carry the
// service's status code (the gRPC numbering: 1 cancelled, 3 invalid argument, 5 not found, ...).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/gcp/auth.h"
#include "core/task/clock.h"
#include "core/task/queue.h"

namespace qn::cloud::gcp {

// Status codes of Google APIs.
enum StatusCode : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "Canceled", "InvalidArgument", ... ("Code(N)" for an unknown one).
std::string CodeName(int code);

// The outcome of one call: code kOK, or a code and an error text.
struct CallStatus {
  int code = kOK;
  std::string message;
  bool ok() const { return code == kOK; }
};

// The base URL of the service: GCP_MONITORING_ENDPOINT when set (tests point it at a local fake),
// else https://monitoring.googleapis.com.
std::string MonitoringEndpoint();

// One listed metric.
struct PlainMetricDescriptor {
  std::string Type;
  std::string Unit;
  std::string ValueType;
  std::string MetricKind;

  friend bool operator==(const PlainMetricDescriptor&, const PlainMetricDescriptor&) = default;
};

// A point's value as the service sent it.
struct TypedValue {
  enum Kind { kNone, kDouble, kInt64, kBool, kOther } kind = kNone;
  double doubleValue = 0;
  int64_t int64Value = 0;
  bool boolValue = false;
};

struct Point {
  task::WallTime startTime, endTime;
  bool hasStart = false, hasEnd = false;
  TypedValue value;
};

struct TimeSeries {
  std::string metricType;
  // The series' identity within its metric: its metric and resource labels, in a fixed order.
  std::string seriesKey;
  std::vector<Point> points;  // oldest first
};

class MetricClient {
 public:
  MetricClient(std::string endpoint, std::shared_ptr<TokenSource> tokens);

  // Lists the descriptors of "projects/<project>" matching `filter`, every page, appending to
  // `out`. Stops at `deadline` (kDeadlineExceeded) or when `cancel` closes (kCanceled).
  CallStatus ListMetricDescriptors(const std::string& project, const std::string& filter,
                                   task::MonoTime deadline, const task::Done* cancel,
                                   std::vector<PlainMetricDescriptor>& out);

  // Lists the time series matching `filter` with points in [start, end] (whole seconds).
  CallStatus ListTimeSeries(const std::string& project, const std::string& filter,
                            task::WallTime start, task::WallTime end, task::MonoTime deadline,
                            const task::Done* cancel, std::vector<TimeSeries>& out);

  // Refuses further calls (kCanceled); calls under way end at their next page.
  void Close();

 private:
  CallStatus get(const std::string& url, task::MonoTime deadline, const task::Done* cancel,
                 nlohmann::json& out);

  const std::string endpoint_;
  std::shared_ptr<TokenSource> tokens_;
  std::atomic<bool> closed_{false};
};

// Parses one page of a timeSeries.list answer (exposed for tests and the fuzzer).
CallStatus ParseTimeSeriesPage(const nlohmann::json& page, std::vector<TimeSeries>& out,
                               std::string& next_page_token);

}  // namespace qn::cloud::gcp
