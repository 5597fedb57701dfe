/*
 * Sends JSON requests to the API and turns whatever comes back into one Answer holding a response,
 * an error or both. makeRequest is the centre: it encodes and perhaps compresses the body, builds
 * the URL and headers, sends, classifies the status, decodes the answer and then updates the
 * client's counters. The base URL, the list of clients and the compressor are shared by the
 * process, each behind its own mutex, while the counters are locked per client. The helpers after
 * it do the gzip, query, header name and status text work.
 */
#include "api/client.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "base/json_input.h"
#include "base/text.h"
#include "log/log.h"
#include "xnet/proxy/url.h"

namespace qn::api {
namespace {

std::mutex& BaseURLMutex() {
  static std::mutex mu;
  return mu;
}
// Built on first use, so it is ready even for a caller that runs during static initialization.
// Hold BaseURLMutex while using the returned reference.
std::string& BaseURLValue() {
  static std::string url(kDefaultBaseURL);
  return url;
}

// Every client ever created, in creation order, for the process-wide statistics.
std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
// The shared pointers keep each registered client alive until the process ends, so its counts stay
// in the total after its user has dropped it. Hold RegistryMutex while using the list.
std::vector<std::shared_ptr<Client>>& Registry() {
  static std::vector<std::shared_ptr<Client>> clients;
  return clients;
}

// "Post", "Get": how a request names itself in error texts.
std::string Op(std::string_view method) {
  std::string op;
  if (method.empty()) return op;
  op.push_back(method[0]);
  for (char c : method.substr(1)) op.push_back(static_cast<char>(std::tolower(c)));
  return op;
}

// Header names compare without regard to case, as HTTP requires, and the first match wins. The
// pointer leads into `headers` and lasts only as long as that vector is unchanged; null means
// absent.
const std::string* FindHeader(const std::vector<xnet::Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &h.value;
    }
  }
  return nullptr;
}

// The answer's announced body length: -1 when unknown (no Content-Length, or chunked).
long long ContentLength(const std::vector<xnet::Header>& headers) {
  // Transfer-Encoding is checked first because it overrides Content-Length in HTTP.
  if (const std::string* te = FindHeader(headers, "Transfer-Encoding");
      te != nullptr && !te->empty() && *te != "identity") {
    return -1;
  }
  const std::string* cl = FindHeader(headers, "Content-Length");
  if (cl == nullptr) return -1;
  Result<uint64_t> n = ParseUint(*cl, 10, 63);
  // A length that does not parse counts as unknown, so the answer is still decoded.
  return n.ok() ? static_cast<long long>(*n) : -1;
}

bool IsRedirect(long code) {
  // Other 3xx codes, such as 304, are left to the general check for a status above 299.
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// A URL that cannot be parsed fails the request before anything is counted or sent; the error
// reads `parse "<url>": <why>` (a password in it shown as "xxxxx").
Error ValidateURL(const std::string& url) {
  Result<proxy::URL> u = proxy::ParseURL(url);
  return u.ok() ? Error() : u.error();
}

// Groups the sent bytes by the first path segment: "/hosts/42" counts under "hosts". A path
// without a leading slash, "/" alone or "//x" goes under "_".
std::string StatsKey(std::string_view path) {
  if (path.size() > 1 && path[0] == '/') {
    std::string_view seg = path.substr(1);
    seg = seg.substr(0, seg.find('/'));
    if (!seg.empty()) return std::string(seg);
  }
  return "_";
}

// At most 50 bytes of `body`, bytes outside the printable ASCII range shown as ".".
std::string PayloadPreview(std::string_view body) {
  std::string s(body.substr(0, 50));
  for (char& c : s) {
    // Bytes from 128 up are caught whether char is signed (negative, below 32) or unsigned (above
    // 126).
    if (c < 32 || c > 126) c = '.';
  }
  return s;
}

}  // namespace

void SetBaseURL(std::string url) {
  std::lock_guard<std::mutex> lock(BaseURLMutex());
  BaseURLValue() = std::move(url);
}

