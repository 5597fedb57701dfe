// Reads one HTTP/1.1 response as its bytes arrive (http-parser underneath): status, headers in
// order, the body up to a limit (the rest is counted and dropped), interim 1xx answers skipped.
// A malformed response is an error whose text says what was wrong, never what the bytes were.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "xnet/http.h"

struct http_parser;

namespace qn::xnet {

class ResponseParser {
 public:
  // `head`: the answer to a HEAD request, which has no body whatever its headers say.
  ResponseParser(bool head, size_t max_body);
  ~ResponseParser();
  ResponseParser(const ResponseParser&) = delete;
  ResponseParser& operator=(const ResponseParser&) = delete;

  // Takes the next bytes of the connection. Fails on a malformed response, and on bytes that
  // follow a complete response (the server sent more than it announced).
  Error Feed(std::string_view data);
  // The connection ended: completes a body that runs to the end of the connection, fails for
  // a response cut short.
  Error Eof();

  bool started() const { return started_; }           // some byte of a response arrived
  bool headers_done() const { return headersDone_; }  // the final (non-1xx) headers arrived
  bool complete() const { return complete_; }
  // The connection may carry another request (HTTP/1.1 keep-alive, body length known).
  bool keep_alive() const { return keepAlive_; }
  Response& response() { return response_; }

 private:
  friend struct ParserCallbacks;
  void Reset();
  Error Malformed(int code) const;

  std::unique_ptr<http_parser> parser_;
  bool head_;
  size_t maxBody_;
  Response response_;
  std::string field_, value_;  // the header being read
  bool inValue_ = false;
  bool started_ = false;
  bool headersDone_ = false;
  bool complete_ = false;
  bool keepAlive_ = false;
  bool tooManyHeaders_ = false;
};

}  // namespace qn::xnet
