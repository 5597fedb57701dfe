// The sink's side of the wire contract, exercised with raw HTTP requests.
#include "api-sink/sink.h"

#include <gtest/gtest.h>

#include "api/client.h"
#include "xnet/http.h"

namespace qn::apisink {
namespace {

// One request and the outcome it must have. Cases are independent of each other, because the loop
// resets the shared server before sending each one.
struct Case {
  const char* name;
  std::string method;
  // Includes the "/api" prefix, so a case can also ask for a path outside it.
  std::string path;
  std::vector<xnet::Header> headers;
  // Sent byte for byte: the loop compresses nothing, so a case whose headers say gzip has to pass
  // its body through GzipOf itself, unless a bad body is the point.
  std::string body;
  long want_status;
  // Empty when the request is refused before a route is matched (401, 404). A 405 or 400 still
  // names its route, since the path had matched by then.
  std::string want_route;
};

std::string GzipOf(std::string_view s) { return *api::Gzip(s, -1); }

TEST(Sink, AcceptsTheAgentsEndpointsAndRefusesTheRest) {
  Options options;
  // With an empty token the sink would accept any request, and the 401 cases could not occur.
  options.token = "t0k";
  auto server = Server::Start(options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  Server& sink = **server;
  const std::vector<xnet::Header> json = {{"Authorization", "Bearer t0k"},
                                          {"Content-Type", "application/json"},
                                          {"Content-Encoding", "gzip"}};
  // Differs from `json` only in lacking Content-Encoding, which makes the sink read the body as it
  // stands.
  const std::vector<xnet::Header> plain = {{"Authorization", "Bearer t0k"},
                                           {"Content-Type", "application/json"}};
  std::vector<Case> cases = {
      {"checkin", "POST", "/api/v2/hosts/1/agents/a/checkin", json, GzipOf("{}"), 200, "checkin"},
      {"event", "POST", "/api/v2/events", json, GzipOf(R"({"type":"x"})"), 200, "event"},
      {"variables", "PUT", "/api/v2/hosts/1/variables", json, GzipOf("{}"), 200, "variables"},
      {"tags", "PUT", "/api/v2/hosts/1/tags", json, GzipOf("{}"), 200, "tags"},
      {"config", "GET", "/api/v2/hosts/1/agents/a/config", json, GzipOf("{}"), 200, "config"},
      {"config report", "PUT", "/api/v2/hosts/1/agents/a/config/current?version=1", json,
       GzipOf("{}"), 200, "config-report"},
      {"profile", "POST", "/api/v2/hosts/1/agents/a/profiles/cpu", json, GzipOf(R"("AA==")"), 200,
       "profile"},
      {"uncompressed body", "PUT", "/api/v2/hosts/1/variables", plain, "{}", 200, "variables"},
      {"missing token", "POST", "/api/v2/events", {}, "", 401, ""},
      {"wrong token", "POST", "/api/v2/events", {{"Authorization", "Bearer nope"}}, "", 401, ""},
      {"unknown path", "GET", "/api/v2/hosts/1/nothing", json, "", 404, ""},
      {"outside prefix", "POST", "/v2/events", json, GzipOf("{}"), 404, ""},
      {"host id not a number", "PUT", "/api/v2/hosts/x/variables", json, GzipOf("{}"), 404, ""},
      {"wrong method", "GET", "/api/v2/events", json, "", 405, "event"},
      {"corrupt gzip", "POST", "/api/v2/events", json, "not gzip", 400, "event"},
      {"broken JSON", "POST", "/api/v2/events", json, GzipOf("{"), 400, "event"},
      {"list instead of object", "POST", "/api/v2/events", json, GzipOf("[]"), 400, "event"},
      {"object instead of profile text", "POST", "/api/v2/hosts/1/agents/a/profiles/cpu", json,
       GzipOf("{}"), 400, "profile"},
      {"report without version", "PUT", "/api/v2/hosts/1/agents/a/config/current", json,
       GzipOf("{}"), 400, "config-report"},
  };
  for (const auto& c : cases) {
    sink.Reset();
    xnet::Request req{c.method, sink.BaseURL().substr(0, sink.BaseURL().size() - 4) + c.path,
                      c.headers, c.body};
    Result<xnet::Response> resp = xnet::Do(req);
    // ok() covers the exchange only: a 401 or 404 answer also arrives as a good result, with its
    // code in `status`.
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.want_status) << c.name;
    auto records = sink.Records();
    // Refused requests are recorded too, so even a 401 leaves exactly one record.
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0]["status"], c.want_status) << c.name;
    EXPECT_EQ(records[0]["route"], c.want_route) << c.name;
    EXPECT_FALSE(records[0]["headers"].contains("Authorization")) << c.name;
  }
}

TEST(Sink, ControlRequestsQueueRepliesAndListRecords) {
  Options options;
  options.token = "t0k";
  auto server = Server::Start(options);
  ASSERT_TRUE(server.ok());
  Server& sink = **server;
  std::string root = sink.BaseURL().substr(0, sink.BaseURL().size() - 4);
  const std::vector<xnet::Header> auth = {{"Authorization", "Bearer t0k"},
                                          {"Content-Type", "application/json"}};

  // Sent without the token, to show that control requests are guarded like the API.
  auto refused = xnet::Do({"GET", root + "/_sink/requests", {}, ""});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 401);

  auto queued =
      xnet::Do({"POST", root + "/_sink/replies", auth,
                R"({"status":503,"body":"busy","headers":{"Retry-After":"1"},"times":2})"});
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(queued->status, 200);
  // "times":2 answers two requests with 503; the third finds the queue empty and, with no default
  // reply set, gets the plain 200 with an empty body.
  for (long want : {503L, 503L, 200L}) {
    auto r = xnet::Do({"PUT", root + "/api/v2/hosts/1/variables", auth, "{}"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, want);
    EXPECT_EQ(r->body, want == 503 ? "busy" : "");
  }
  // A filled reply: the body, then the filler cut to its size; the client keeps at most its limit
  // and counts the rest.
  auto filled = xnet::Do(
      {"POST", root + "/_sink/replies", auth, R"({"body":"{","fill":"ab","fill_bytes":5000001})"});
  ASSERT_TRUE(filled.ok());
  xnet::Request big{"PUT", root + "/api/v2/hosts/1/variables", auth, "{}"};
  big.max_body = 1000;
  auto r = xnet::Do(big);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // 1 byte of "{" plus 5000001 of filler. The odd size makes the last "ab" get cut to "a".
  EXPECT_EQ(r->body_length, 5000002u);
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_EQ(r->body.substr(0, 6), "{ababa");
  // Three PUTs from the loop and the big one; the control requests, including the refused one,
  // leave no record.
  EXPECT_EQ(sink.Records().size(), 4u);

  auto list = xnet::Do({"GET", root + "/_sink/requests", auth, ""});
  ASSERT_TRUE(list.ok());
  auto all = nlohmann::json::parse(list->body);
  ASSERT_EQ(all.size(), 4u);
  // Index 2 is the loop's third PUT. Its body is recorded as parsed JSON, so it compares equal to
  // an object and not to the text "{}".
  EXPECT_EQ(all[2]["body"], nlohmann::json::object());

  auto reset = xnet::Do({"POST", root + "/_sink/reset", auth, ""});
  ASSERT_TRUE(reset.ok());
  EXPECT_TRUE(sink.Records().empty());
}

}  // namespace
}  // namespace qn::apisink
