/*
 * Turns typed requests into calls to CloudWatch, EC2 and the SSM parameter store, and their
 * answers into plain structs. The CloudWatch and EC2 functions send numbered query parameters and
 * walk an XML tree; the SSM one exchanges JSON. A failed request is passed on to the caller, and
 * an XML answer without its expected container is an error as well. SsmParameterStore adapts the
 * SSM function to the interface that the configuration code uses.
 */
#include "cloud/aws/services.h"

#include <fmt/format.h>

#include "base/text.h"

namespace qn::aws {
namespace {

constexpr std::string_view kCloudWatchVersion = "2010-08-01";
constexpr std::string_view kEC2Version = "2016-11-15";
// Bounds the loop in DescribeTags; when it is reached, the tags gathered so far are returned.
constexpr int kMaxPages = 100;

// List members in the query protocol count from 1, hence i + 1: the first dimension becomes
// Dimensions.member.1.Name and Dimensions.member.1.Value.
void addDimensions(QueryParams& p, const std::vector<Dimension>& dims) {
  for (size_t i = 0; i < dims.size(); ++i) {
    p.emplace_back(fmt::format("Dimensions.member.{}.Name", i + 1), dims[i].Name);
    p.emplace_back(fmt::format("Dimensions.member.{}.Value", i + 1), dims[i].Value);
  }
}

// A missing element and text that is not a number both give nullopt, which keeps them apart from a
// real 0.
std::optional<double> number(const xml::Element& e, std::string_view name) {
  const xml::Element* c = e.Child(name);
  if (c == nullptr) return std::nullopt;
  auto v = ParseFloat(c->text);
  if (!v.ok()) return std::nullopt;
  return *v;
}

// Unlike a plain string, the result tells an absent value from one that is present but empty.
std::optional<std::string> optString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<config::ParameterPage> GetParametersByPath(Client& ssm, const GetParametersByPathInput& in) {
  nlohmann::json body = {
      {"Path", in.Path}, {"Recursive", in.Recursive}, {"WithDecryption", in.WithDecryption}};
  // Left out for the first page, which has no token yet.
  if (!in.NextToken.empty()) body["NextToken"] = in.NextToken;
  ASSIGN_OR_RETURN(nlohmann::json j, ssm.Json("AmazonSSM", "GetParametersByPath", body));
  config::ParameterPage page;
  if (auto it = j.find("Parameters"); it != j.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) {
        // An entry that is not an object keeps its place as an empty optional, so the page has as
        // many entries as the answer.
        page.parameters.emplace_back(std::nullopt);
        continue;
      }
      page.parameters.emplace_back(config::Parameter{optString(p, "Name"), optString(p, "Value")});
    }
  }
  page.next_token = optString(j, "NextToken");
  return page;
}

SsmParameterStore::SsmParameterStore(ClientConfig config) : client_(std::move(config), kSSM) {}

Result<std::optional<config::ParameterPage>> SsmParameterStore::GetParametersByPath(
    const std::string& path, const std::string& next_token) {
  // The qualifier is needed: inside the class the plain name finds this method, which hides the
  // free function. Fields not set here keep the defaults of GetParametersByPathInput.
  auto page = aws::GetParametersByPath(client_, {.Path = path, .NextToken = next_token});
  if (!page.ok()) return page.error();
  return std::optional<config::ParameterPage>(std::move(*page));
}

Result<std::unique_ptr<config::ParameterStoreClient>> NewParameterStoreClient() {
  ClientConfig config = ClientConfig::FromEnvironment();
  // Checked here so that a missing region is reported at creation and not by the first request.
  if (config.region.empty()) return Error("MissingRegion: could not find region configuration");
  return std::unique_ptr<config::ParameterStoreClient>(
      std::make_unique<SsmParameterStore>(std::move(config)));
}

