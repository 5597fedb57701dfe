/*
 * Reads metric descriptors and time series from the Cloud Monitoring v3 HTTP interface as JSON.
 * Both listings work alike: check the project ID, build a URL, fetch it through get, add the
 * parsed entries to the caller's vector and repeat while the answer names a next page. One
 * deadline and one cancellation context span all pages of a listing. Failures come back as a
 * status code with a message, and entries of earlier pages then stay in the vector, so callers
 * must look at the status before using it.
 */
#include "cloud/gcp/monitoring.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "api/client.h"
#include "cloud/gcp/http_util.h"
#include "xnet/http.h"

namespace qn::cloud::gcp {
namespace {

using nlohmann::json;

// A hostile or broken service cannot keep a listing going for ever.
constexpr int kMaxPages = 1000;

// The position is the code, so the order must not change: 5 gives "NotFound". The status words
// below need the same order but have their own spelling.
constexpr std::string_view kCodeNames[] = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

// The status words of Google's JSON errors, in code order.
constexpr std::string_view kStatusWords[] = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

// The coarse code taken from the HTTP status alone. It stands when the body carries no known
// status word; a word in the body replaces it, for example ALREADY_EXISTS on a 409.
int codeFromHTTP(long status) {
  switch (status) {
    case 400:
      return kInvalidArgument;
    case 401:
      return kUnauthenticated;
    case 403:
      return kPermissionDenied;
    case 404:
      return kNotFound;
    case 409:
      return kAborted;
    case 429:
      return kResourceExhausted;
    case 499:
      return kCanceled;
    case 501:
      return kUnimplemented;
    case 503:
      return kUnavailable;
    case 504:
      return kDeadlineExceeded;
    default:
      // 500 and 502 end here as internal, while an unexpected 302 or 204 becomes unknown.
      return status >= 500 ? kInternal : kUnknown;
  }
}

// The code and message of an error answer: {"error": {"code", "message", "status"}}.
CallStatus errorAnswer(const xnet::Response& r) {
  // Set up first, so that a body that is not JSON or has another shape still gives a usable
  // result, such as "status 502" with the internal code.
  CallStatus st{codeFromHTTP(r.status), fmt::format("status {}", r.status)};
  Result<json> j = ParseBoundedJSON(r, "the service");
  if (!j.ok() || !j->is_object()) return st;
  auto e = j->find("error");
  if (e == j->end() || !e->is_object()) return st;
  if (auto s = e->find("status"); s != e->end() && s->is_string()) {
    const std::string word = s->get<std::string>();
    // Starts at 1 to leave out "OK": an error answer with that word must not turn into a success.
    // An unknown word keeps the code from the HTTP status.
    for (size_t i = 1; i < std::size(kStatusWords); ++i) {
      if (word == kStatusWords[i]) st.code = static_cast<int>(i);
    }
  }
  if (auto m = e->find("message"); m != e->end() && m->is_string()) {
    st.message += ": " + ShortText(m->get<std::string>());
  }
  return st;
}

// The project ID goes into the URL path without escaping, so characters that would change the URL,
// such as '/', '?', '%' or '#', must be refused here. Accepts 1 to 100 characters.
bool validProject(std::string_view p) {
  if (p.empty() || p.size() > 100) return false;
  return std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
}

// Gives "" for a missing key as well as for a value that is not a string, so callers cannot tell
// these cases apart from an empty string.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "k=v,k=v" of a labels object, keys sorted (json objects are sorted maps).
std::string labelText(const json& j) {
  std::string out;
  auto labels = j.find("labels");
  if (labels == j.end() || !labels->is_object()) return out;
  for (auto it = labels->begin(); it != labels->end(); ++it) {
    // A label whose value is not a string is left out and does not spoil the rest of the text.
    if (!it.value().is_string()) continue;
    if (!out.empty()) out += ',';
    out += it.key() + "=" + it.value().get<std::string>();
  }
  return out;
}

// Looks for the value keys in a fixed order and takes the first one present. A value that cannot
// be read keeps the default kind or becomes kOther instead of failing the page.
TypedValue parseValue(const json& v) {
  TypedValue out;
  if (!v.is_object()) return out;
  if (auto it = v.find("doubleValue"); it != v.end()) {
    if (it->is_number()) {
      out.kind = TypedValue::kDouble;
      out.doubleValue = it->get<double>();
    } else if (it->is_string()) {  // "NaN", "Infinity" travel as strings
      out.kind = TypedValue::kOther;
    }
  } else if (auto it = v.find("int64Value"); it != v.end()) {
    // Begins as an error, so a value that is neither text nor an integer, or text that does not
    // parse, leaves the kind unset.
    Result<int64_t> n = Error("");
    // The service writes 64-bit integers as decimal text, because many JSON readers would round
    // numbers above 2^53. A plain JSON integer is accepted too.
    if (it->is_string()) n = ParseInt(it->get<std::string>(), 10);
    if (it->is_number_integer()) n = it->get<int64_t>();
    if (n.ok()) {
      out.kind = TypedValue::kInt64;
      out.int64Value = *n;
    }
  } else if (auto it = v.find("boolValue"); it != v.end() && it->is_boolean()) {
    out.kind = TypedValue::kBool;
    out.boolValue = it->get<bool>();
  } else if (!v.empty()) {
    // Reached for the kinds not read here, such as stringValue, and for a boolValue that is not a
    // boolean. An empty object keeps the default kind.
    out.kind = TypedValue::kOther;
  }
  return out;
}

}  // namespace

// Codes outside the table, negative ones included, are printed as a number: 17 gives "Code(17)".
std::string CodeName(int code) {
  if (code >= 0 && code < static_cast<int>(std::size(kCodeNames))) {
    return std::string(kCodeNames[code]);
  }
  return fmt::format("Code({})", code);
}

std::string MonitoringEndpoint() {
  // A variable that is set but empty counts as unset. Trailing slashes are removed below because
  // the request paths begin with "/v3".
  const char* v = std::getenv("GCP_MONITORING_ENDPOINT");
  std::string e = v != nullptr && *v != '\0' ? v : "https://monitoring.googleapis.com";
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

MetricClient::MetricClient(std::string endpoint, std::shared_ptr<TokenSource> tokens)
    : endpoint_(std::move(endpoint)), tokens_(std::move(tokens)) {}

// Only sets a flag that get reads before each attempt. A request already under way is not
// interrupted by it; that takes the caller's cancel context or the time-out.
void MetricClient::Close() { closed_ = true; }

// Fetches one URL and leaves its JSON object in `out`, which is written only on success. Each
// attempt checks for closing and cancellation, then the deadline, then gets a token and sends the
// request.
CallStatus MetricClient::get(const std::string& url, task::MonoTime deadline,
                             const task::Done* cancel, json& out) {
  // The request carries an access token in a header, so the URL is checked before a token is even
  // asked for.
  if (!SecureEnoughForSecrets(url)) {
    return {kInvalidArgument,
            "monitoring endpoint must be an https URL (or http to a loopback address)"};
  }
  // The loop has no limit of its own, but only the first attempt can reach `continue`, so at most
  // two requests are sent.
  for (int attempt = 0;; ++attempt) {
    if (closed_ || (cancel != nullptr && cancel->Closed())) return {kCanceled, "context canceled"};
    // Rounded up, so that a request ended by its own time-out has always reached the deadline
    // and is reported as such.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0))
      return {kDeadlineExceeded, "context deadline exceeded"};
    Result<std::string> token = tokens_->AccessToken(cancel);
    if (!token.ok()) return {kUnauthenticated, token.error().message()};
    xnet::Request req{
        .method = "GET",
        .url = url,
        .headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}},
        .timeout = left,
        .cancel = cancel,
        .max_body = kMaxAnswerBytes};
    Result<xnet::Response> r = xnet::Do(req);
    if (!r.ok()) {
      // Cancellation is tested before the deadline, so a cancelled call is reported as cancelled
      // even if its time has run out as well. What remains, such as a refused connection, counts
      // as unavailable.
      if (cancel != nullptr && cancel->Closed()) return {kCanceled, r.error().message()};
      if (std::chrono::steady_clock::now() >= deadline) {
        return {kDeadlineExceeded, r.error().message()};
      }
      return {kUnavailable, r.error().message()};
    }
    // A second 401 fails this test and goes on to errorAnswer, which ends the call instead of
    // asking for tokens for ever.
    if (r->status == 401 && attempt == 0) {
      // An expired or revoked token: fetch a new one once.
      tokens_->Invalidate();
      continue;
    }
    // Only 200 counts as success; other 2xx answers are treated as errors too.
    if (r->status != 200) return errorAnswer(*r);
    Result<json> j = ParseBoundedJSON(*r, "the monitoring service");
    if (!j.ok()) return {kInternal, j.error().message()};
    if (!j->is_object()) return {kInternal, "answer of the monitoring service is not an object"};
    out = std::move(*j);
    return {};
  }
}

