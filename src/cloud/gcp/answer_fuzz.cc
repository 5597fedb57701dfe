// libFuzzer target of what Google's services and files hand the agent: time-series pages,
// metric times, key files and units give values or errors, never a crash. Seeds:
// tests/fuzz/gcp_answer/.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/gcp/auth.h"
#include "cloud/gcp/http_util.h"
#include "cloud/gcp/monitor.h"
#include "cloud/gcp/monitoring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qn::cloud::gcp;
  const std::string text(reinterpret_cast<const char*>(data), size);
  qn::xnet::Response r;
  r.status = 200;
  r.body = text;
  r.body_length = text.size();
  if (qn::Result<nlohmann::json> j = ParseBoundedJSON(r, "fuzz"); j.ok()) {
    std::vector<TimeSeries> series;
    std::string next;
    (void)ParseTimeSeriesPage(*j, series, next);
  }
  (void)ParseRFC3339(text);
  (void)CredentialsFromJSON(text, "fuzz");
  (void)convertGCMetricName(text, text);
  (void)getUnitFactor(text);
  return 0;
}