Result<std::vector<Metric>> ListMetrics(Client& cw, const std::string& ns,
                                        const std::vector<Dimension>& dimensions) {
  QueryParams p{{"Namespace", ns}};
  addDimensions(p, dimensions);
  ASSIGN_OR_RETURN(xml::Element doc, cw.Query("ListMetrics", kCloudWatchVersion, p));
  const xml::Element* metrics = doc.Path({"ListMetricsResult", "Metrics"});
  // A missing list is an error, whereas a list without members gives an empty vector; callers must
  // handle both.
  if (metrics == nullptr) return Error("ListMetrics: malformed answer: no metrics list");
  std::vector<Metric> out;
  for (const xml::Element* m : metrics->Children("member")) {
    Metric metric{m->Text({"Namespace"}), m->Text({"MetricName"}), {}};
    if (const xml::Element* dims = m->Child("Dimensions")) {
      for (const xml::Element* d : dims->Children("member")) {
        metric.Dimensions.push_back({d->Text({"Name"}), d->Text({"Value"})});
      }
    }
    out.push_back(std::move(metric));
  }
  return out;
}

Result<std::vector<Datapoint>> GetMetricStatistics(Client& cw, const GetMetricStatisticsInput& in) {
  QueryParams p{{"Namespace", in.Namespace},
                {"MetricName", in.MetricName},
                {"StartTime", IsoTime(in.StartTime)},
                {"EndTime", IsoTime(in.EndTime)},
                {"Period", std::to_string(in.Period)}};
  addDimensions(p, in.Dimensions);
  // Numbered from 1 like the dimensions: {"SampleCount", "Sum"} becomes
  // Statistics.member.1=SampleCount and Statistics.member.2=Sum.
  for (size_t i = 0; i < in.Statistics.size(); ++i) {
    p.emplace_back(fmt::format("Statistics.member.{}", i + 1), in.Statistics[i]);
  }
  ASSIGN_OR_RETURN(xml::Element doc, cw.Query("GetMetricStatistics", kCloudWatchVersion, p));
  const xml::Element* result = doc.Child("GetMetricStatisticsResult");
  if (result == nullptr) return Error("GetMetricStatistics: malformed answer: no result");
  // CloudWatch does not promise any order of datapoints, and they are kept as received;
  // newestDatapoint does the choosing.
  std::vector<Datapoint> out;
  if (const xml::Element* dps = result->Child("Datapoints")) {
    for (const xml::Element* d : dps->Children("member")) {
      Datapoint dp;
      // A missing timestamp leaves the field empty and the datapoint in the list, where
      // newestDatapoint ranks it as the earliest.
      if (const xml::Element* ts = d->Child("Timestamp")) dp.Timestamp = ParseIsoTime(ts->text);
      dp.SampleCount = number(*d, "SampleCount");
      dp.Sum = number(*d, "Sum");
      dp.Minimum = number(*d, "Minimum");
      dp.Maximum = number(*d, "Maximum");
      dp.Average = number(*d, "Average");
      dp.Unit = d->Text({"Unit"});
      out.push_back(std::move(dp));
    }
  }
  return out;
}

// Collects the tags of one resource page by page. A failure on a later page returns the error
// alone and drops the tags already read.
Result<std::vector<TagDescription>> DescribeTags(Client& ec2, const std::string& resource_id) {
  std::vector<TagDescription> out;
  std::string token;
  for (int page = 0; page < kMaxPages; ++page) {
    QueryParams p{{"Filter.1.Name", "resource-id"}, {"Filter.1.Value.1", resource_id}};
    if (!token.empty()) p.emplace_back("NextToken", token);
    ASSIGN_OR_RETURN(xml::Element doc, ec2.Query("DescribeTags", kEC2Version, p));
    const xml::Element* set = doc.Child("tagSet");
    if (set == nullptr) return Error("DescribeTags: malformed answer: no tag set");
    for (const xml::Element* item : set->Children("item")) {
      out.push_back({item->Text({"resourceId"}), item->Text({"resourceType"}), item->Text({"key"}),
                     item->Text({"value"})});
    }
    std::string next = doc.Text({"nextToken"});
    // An empty token marks the last page. A token equal to the one just sent also ends the loop,
    // since it would fetch the same page again.
    if (next.empty() || next == token) break;
    token = std::move(next);
  }
  return out;
}

}  // namespace qn::aws