// Adds the descriptors of all pages to `out` without clearing it first.
CallStatus MetricClient::ListMetricDescriptors(const std::string& project,
                                               const std::string& filter, task::MonoTime deadline,
                                               const task::Done* cancel,
                                               std::vector<PlainMetricDescriptor>& out) {
  if (!validProject(project)) return {kInvalidArgument, "invalid project id"};
  std::string page_token;
  for (int page = 0; page < kMaxPages; ++page) {
    std::string url = endpoint_ + "/v3/projects/" + project +
                      "/metricDescriptors?filter=" + api::QueryEscape(filter);
    if (!page_token.empty()) url += "&pageToken=" + api::QueryEscape(page_token);
    json j;
    CallStatus st = get(url, deadline, cancel, j);
    if (!st.ok()) return st;
    // A page without this key is valid and simply adds nothing; a key of the wrong type ends the
    // listing.
    if (auto d = j.find("metricDescriptors"); d != j.end()) {
      if (!d->is_array()) return {kInternal, "metricDescriptors is not a list"};
      for (const json& m : *d) {
        if (!m.is_object()) return {kInternal, "a metric descriptor is not an object"};
        // Missing fields become empty strings here, so one incomplete descriptor does not fail the
        // listing.
        out.push_back({str(m, "type"), str(m, "unit"), str(m, "valueType"), str(m, "metricKind")});
      }
    }
    page_token = str(j, "nextPageToken");
    // An empty or missing token marks the last page.
    if (page_token.empty()) return {};
  }
  // The last page allowed still named a next one. This is an error although `out` already holds
  // everything read so far.
  return {kInternal, "too many pages"};
}

