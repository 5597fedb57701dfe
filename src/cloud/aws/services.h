// The service calls the agent makes: SSM GetParametersByPath, CloudWatch ListMetrics and
// GetMetricStatistics, EC2 DescribeTags; and the parameter-store client of the option store.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cloud/aws/client.h"
#include "config/parameter_store.h"

namespace qn::aws {

// --- SSM ---
struct GetParametersByPathInput {
  std::string Path;
  bool Recursive = false;
  bool WithDecryption = true;
  std::string NextToken;  // empty: first page
};
Result<config::ParameterPage> GetParametersByPath(Client& ssm, const GetParametersByPathInput& in);

// The option store's parameter-store client on SSM.
class SsmParameterStore : public config::ParameterStoreClient {
 public:
  explicit SsmParameterStore(ClientConfig config);
  Result<std::optional<config::ParameterPage>> GetParametersByPath(
      const std::string& path, const std::string& next_token) override;

 private:
  Client client_;
};

// A parameter-store client from the default chain and region settings, or an error when no
// region is configured.
Result<std::unique_ptr<config::ParameterStoreClient>> NewParameterStoreClient();

// --- CloudWatch ---
struct Dimension {
  std::string Name, Value;
};
struct Metric {
  std::string Namespace;
  std::string MetricName;
  std::vector<Dimension> Dimensions;
};
// The first page of metrics of `ns` with the given dimensions.
Result<std::vector<Metric>> ListMetrics(Client& cw, const std::string& ns,
                                        const std::vector<Dimension>& dimensions);

struct Datapoint {
  std::optional<std::chrono::system_clock::time_point> Timestamp;
  std::optional<double> SampleCount, Sum, Minimum, Maximum, Average;
  std::string Unit;
};
struct GetMetricStatisticsInput {
  std::string Namespace;
  std::string MetricName;
  std::vector<Dimension> Dimensions;
  std::chrono::system_clock::time_point StartTime, EndTime;
  int Period = 60;
  std::vector<std::string> Statistics;
};
Result<std::vector<Datapoint>> GetMetricStatistics(Client& cw, const GetMetricStatisticsInput& in);

// --- EC2 ---
struct TagDescription {
  std::string ResourceID, ResourceType, Key, Value;
};
// Every tag of the resource (all pages).
Result<std::vector<TagDescription>> DescribeTags(Client& ec2, const std::string& resource_id);

}  // namespace qn::aws
