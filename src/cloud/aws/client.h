// A signed AWS service client: the query protocol (form POST, XML answer) and the JSON 1.1
// protocol (X-Amz-Target, JSON answer) over the process-wide HTTP transport. Throttling and
// server errors are retried a few times with back-off; a service error carries the service's
// own code and message.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cloud/aws/config.h"
#include "cloud/aws/credentials.h"
#include "cloud/aws/xml.h"

namespace qn::aws {

struct ServiceInfo {
  std::string_view id;           // "SSM", "CloudWatch", "EC2" (AWS_ENDPOINT_URL_<ID>)
  std::string_view prefix;       // host prefix of the default endpoint ("monitoring")
  std::string_view signingName;  // SigV4 service name ("monitoring")
};

inline constexpr ServiceInfo kSSM{"SSM", "ssm", "ssm"};
inline constexpr ServiceInfo kCloudWatch{"CloudWatch", "monitoring", "monitoring"};
inline constexpr ServiceInfo kEC2{"EC2", "ec2", "ec2"};
inline constexpr ServiceInfo kIAM{"IAM", "iam", "iam"};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// A service error as the service gave it.
struct ServiceError {
  std::string code;
  std::string message;
  long status = 0;
};

class Client {
 public:
  // `credentials` may be shared between clients; null: a chain of its own from `config`.
  Client(ClientConfig config, ServiceInfo service,
         std::shared_ptr<CredentialsProvider> credentials = nullptr);

  // POSTs Action, Version and `params` and returns the answer's root element.
  Result<xml::Element> Query(std::string_view action, std::string_view version,
                             const QueryParams& params);
  // POSTs `body` with X-Amz-Target "<target_prefix>.<operation>" and returns the JSON answer.
  Result<nlohmann::json> Json(std::string_view target_prefix, std::string_view operation,
                              const nlohmann::json& body);

  const ClientConfig& config() const { return config_; }
  const std::string& endpoint() const { return endpoint_; }
  CredentialsProvider& credentials() { return *credentials_; }

  // Waits between tries (tests shorten it).
  std::chrono::milliseconds retryBase{200};
  int maxAttempts = 3;
  std::chrono::milliseconds timeout{30000};

 private:
  struct Answer {
    long status = 0;
    std::string body;
  };
  Result<Answer> send(std::string_view op, std::string body,
                      std::vector<std::pair<std::string, std::string>> extra_headers);

  ClientConfig config_;
  ServiceInfo service_;
  std::string endpoint_;
  std::shared_ptr<CredentialsProvider> credentials_;
};

// Decodes an error answer of either protocol; nothing when the body is neither.
std::optional<ServiceError> ParseServiceError(std::string_view body, long status);
// "<code>: <message>" with the HTTP status, as errors of the clients read.
std::string FormatServiceError(std::string_view op, const ServiceError& e);

// "2015-08-30T12:36:00Z".
std::string IsoTime(std::chrono::system_clock::time_point t);
// The inverse, also accepting fractional seconds; nothing for another form.
std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view s);

}  // namespace qn::aws