// Reads one page and adds its series to `out`. A wrong container type fails the page, while an
// unreadable time or value only leaves its point incomplete.
CallStatus ParseTimeSeriesPage(const json& page, std::vector<TimeSeries>& out,
                               std::string& next_page_token) {
  // Cleared before any check, so that a failed page does not leave the previous page's token
  // behind.
  next_page_token.clear();
  if (!page.is_object()) return {kInternal, "answer is not an object"};
  if (auto list = page.find("timeSeries"); list != page.end()) {
    if (!list->is_array()) return {kInternal, "timeSeries is not a list"};
    for (const json& s : *list) {
      if (!s.is_object()) return {kInternal, "a time series is not an object"};
      TimeSeries ts;
      auto metric = s.find("metric");
      auto resource = s.find("resource");
      if (metric != s.end() && metric->is_object()) {
        ts.metricType = str(*metric, "type");
        ts.seriesKey = labelText(*metric);
      }
      if (resource != s.end() && resource->is_object()) {
        // The resource is part of the key because two resources can have series with equal metric
        // labels; without it their points would share one key.
        ts.seriesKey += "|" + str(*resource, "type") + "|" + labelText(*resource);
      }
      if (auto points = s.find("points"); points != s.end()) {
        if (!points->is_array()) return {kInternal, "points is not a list"};
        for (const json& p : *points) {
          if (!p.is_object()) return {kInternal, "a point is not an object"};
          Point pt;
          if (auto iv = p.find("interval"); iv != p.end() && iv->is_object()) {
            std::string end = str(*iv, "endTime"), start = str(*iv, "startTime");
            // An end time that is missing or does not parse leaves hasEnd false, and then an empty
            // start cannot be filled in from it either.
            if (Result<task::WallTime> t = ParseRFC3339(end); !end.empty() && t.ok()) {
              pt.endTime = *t;
              pt.hasEnd = true;
            }
            // A gauge's interval may leave out the start time: it equals the end time.
            if (start.empty() && pt.hasEnd) {
              pt.startTime = pt.endTime;
              pt.hasStart = true;
            } else if (Result<task::WallTime> t = ParseRFC3339(start); t.ok()) {
              pt.startTime = *t;
              pt.hasStart = true;
            }
          }
          if (auto v = p.find("value"); v != p.end()) pt.value = parseValue(*v);
          // Incomplete points are kept; hasStart, hasEnd and the value's kind show what was read.
          // Without an end time a point has the epoch as its end and sorts before the dated ones.
          ts.points.push_back(pt);
        }
      }
      // The service lists the newest point first; callers want the oldest first.
      std::stable_sort(ts.points.begin(), ts.points.end(),
                       [](const Point& a, const Point& b) { return a.endTime < b.endTime; });
      out.push_back(std::move(ts));
    }
  }
  // Set only once the whole page has been read.
  next_page_token = str(page, "nextPageToken");
  return {};
}

// Lists the series matching `filter` between `start` and `end`. A series that is spread over
// several pages appears once per page in `out` with the same key, and its points are sorted only
// within each entry.
CallStatus MetricClient::ListTimeSeries(const std::string& project, const std::string& filter,
                                        task::WallTime start, task::WallTime end,
                                        task::MonoTime deadline, const task::Done* cancel,
                                        std::vector<TimeSeries>& out) {
  if (!validProject(project)) return {kInvalidArgument, "invalid project id"};
  std::string page_token;
  for (int page = 0; page < kMaxPages; ++page) {
    // The filter holds quotes, spaces and equals signs, and the times hold colons, so each is
    // escaped as a query value. The FULL view asks for the points and not just the series'
    // headers.
    std::string url = endpoint_ + "/v3/projects/" + project +
                      "/timeSeries?filter=" + api::QueryEscape(filter) +
                      "&interval.startTime=" + api::QueryEscape(FormatRFC3339(start)) +
                      "&interval.endTime=" + api::QueryEscape(FormatRFC3339(end)) + "&view=FULL";
    if (!page_token.empty()) url += "&pageToken=" + api::QueryEscape(page_token);
    json j;
    CallStatus st = get(url, deadline, cancel, j);
    if (!st.ok()) return st;
    // The token is replaced by the next page's during parsing, and the loop's next round puts it
    // into the URL.
    st = ParseTimeSeriesPage(j, out, page_token);
    if (!st.ok()) return st;
    if (page_token.empty()) return {};
  }
  return {kInternal, "too many pages"};
}

}  // namespace qn::cloud::gcp