std::string BaseURL() {
  std::lock_guard<std::mutex> lock(BaseURLMutex());
  // Returns a copy made under the lock, so a later SetBaseURL cannot change the text while a
  // request is being built. Each request reads it anew, so a change reaches existing clients too.
  return BaseURLValue();
}

// The text is passed as an argument and not as the format, so braces in it are printed as they
// are.
void LevelledLogger::Warning(std::string_view text) { log::Warnf("{}", text); }

Client::Client(std::string token) : token_(std::move(token)) {
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  Headers["Authorization"] = fmt::format("Bearer {}", token_);
  Headers["User-Agent"] = std::string(kUserAgent);
}

// Only clients made here enter the registry; one constructed directly works but is missing from
// the process-wide GetStats.
std::shared_ptr<Client> NewClient(std::string token) {
  auto client = std::make_shared<Client>(std::move(token));
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().push_back(client);
  return client;
}

// A blank body never reaches `decode`, so the caller's target keeps its old content. For example
// "\n" with length -1 gives no error, but with length 1 it gives "EOF".
Error DecodeAnswer(const std::string& body, long long content_length, const Decoder& decode) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
    // An empty body of unknown length is no answer at all rather than a broken one.
    return content_length > 0 ? Error("EOF") : Error();
  }
  Result<nlohmann::json> value = ParseJsonInput(body, kMaxJsonDepth, true);
  if (!value.ok()) return value.error();
  try {
    // Decoders may read fields without checking their types: the JSON library's exceptions become
    // an ordinary error here. Other exceptions pass through.
    return decode(*value);
  } catch (const nlohmann::json::exception&) {
    return Error("json: cannot decode the answer");
  }
}

