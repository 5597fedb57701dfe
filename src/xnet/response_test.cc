#include "xnet/response.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qn::xnet {
namespace {

struct Outcome {
  Error error;
  bool complete = false;
  bool keep_alive = false;
  Response response;
};

// Feeds `wire` in pieces of `piece` bytes, then the end of the connection if still incomplete
// and `eof` is set.
Outcome Read(std::string_view wire, size_t piece, bool eof = true, bool head = false,
             size_t max_body = 1 << 20) {
  ResponseParser p(head, max_body);
  Outcome out;
  while (out.error.ok() && !wire.empty()) {
    size_t n = std::min(piece, wire.size());
    out.error = p.Feed(wire.substr(0, n));
    wire.remove_prefix(n);
  }
  if (out.error.ok() && !p.complete() && eof) out.error = p.Eof();
  out.complete = p.complete();
  out.keep_alive = p.keep_alive();
  out.response = p.response();
  return out;
}

TEST(ResponseParser, ReadsWellFormedAnswersWhateverTheyArriveIn) {
  struct Case {
    const char* name;
    std::string wire;
    long status;
    std::string body;
    bool keep_alive;
  } cases[] = {
      {"content length", "HTTP/1.1 201 Created\r\nContent-Length: 4\r\nX-Two:  2 \r\n\r\nmade", 201,
       "made", true},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nabcd\r\n2\r\nef\r\n0\r\n"
       "T: 1\r\n\r\n",
       200, "abcdef", true},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       200, "ok", true},
      {"body until the connection ends", "HTTP/1.1 200 OK\r\n\r\nto the end", 200, "to the end",
       false},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", 200, "x", false},
      {"close asked", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 200, "",
       false},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
      {"folded and odd spacing", "HTTP/1.1 404 Not Found\r\nContent-Length:3\r\n\r\nnah", 404,
       "nah", true},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, c.wire.size()}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      Outcome o = Read(c.wire, piece);
      ASSERT_TRUE(o.error.ok()) << o.error.message();
      EXPECT_TRUE(o.complete);
      EXPECT_EQ(o.response.status, c.status);
      EXPECT_EQ(o.response.body, c.body);
      EXPECT_EQ(o.response.body_length, c.body.size());
      EXPECT_EQ(o.keep_alive, c.keep_alive);
    }
  }
  Outcome headers = Read("HTTP/1.1 200 OK\r\nX-One: 1\r\nX-Two:  2 \r\nX-Empty:\r\n\r\n", 3);
  ASSERT_EQ(headers.response.headers.size(), 3u);
  EXPECT_EQ(headers.response.headers[0].name, "X-One");
  EXPECT_EQ(headers.response.headers[1].value, "2");
  EXPECT_EQ(headers.response.headers[2].value, "");
}

TEST(ResponseParser, HeadAnswersHaveNoBodyAndLongBodiesAreCut) {
  Outcome head = Read("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 5, false, true);
  ASSERT_TRUE(head.error.ok()) << head.error.message();
  EXPECT_TRUE(head.complete);
  EXPECT_TRUE(head.keep_alive);

  std::string big(10000, 'z');
  Outcome cut =
      Read("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + big, 999, true, false, 10);
  ASSERT_TRUE(cut.error.ok());
  EXPECT_EQ(cut.response.body, std::string(10, 'z'));
  EXPECT_EQ(cut.response.body_length, 10000u);
}

TEST(ResponseParser, MalformedAnswersAreClearErrors) {
  const std::string huge_header =
      "HTTP/1.1 200 OK\r\nX: " + std::string(90 << 10, 'a') + "\r\n\r\n";
  std::string many_headers = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 300; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string wire;
    std::string error;
  } cases[] = {
      {"bad status line", "HTTP/1.1 OK 200\r\n\r\n", "malformed HTTP response: bad status line"},
      {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n", "malformed HTTP response: bad status line"},
      {"bad chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "malformed HTTP response: bad chunk size"},
      {"chunk size overflow",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
       "malformed HTTP response: bad chunk size"},
      {"headers without end", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n",
       "malformed HTTP response: connection closed before the end of the headers"},
      {"body longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef",
       "malformed HTTP response: body longer than announced"},
      {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\nabc",
       "malformed HTTP response: unexpected EOF in the body"},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "malformed HTTP response: unexpected EOF in the body"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n",
       "malformed HTTP response: bad Content-Length"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "malformed HTTP response: bad Content-Length"},
      {"huge headers", huge_header, "malformed HTTP response: headers larger than 80 KiB"},
      {"too many headers", many_headers + "\r\n", "malformed HTTP response: more than 256 headers"},
      {"nothing at all", "", "empty reply from server"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{4096}}) {
      if (piece == 1 && c.wire.size() > 5000) continue;
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      Outcome o = Read(c.wire, piece);
      EXPECT_EQ(o.error.message(), c.error);
      EXPECT_FALSE(o.error.ok());
    }
  }
}

}  // namespace
}  // namespace qn::xnet
