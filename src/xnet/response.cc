#include "xnet/response.h"

#include <http_parser.h>

#include <fmt/format.h>

namespace qn::xnet {
namespace {

constexpr std::string_view kMalformed = "malformed HTTP response: ";
constexpr size_t kMaxHeaders = 256;

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

struct ParserCallbacks {
  static ResponseParser* Self(http_parser* p) { return static_cast<ResponseParser*>(p->data); }

  static void EndHeader(ResponseParser* r) {
    if (!r->inValue_ && r->field_.empty()) return;
    if (r->response_.headers.size() >= kMaxHeaders) {
      r->tooManyHeaders_ = true;
    } else {
      r->response_.headers.push_back({std::move(r->field_), std::string(TrimOWS(r->value_))});
    }
    r->field_.clear();
    r->value_.clear();
    r->inValue_ = false;
  }
  static int OnField(http_parser* p, const char* at, size_t n) {
    ResponseParser* r = Self(p);
    if (r->inValue_) EndHeader(r);
    r->field_.append(at, n);
    return r->tooManyHeaders_ ? -1 : 0;
  }
  static int OnValue(http_parser* p, const char* at, size_t n) {
    ResponseParser* r = Self(p);
    r->inValue_ = true;
    r->value_.append(at, n);
    return 0;
  }
  static int OnHeadersComplete(http_parser* p) {
    ResponseParser* r = Self(p);
    EndHeader(r);
    if (r->tooManyHeaders_) return -1;
    r->response_.status = p->status_code;
    if (p->status_code >= 100 && p->status_code < 200) return 0;  // interim: no body
    r->headersDone_ = true;
    return r->head_ ? 1 : 0;  // 1: no body follows
  }
  static int OnBody(http_parser* p, const char* at, size_t n) {
    ResponseParser* r = Self(p);
    r->response_.body_length += n;
    size_t kept = r->response_.body.size();
    if (kept < r->maxBody_) r->response_.body.append(at, std::min(n, r->maxBody_ - kept));
    return 0;
  }
  static int OnMessageComplete(http_parser* p) {
    ResponseParser* r = Self(p);
    if (!r->headersDone_) {
      // The end of an interim answer: the real one follows on the same connection.
      r->response_.headers.clear();
      r->response_.status = 0;
      return 0;
    }
    r->complete_ = true;
    r->keepAlive_ = http_should_keep_alive(p) != 0;
    http_parser_pause(p, 1);  // nothing may follow this response
    return 0;
  }
  static const http_parser_settings& Settings() {
    static const http_parser_settings settings = [] {
      http_parser_settings s;
      http_parser_settings_init(&s);
      s.on_header_field = OnField;
      s.on_header_value = OnValue;
      s.on_headers_complete = OnHeadersComplete;
      s.on_body = OnBody;
      s.on_message_complete = OnMessageComplete;
      return s;
    }();
    return settings;
  }
};

ResponseParser::ResponseParser(bool head, size_t max_body)
    : parser_(std::make_unique<http_parser>()), head_(head), maxBody_(max_body) {
  Reset();
}

ResponseParser::~ResponseParser() = default;

void ResponseParser::Reset() {
  http_parser_init(parser_.get(), HTTP_RESPONSE);
  parser_->data = this;
}

Error ResponseParser::Malformed(int code) const {
  if (tooManyHeaders_) return Error(fmt::format("{}more than {} headers", kMalformed, kMaxHeaders));
  switch (static_cast<enum http_errno>(code)) {
    case HPE_INVALID_VERSION:
    case HPE_INVALID_STATUS:
    case HPE_INVALID_CONSTANT:
      if (response_.status == 0) return Error(fmt::format("{}bad status line", kMalformed));
      break;
    case HPE_INVALID_CHUNK_SIZE:
      return Error(fmt::format("{}bad chunk size", kMalformed));
    case HPE_HEADER_OVERFLOW:
      return Error(
          fmt::format("{}headers larger than {} KiB", kMalformed, HTTP_MAX_HEADER_SIZE / 1024));
    case HPE_INVALID_CONTENT_LENGTH:
    case HPE_UNEXPECTED_CONTENT_LENGTH:
      // The parser reports a chunk size too large for 64 bits as a bad length.
      if (parser_->flags & F_CHUNKED) return Error(fmt::format("{}bad chunk size", kMalformed));
      return Error(fmt::format("{}bad Content-Length", kMalformed));
    case HPE_INVALID_EOF_STATE:
      return Error(fmt::format("{}unexpected EOF in the body", kMalformed));
    default:
      break;
  }
  return Error(
      fmt::format("{}{}", kMalformed, http_errno_description(static_cast<enum http_errno>(code))));
}

Error ResponseParser::Feed(std::string_view data) {
  while (!data.empty()) {
    if (complete_) return Error(fmt::format("{}body longer than announced", kMalformed));
    started_ = true;
    size_t used =
        http_parser_execute(parser_.get(), &ParserCallbacks::Settings(), data.data(), data.size());
    auto err = static_cast<enum http_errno>(parser_->http_errno);
    if (err == HPE_PAUSED) {
      http_parser_pause(parser_.get(), 0);
    } else if (err != HPE_OK) {
      return Malformed(err);
    } else if (parser_->upgrade) {
      return Error(fmt::format("{}unexpected protocol switch", kMalformed));
    } else if (used < data.size()) {
      return Error(fmt::format("{}unexpected data", kMalformed));
    }
    data.remove_prefix(used);
  }
  return OkError();
}

Error ResponseParser::Eof() {
  if (complete_) return OkError();
  if (!started_) return Error("empty reply from server");
  if (!headersDone_) {
    return Error(fmt::format("{}connection closed before the end of the headers", kMalformed));
  }
  http_parser_execute(parser_.get(), &ParserCallbacks::Settings(), nullptr, 0);
  auto err = static_cast<enum http_errno>(parser_->http_errno);
  if (err != HPE_OK && err != HPE_PAUSED) return Malformed(err);
  if (!complete_) return Error(fmt::format("{}unexpected EOF in the body", kMalformed));
  keepAlive_ = false;
  return OkError();
}

}  // namespace qn::xnet