// Failures before sending return an error without a response and leave the counters alone. After
// sending, a response and an error can both be set, as for a 404, so callers must check the error
// even when there is a response.
Answer Client::makeRequest(std::string_view method, std::string_view path, const Query& query,
                           const Json* body, const Decoder* decode) {
  Answer out;
  // A read-only client pretends that a changing request succeeded: nothing is encoded, sent or
  // counted, and the decoder is not called.
  if (readOnly_ && method != "GET" && method != "HEAD") {
    out.response = ApiResponse{200, "200 OK", {}};
    return out;
  }

  xnet::Request req;
  req.method = std::string(method);
  uint64_t byte_count = 0;
  bool compressed = false;
  if (body != nullptr) {
    Result<std::string> encoded = EncodeJSON(*body);
    if (!encoded.ok()) {
      out.error = encoded.error();
      return out;
    }
    if (gzipEnabled_) {
      Result<std::string> gz = Gzip(*encoded, compressionLevel_);
      if (!gz.ok()) {
        out.error = gz.error();
        return out;
      }
      req.body = std::move(gz).value();
      compressed = true;
    } else {
      req.body = std::move(encoded).value();
    }
    // Measured after compression, so error texts and statistics show the body bytes sent, not the
    // size of the JSON.
    byte_count = req.body.size();
  }

  // No slash is put between the version and `path`, so `path` has to bring its own. The "?"
  // appears only when there are parameters.
  req.url = fmt::format("{}/{}{}{}", BaseURL(), kAPIVersion, path,
                        query.empty() ? std::string() : "?" + EncodeQuery(query));
  if (Error e = ValidateURL(req.url); !e.ok()) {
    out.error = e;
    return out;
  }

  req.headers.reserve(Headers.size() + 2);
  for (const auto& [name, value] : Headers) {
    // Made canonical before the comparison, so a fixed "content-type" is recognised as well and
    // the header is not sent twice.
    std::string key = CanonicalHeaderKey(name);
    // The body's own headers below take the place of any fixed ones of the same name.
    if (key == "Content-Type" || (compressed && key == "Content-Encoding")) continue;
    req.headers.push_back({std::move(key), value});
  }
  req.headers.push_back({"Content-Type", "application/json"});
  if (compressed) req.headers.push_back({"Content-Encoding", "gzip"});
  req.timeout = timeout_;

  Result<xnet::Response> sent = xnet::Do(req);
  std::string answer_body;  // at most req.max_body bytes of it
  uint64_t answer_length = 0;
  bool consumed = false;
  if (!sent.ok()) {
    out.error = sent.error();  // already names the request: Post "https://...": ...
  } else {
    xnet::Response& resp = *sent;
    ApiResponse api;
    api.status_code = resp.status;
    std::string_view reason = StatusText(resp.status);
    api.status =
        reason.empty() ? std::to_string(resp.status) : fmt::format("{} {}", resp.status, reason);
    api.headers = std::move(resp.headers);
    answer_body = std::move(resp.body);
    answer_length = resp.body_length;
    // body_length counts the whole answer while `body` may stop at max_body, so a larger length
    // means that the tail was dropped.
    const bool cut = answer_length > answer_body.size();
    out.response = std::move(api);

    // A redirect is reported as an error instead of being followed. A redirect code with no target
    // falls through to the plain status error below.
    if (IsRedirect(resp.status) &&
        (!resp.redirect_url.empty() || FindHeader(out.response->headers, "Location") != nullptr)) {
      out.error = Error(
          fmt::format("{} {}: {}", Op(method), Quote(proxy::RedactURL(req.url)), kRedirectRefused));
    } else if (resp.status > 299) {
      out.error = Error(
          fmt::format("HTTP Status Code: {} [sending {} bytes]", out.response->status, byte_count));
    }

    long long length = ContentLength(out.response->headers);
    // The body of a failed request is decoded too, so the caller can read details the API sent
    // with, say, a 400. Length -1 is let through because the size is merely unknown; an announced
    // 0 and HEAD have nothing to decode.
    if (decode != nullptr && *decode && length != 0 && method != "HEAD") {
      consumed = true;
      // A cut body would fail as broken JSON, which hides the real reason, so the size is reported
      // instead.
      Error decode_err = cut ? Error(fmt::format("answer larger than {} bytes", req.max_body))
                             : DecodeAnswer(answer_body, length, *decode);
      // The first error wins: an HTTP status error is not replaced by a complaint about its body.
      if (out.error.ok() && !decode_err.ok()) out.error = decode_err;
    }
  }

  {
    std::lock_guard<std::mutex> lock(statsMux_);
    // Counts each request handed to the transport, including one that failed there. Requests
    // without a body add no entry to bytesSent_.
    ++requestCount_;
    if (byte_count > 0) bytesSent_[StatsKey(path)] += byte_count;
  }

  // Warns about content that a successful answer carried but nobody asked to decode. The
  // statistics lock is already released, so a slow logger does not hold up GetStats.
  if (out.response && !answer_body.empty() && out.error.ok() && !consumed && Log) {
    Log->Warnf("{} {} unexpected payload[{}] {}", method, path, answer_length,
               Quote(PayloadPreview(answer_body)));
  }
  return out;
}

Stats Client::GetStats() const {
  std::lock_guard<std::mutex> lock(statsMux_);
  Stats s;
  s.requests = requestCount_;
  s.bytes_sent = bytesSent_;
  // The total is derived from the per-segment map: 100 bytes for "hosts" and 20 for "_" give 120.
  for (const auto& [key, n] : bytesSent_) s.bytes += n;
  return s;
}

Stats GetStats() {
  // Takes the registry lock first and each client's own lock inside it; code holding a client's
  // lock must not ask for the registry. Clients are read one after another, so the sum is not a
  // snapshot of a single moment.
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Stats total;
  for (const auto& client : Registry()) {
    Stats s = client->GetStats();
    total.requests += s.requests;
    total.bytes += s.bytes;
    for (const auto& [key, n] : s.bytes_sent) total.bytes_sent[key] += n;
  }
  return total;
}

namespace {

// The one compressor of the process, kept between requests: setting one up costs more than
// compressing a request body, and requests are far too rare to contend for it. An 8 KB window
// and a 16 KB hash table hold request bodies as well as the defaults do for a sixth of their
// memory (about 64 KB instead of a quarter megabyte).
class Deflater {
 public:
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }

  // Gives a stream ready for a new body. The same level reuses the allocated memory through
  // deflateReset; another level, or a failed reset, frees the stream and sets it up again. After a
  // failed set-up ready_ is false, so the next call tries again and the destructor frees nothing.
  // The pointer belongs to the Deflater and must not be used after the next call.
  z_stream* For(int level) {
    if (ready_ && level == level_) {
      if (deflateReset(&zs_) == Z_OK) return &zs_;
    }
    if (ready_) deflateEnd(&zs_);
    zs_ = z_stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer: 13 + 16 = 29 means
    // gzip with a window of 2^13 bytes.
    ready_ = deflateInit2(&zs_, level, Z_DEFLATED, kWindowBits + 16, kMemLevel,
                          Z_DEFAULT_STRATEGY) == Z_OK;
    level_ = level;
    return ready_ ? &zs_ : nullptr;
  }

 private:
  static constexpr int kWindowBits = 13;
  static constexpr int kMemLevel = 6;
  z_stream zs_{};
  bool ready_ = false;
  int level_ = 0;
};

}  // namespace

Result<std::string> Gzip(std::string_view data, int level) {
  static std::mutex mu;
  // Never freed, so that a request sent while the process exits still finds it.
  static Deflater* deflater = new Deflater();
  // Held until the output is complete, since all callers work on the same stream.
  std::lock_guard lock(mu);
  z_stream* zs = deflater->For(level);
  if (zs == nullptr) return Error(fmt::format("gzip: invalid compression level: {}", level));
  // deflateBound gives the worst case for this stream's settings, so a single deflate call with
  // Z_FINISH can complete. It needs the stream already set up.
  std::string out(deflateBound(zs, data.size()), '\0');
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs->avail_in = static_cast<uInt>(data.size());
  zs->next_out = reinterpret_cast<Bytef*>(out.data());
  zs->avail_out = static_cast<uInt>(out.size());
  int rc = deflate(zs, Z_FINISH);
  if (rc != Z_STREAM_END) return Error("gzip: compression failed");
  // total_out starts at zero for every body, because For resets the stream, and so gives the exact
  // compressed size.
  out.resize(zs->total_out);
  return out;
}

Result<std::string> Gunzip(std::string_view data, size_t max_size) {
  z_stream zs{};
  // 15 is the largest window, so data from any gzip writer fits, including Gzip's smaller one; the
  // 16 accepts the gzip format only.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Error("gzip: cannot start decompression");
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Each round empties at most 16384 bytes into `out` until the gzip trailer has been read. Every
  // way out calls inflateEnd first, or the stream's memory would leak.
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      // zlib reports Z_BUF_ERROR when it can make no progress; the output buffer is fresh in each
      // round, so the input has run out before the stream's end. Empty input ends here too.
      if (rc == Z_BUF_ERROR) return Error("gzip: unexpected EOF");
      return Error(fmt::format("gzip: invalid data: {}", zs.msg ? zs.msg : "corrupt stream"));
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked in every round, so a small input that expands hugely is stopped after at most one
    // buffer beyond max_size. Exactly max_size bytes are still accepted.
    if (out.size() > max_size) {
      inflateEnd(&zs);
      return Error("gzip: decompressed data too large");
    }
  }
  inflateEnd(&zs);
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 128 up. "a b&c" becomes
  // "a+b%26c", and a UTF-8 letter is escaped byte by byte.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xf]);
    }
  }
  return out;
}

// Gives "a=1+2&b=x%26y" for a = "1 2" and b = "x&y", and an empty text for no parameters. Keys and
// values are escaped separately, so the "&" and "=" between them keep their meaning.
std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [key, value] : query) {  // std::map: sorted by key
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(key);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

// Raises the first letter and each letter after a hyphen and lowers the rest: "content-TYPE"
// becomes "Content-Type". A name with a space in it comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // Names with characters outside the header token set are left as they are.
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                 std::string_view::npos)) {
      return std::string(name);
    }
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// An unlisted code gives an empty text, and makeRequest then shows the bare number: 200 reads "200
// OK", 599 just "599". The views refer to string literals, so they stay valid.
std::string_view StatusText(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace qn::api
