// AWS Signature Version 4: the canonical request, the string to sign and the Authorization
// header of a request, from credentials, region, service and the signing time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qn::aws {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;  // never logged
  std::string SessionToken;     // never logged; empty for long-term keys
  std::string Source;           // where the chain found them ("environment", "shared file", ...)
  // When temporary credentials stop working; the epoch for keys that do not expire.
  std::chrono::system_clock::time_point Expires{};
};

struct SignHeader {
  std::string name, value;
};

// A request as the signer sees it: the path as given (not yet encoded), the raw query string
// without "?", the headers to sign (Host among them) and the body.
struct SignableRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<SignHeader> headers;
  std::string body;
};

struct Signature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string authorization;  // the Authorization header's value
  std::string amzDate;        // X-Amz-Date, as in the signature
};

// "20150830T123600Z".
std::string AmzDate(std::chrono::system_clock::time_point t);

// Percent-encodes every byte except the unreserved A-Z a-z 0-9 - _ . ~ (and "/" when
// `keep_slash`).
std::string UriEncode(std::string_view s, bool keep_slash);

// Signs `req` as it stands: its X-Amz-Date header (or `now`) gives the time. The session token
// is not added here; SignRequest does that.
Signature Sign(const SignableRequest& req, const Credentials& creds, std::string_view region,
               std::string_view service, std::chrono::system_clock::time_point now);

// Adds X-Amz-Date and X-Amz-Security-Token (when the credentials carry one), each unless
// present, then Authorization to `req.headers`, signing every header present before it.
Signature SignRequest(SignableRequest& req, const Credentials& creds, std::string_view region,
                      std::string_view service, std::chrono::system_clock::time_point now);

}  // namespace qn::aws
