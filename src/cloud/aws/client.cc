/*
 * Sends signed POST requests to AWS services and hands back the parsed answer or an error. Query
 * writes a form body and reads XML, Json writes and reads JSON; both go through send, which
 * fetches credentials, signs, posts and retries. For a status other than 200, ParseServiceError
 * looks for a service code in the body, and status and code decide whether another attempt is
 * made. The time helpers convert between the system clock and UTC text.
 */
#include "cloud/aws/client.h"

#include <time.h>

#include <thread>

#include <fmt/format.h>

#include "cloud/aws/sigv4.h"
#include "xnet/http.h"

namespace qn::aws {
namespace {

struct UrlParts {
  std::string scheme_host;  // "https://host:port"
  std::string host;         // "host:port" (the Host header)
  std::string path;         // "/" or more
};

// The path is searched for only behind "://", so the slashes of the scheme are not taken for it;
// without a scheme the host starts at index 0.
UrlParts splitUrl(const std::string& url) {
  UrlParts p;
  size_t scheme = url.find("://");
  size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t path_start = url.find('/', host_start);
  if (path_start == std::string::npos) path_start = url.size();
  p.scheme_host = url.substr(0, path_start);
  p.host = url.substr(host_start, path_start - host_start);
  p.path = path_start < url.size() ? url.substr(path_start) : "/";
  // Default ports are not part of the signed Host.
  if (url.compare(0, 8, "https://") == 0 && p.host.ends_with(":443"))
    p.host.resize(p.host.size() - 4);
  if (url.compare(0, 7, "http://") == 0 && p.host.ends_with(":80"))
    p.host.resize(p.host.size() - 3);
  return p;
}

// AWS can report throttling with status 400, so below 500 the code in the body decides, and an
// answer without a decoded code is final.
bool retryable(long status, const std::optional<ServiceError>& e) {
  if (status >= 500) return true;
  if (!e) return false;
  return e->code == "Throttling" || e->code == "ThrottlingException" ||
         e->code == "ThrottledException" || e->code == "RequestLimitExceeded" ||
         e->code == "TooManyRequestsException" || e->code == "RequestThrottled" ||
         e->code == "RequestThrottledException" || e->code == "SlowDown";
}

// Form encoding as the SDKs write query-protocol bodies: a blank as "+".
std::string formEncode(std::string_view s) {
  std::string out;
  size_t from = 0;
  // Runs one step past the end to flush the last piece, so the end test must stay before s[i]. "a
  // b" gives "a", then "+", then "b".
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ' ') {
      out += UriEncode(s.substr(from, i - from), false);
      if (i < s.size()) out += '+';
      from = i + 1;
    }
  }
  return out;
}

}  // namespace

std::string IsoTime(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view s) {
  std::string text(s);
  struct tm tm {};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return std::nullopt;
  // The clock counts nanoseconds in 64 bits: years 1678 to 2261.
  if (tm.tm_year < 1678 - 1900 || tm.tm_year > 2261 - 1900) return std::nullopt;
  std::chrono::system_clock::time_point t = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (*rest == '.') {
    ++rest;
    int64_t frac = 0, scale = 1;
    while (*rest >= '0' && *rest <= '9') {
      // Digits past the ninth are read but dropped, which keeps frac from overflowing. ".25" gives
      // frac 25 and scale 100, so 25 * 10,000,000 = 250,000,000 ns.
      if (scale < 1'000'000'000) {
        frac = frac * 10 + (*rest - '0');
        scale *= 10;
      }
      ++rest;
    }
    t += std::chrono::nanoseconds(frac * (1'000'000'000 / scale));
  }
  std::string_view zone(rest);
  // A missing zone is read as UTC; any other offset is refused, since it would shift the result.
  if (!(zone == "Z" || zone.empty() || zone == "+00:00")) return std::nullopt;
  return t;
}

// The first character that is not white space picks the format: "{" means JSON, anything else is
// tried as XML. Without a code the result is empty, even if a message was found, and send then
// reports the bare HTTP status.
std::optional<ServiceError> ParseServiceError(std::string_view body, long status) {
  ServiceError e{.status = status};
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && body[first] == '{') {
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    for (const char* k : {"__type", "code", "Code"}) {
      if (auto it = j.find(k); it != j.end() && it->is_string()) {
        e.code = it->get<std::string>();
        break;
      }
    }
    // "com.amazonaws.ssm#ParameterNotFound" -> "ParameterNotFound".
    if (size_t hash = e.code.rfind('#'); hash != std::string::npos) e.code.erase(0, hash + 1);
    for (const char* k : {"message", "Message"}) {
      if (auto it = j.find(k); it != j.end() && it->is_string()) {
        e.message = it->get<std::string>();
        break;
      }
    }
    if (e.code.empty()) return std::nullopt;
    return e;
  }
  auto doc = xml::Parse(body);
  if (!doc.ok()) return std::nullopt;
  // <ErrorResponse><Error>..</Error></ErrorResponse> (query protocol) or
  // <Response><Errors><Error>..</Error></Errors></Response> (EC2).
  const xml::Element* err = doc->name == "Error" ? &*doc : doc->Child("Error");
  if (err == nullptr) err = doc->Path({"Errors", "Error"});
  if (err == nullptr) return std::nullopt;
  e.code = err->Text({"Code"});
  e.message = err->Text({"Message"});
  if (e.code.empty()) return std::nullopt;
  return e;
}

std::string FormatServiceError(std::string_view op, const ServiceError& e) {
  return fmt::format("{}: {}: {} (HTTP {})", op, e.code, e.message, e.status);
}

// The argument is moved from first, so the later initialisers read config_, which must stay
// declared before endpoint_ and credentials_. A provider passed in is shared; without one the
// client makes its own.
Client::Client(ClientConfig config, ServiceInfo service,
               std::shared_ptr<CredentialsProvider> credentials)
    : config_(std::move(config)),
      service_(service),
      endpoint_(config_.Endpoint(service.id, service.prefix)),
      credentials_(credentials ? std::move(credentials)
                               : std::make_shared<CredentialsProvider>(config_)) {}

Result<Client::Answer> Client::send(std::string_view op, std::string body,
                                    std::vector<std::pair<std::string, std::string>> extra) {
  if (config_.region.empty()) {
    return Error(fmt::format("{}: MissingRegion: could not find region configuration", op));
  }
  ASSIGN_OR_RETURN(Credentials creds, credentials_->Retrieve());
  const UrlParts url = splitUrl(endpoint_);
  Error last;
  for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
    // Built and signed afresh for each attempt, because the signature covers the current time and
    // AWS refuses one that is too old. The credentials are fetched once and serve all attempts.
    SignableRequest sr{.method = "POST", .path = url.path, .body = body};
    sr.headers.push_back({"Host", url.host});
    for (const auto& [k, v] : extra) sr.headers.push_back({k, v});
    SignRequest(sr, creds, config_.region, service_.signingName, std::chrono::system_clock::now());
    xnet::Request req{.method = "POST", .url = endpoint_, .body = body, .timeout = timeout};
    for (auto& h : sr.headers) {
      // Host is signed but not passed on: the HTTP layer derives it from the URL, and the two must
      // agree or the signature will not match.
      if (h.name != "Host") req.headers.push_back({std::move(h.name), std::move(h.value)});
    }
    auto resp = xnet::Do(req);
    std::optional<ServiceError> se;
    if (!resp.ok()) {
      last = Error(fmt::format("{}: {}", op, resp.error().message()));
    } else if (resp->body_length > resp->body.size()) {
      // The body was cut, as it is longer than what was kept. This ends the call whatever the
      // status, without a retry.
      return Error(fmt::format("{}: answer larger than {} bytes", op, resp->body.size()));
    } else if (resp->status == 200) {
      return Answer{resp->status, std::move(resp->body)};
    } else {
      se = ParseServiceError(resp->body, resp->status);
      last = se ? Error(FormatServiceError(op, *se))
                : Error(fmt::format("{}: unexpected answer: HTTP {}", op, resp->status));
      if (!retryable(resp->status, se)) return last;
    }
    // The wait doubles: retryBase after the first attempt, twice that after the second, none after
    // the last. Transport errors also get here and are retried.
    if (attempt < maxAttempts) std::this_thread::sleep_for(retryBase * (1 << (attempt - 1)));
  }
  return last;
}

Result<xml::Element> Client::Query(std::string_view action, std::string_view version,
                                   const QueryParams& params) {
  std::string body = "Action=" + formEncode(action) + "&Version=" + formEncode(version);
  // Names and values are encoded one by one, so that "&" or "=" inside a value cannot start
  // another parameter.
  for (const auto& [k, v] : params) body += "&" + formEncode(k) + "=" + formEncode(v);
  ASSIGN_OR_RETURN(Answer a,
                   send(action, std::move(body),
                        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}));
  auto doc = xml::Parse(a.body);
  if (!doc.ok())
    return Error(fmt::format("{}: malformed answer: {}", action, doc.error().message()));
  return doc;
}

Result<nlohmann::json> Client::Json(std::string_view target_prefix, std::string_view operation,
                                    const nlohmann::json& body) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
  ASSIGN_OR_RETURN(
      Answer a, send(operation, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                     {{"Content-Type", "application/x-amz-json-1.1"},
                      {"X-Amz-Target", fmt::format("{}.{}", target_prefix, operation)}}));
  nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
  // An empty body or a top-level array is an error even with status 200, and the call is not
  // repeated.
  if (j.is_discarded() || !j.is_object()) {
    return Error(fmt::format("{}: malformed answer: not a JSON object", operation));
  }
  return j;
}

}  // namespace qn::aws
