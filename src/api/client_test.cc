// The client against the local API sink over real loopback sockets.
#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "api-sink/sink.h"

namespace qn::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the client against a fresh local sink per test and checks both ends of each exchange: the
// Answer the caller gets, and the request the sink recorded. Tests queue replies to force a
// status, body or delay, then compare error texts, counters and logged warnings exactly. The base
// URL and the timeouts are process-wide state, so tests sharing a process must run one after
// another. SetUp points the URL at the new sink each time, which lets a test leave it changed.
constexpr char kToken[] = "tok-Zq81-very-secret";

// Keeps each warning as its own string, because the view passed in need not outlive the call. An
// empty list means that nothing was reported.
class CapturingLogger : public Logger {
 public:
  void Warning(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apisink::Options options;
    options.token = kToken;
    // These two options are what GetConfig receives when no reply is queued.
    options.config_json = R"({"log-level":"6","dry-run":"false"})";
    auto server = apisink::Server::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    sink = std::move(server).value();
    // Must come after the start, since the address is known only from the running sink.
    SetBaseURL(sink->BaseURL());
    client = NewClient(kToken);
    logger = std::make_shared<CapturingLogger>();
    client->Log = logger;
  }

  // Sets the answer to the next request. The last, empty member of the reply is its delay.
  void Queue(int status, std::string body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    sink->PushReply(apisink::Reply{status, std::move(body), std::move(headers), {}});
  }

  // The single request the sink saw.
  Json OnlyRecord() {
    auto records = sink->Records();
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // With no record the caller gets a null Json instead of reading a missing element.
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? Json() : records.front();
  }

  std::unique_ptr<apisink::Server> sink;
  std::shared_ptr<Client> client;
  std::shared_ptr<CapturingLogger> logger;
};

TEST_F(ClientTest, CheckInTravelsAsGzipJSONWithFixedHeaders) {
  AgentStatus status{4242,     "1.8.284",  1700000000,
                     "abc123", 1700000060, std::vector<AgentTaskStatus>{}};
  status.Tasks->push_back({"CPU", "OK", "", 1700000059});
  // The process-wide statistics include clients of earlier tests, which stay registered, so only
  // the differences are checked below.
  Stats before = GetStats();
  // Both names are given in lower case to show that they travel in canonical form.
  client->Headers["x-request-source"] = "unit";
  client->Headers["content-type"] = "text/plain";  // the body's own type wins

  Answer a = client->Agents.CheckIn(5, "qn-os-metrics", status);
  ASSERT_TRUE(a.error.ok()) << a.error.message();
  ASSERT_TRUE(a.response);
  EXPECT_EQ(a.response->status_code, 200);
  EXPECT_EQ(a.response->status, "200 OK");

  Json r = OnlyRecord();
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/api/v2/hosts/5/agents/qn-os-metrics/checkin");
  EXPECT_EQ(r["query"], "");
  EXPECT_EQ(r["authorized"], true);
  // The sink's "raw" is the body after decompression. Comparing it as text pins the order of the
  // keys too, which comparing parsed JSON would not.
  EXPECT_EQ(
      r["raw"],
      R"({"pid":4242,"version":"1.8.284","started":1700000000,"sha":"abc123",)"
      R"("ts":1700000060,"tasks":[{"name":"CPU","status":"OK","event":"","ts":1700000059}]})");
  const Json& h = r["headers"];
  EXPECT_EQ(h["Accept"], "application/json");
  EXPECT_EQ(h["Cache-Control"], "no-cache, no-store");
  EXPECT_EQ(h["Pragma"], "no-cache");
  EXPECT_EQ(h["User-Agent"], "quenlo-api-client/v0.2.4");
  EXPECT_EQ(h["Content-Type"], "application/json");
  EXPECT_EQ(h["Content-Encoding"], "gzip");
  EXPECT_EQ(h["X-Request-Source"], "unit");
  // The sink leaves this header out of its records and gives only the "authorized" verdict.
  EXPECT_FALSE(h.contains("Authorization"));

  // The compressed size is what is counted, under the first path segment.
  uint64_t wire = r["bytes"].get<uint64_t>();
  EXPECT_GT(wire, 0u);
  Stats s = client->GetStats();
  EXPECT_EQ(s.requests, 1u);
  EXPECT_EQ(s.bytes, wire);
  EXPECT_EQ(s.bytes_sent, (std::map<std::string, uint64_t>{{"hosts", wire}}));
  Stats after = GetStats();
  EXPECT_EQ(after.requests, before.requests + 1);
  EXPECT_EQ(after.bytes, before.bytes + wire);
  // Indexing inserts a zero when no earlier test has sent host data, so the sum also holds if this
  // test runs first.
  EXPECT_EQ(after.bytes_sent["hosts"], before.bytes_sent["hosts"] + wire);
  EXPECT_TRUE(logger->lines.empty());
}

TEST_F(ClientTest, EveryEndpointHasItsMethodPathAndBody) {
  struct Case {
    const char* name;
    std::function<Answer()> call;
    const char* method;
    const char* path;
    const char* query;
    std::string raw;
  };
  // Group is left unset on purpose: the expected body has "system" there, and the check after the
  // loop shows that Create writes it into this very object.
  Event event;
  event.Start = 7;
  event.UUID = "u";
  event.Host = 5;
  event.Type = "Agent Shutdown";
  event.Level = "info";
  event.Message = "a<b";
  ConfigData config;
  // Both values must arrive as "secret", so neither "t" nor "key" may appear in the report. The
  // second is masked although its sensitive flag is false, and a false flag is left out of the
  // JSON.
  config.Elems["api-token"] = ConfigElem{"t", "env", true};
  config.Elems["secret-aws"] = ConfigElem{"key", "file", false};
  std::vector<Case> cases = {
      {"event", [&] { return client->Events.Create(event); }, "POST", "/api/v2/events", "",
       R"({"start":7,"uuid":"u","host":5,"type":"Agent Shutdown","group":"system","metric":"",)"
       R"("duration":0,"level":"info","score":0,"digest":"0","message":"a\u003cb","meta":""})"},
      {"config report", [&] { return client->Agents.ReportConfig(5, "qn-os-metrics", config); },
       "PUT", "/api/v2/hosts/5/agents/qn-os-metrics/config/current", "version=1",
       R"({"Elems":{"api-token":{"value":"secret","source":"env","sensitive":true},)"
       R"("secret-aws":{"value":"secret","source":"file"}}})"},
      {"profile",
       [&] {
         // The length is explicit because the data starts with a NUL byte, which would otherwise
         // end the string at once. The bytes 00 01 78 79 become the base64 text "AAF4eQ==".
         return client->Agents.SendProfile(5, "qn-os-metrics", "cpu", std::string("\0\1xy", 4));
       },
       "POST", "/api/v2/hosts/5/agents/qn-os-metrics/profiles/cpu", "", R"("AAF4eQ==")"},
      {"variables",
       [&] {
         // Given in reverse order to show that the body comes out sorted by key.
         return client->Hosts.ReportVariables(5, {{"vm.swappiness", "60"}, {"a", "b"}});
       },
       "PUT", "/api/v2/hosts/5/variables", "", R"({"a":"b","vm.swappiness":"60"})"},
      {"tags",
       [&] {
         // An absent list is sent as null, not dropped from the object.
         return client->Hosts.ModifyTags(5, std::vector<Tag>{{"k", "v"}}, std::nullopt);
       },
       "PUT", "/api/v2/hosts/5/tags", "",
       R"({"additions":[{"key":"k","value":"v"}],"removals":null})"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's record; OnlyRecord would otherwise see two.
    sink->Reset();
    Answer a = c.call();
    EXPECT_TRUE(a.error.ok()) << c.name << ": " << a.error.message();
    Json r = OnlyRecord();
    EXPECT_EQ(r["method"], c.method) << c.name;
    EXPECT_EQ(r["path"], c.path) << c.name;
    EXPECT_EQ(r["query"], c.query) << c.name;
    EXPECT_EQ(r["raw"], c.raw) << c.name;
    EXPECT_EQ(r["status"], 200) << c.name;
  }
  EXPECT_EQ(event.Group, "system");  // the caller's event carries the filled group
  EXPECT_TRUE(logger->lines.empty());
}

TEST_F(ClientTest, GetConfigDecodesTheAnswer) {
  ConfigAnswer a = client->Agents.GetConfig(5, "qn-os-metrics");
  ASSERT_TRUE(a.error.ok()) << a.error.message();
  EXPECT_EQ(a.config,
            (std::map<std::string, std::string>{{"dry-run", "false"}, {"log-level", "6"}}));
  // Read before the loop below adds more records.
  Json r = OnlyRecord();
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["path"], "/api/v2/hosts/5/agents/qn-os-metrics/config");
  // This GET carries an empty JSON object as its body, which is why bytes are counted under
  // "hosts" although nothing is being written.
  EXPECT_EQ(r["raw"], "{}");
  EXPECT_EQ(client->GetStats().bytes_sent.count("hosts"), 1u);

  // No body, null and whitespace of unknown length are an empty map; broken answers are errors.
  struct Case {
    std::string body;
    bool ok;
  };
  // Only the first JSON value counts, so text after it is ignored, even a stray brace. A number as
  // an option value, an array in place of the object, and a cut-off object are errors.
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"null", true},
                                         {R"({"a":"1"} trailing)", true},
                                         {R"({"a":"1"}} trailing)", true},
                                         {R"({"a":1})", false},
                                         {R"(["a"])", false},
                                         {R"({"a":)", false}}) {
    Queue(200, c.body);
    ConfigAnswer b = client->Agents.GetConfig(5, "qn-os-metrics");
    EXPECT_EQ(b.error.ok(), c.ok) << c.body << ": " << b.error.message();
    // A body that fails to decode still leaves the response next to the error, so the status stays
    // available.
    ASSERT_TRUE(b.response) << c.body;
    EXPECT_EQ(b.response->status_code, 200);
  }
  EXPECT_TRUE(logger->lines.empty());  // decoded answers are never "unexpected"
}

TEST_F(ClientTest, StatusErrorsKeepTheResponse) {
  // An unknown path: the sink answers 404 with a body; nothing was sent in the request body.
  Answer a = client->makeRequest("GET", "/nothing/here", {}, nullptr, nullptr);
  ASSERT_TRUE(a.response);
  EXPECT_EQ(a.response->status_code, 404);
  // Without a body the size in the message is 0, and the first path segment "nothing" gets no
  // entry in bytes_sent, as the check at the end shows.
  EXPECT_EQ(a.error.message(), "HTTP Status Code: 404 Not Found [sending 0 bytes]");

  Queue(503, R"({"error":"maintenance"})");
  Answer b = client->Agents.CheckIn(5, "qn-os-metrics", AgentStatus{});
  ASSERT_TRUE(b.response);
  EXPECT_EQ(b.response->status_code, 503);
  // The last record belongs to the 503 request. Its size is needed because the message quotes the
  // compressed length.
  uint64_t wire = sink->Records().back()["bytes"].get<uint64_t>();
  EXPECT_EQ(b.error.message(),
            fmt::format("HTTP Status Code: 503 Service Unavailable [sending {} bytes]", wire));
  EXPECT_TRUE(logger->lines.empty());  // an error answer's body is not reported as unexpected

  Stats s = client->GetStats();
  EXPECT_EQ(s.requests, 2u);
  EXPECT_EQ(s.bytes_sent, (std::map<std::string, uint64_t>{{"hosts", wire}}));
}

TEST_F(ClientTest, RedirectsAreRefused) {
  // The target is a real endpoint of the same sink, so a followed redirect would leave a second
  // record.
  std::string target = sink->BaseURL() + "/v2/hosts/5/variables";
  Queue(302, "", {{"Location", target}});
  Event e;
  Answer a = client->Events.Create(e);
  ASSERT_TRUE(a.response);
  EXPECT_EQ(a.response->status_code, 302);
  EXPECT_EQ(a.error.message(), fmt::format("Post \"{}/v2/events\": api-client does not follow HTTP "
                                           "redirects",
                                           sink->BaseURL()));
  // Waits up to 300 ms for a second request; a count of 1 means that none came.
  EXPECT_EQ(sink->WaitForRecords(2, std::chrono::milliseconds(300)), 1u);
}

TEST_F(ClientTest, UnexpectedPayloadIsReportedOnce) {
  // 2 control bytes, 5 characters of " tail" and a newline make 8, and 112 more give 120. The
  // warning states the full length but quotes only the first 50 characters, with control bytes as
  // dots: 8 + 42 = 50.
  std::string body = std::string("\x01\x02 tail\n") + std::string(112, 'x');
  ASSERT_EQ(body.size(), 120u);
  Queue(200, body);
  Event e;
  Answer a = client->Events.Create(e);
  ASSERT_TRUE(a.error.ok()) << a.error.message();
  ASSERT_EQ(logger->lines.size(), 1u);
  EXPECT_EQ(logger->lines[0],
            "POST /events unexpected payload[120] \".. tail." + std::string(42, 'x') + "\"");

  logger->lines.clear();
  // An empty body is a normal answer to a write and must not be logged.
  Queue(200, "");
  EXPECT_TRUE(client->Events.Create(e).error.ok());
  EXPECT_TRUE(logger->lines.empty());
}

// The peak resident memory of this process, in bytes.
uint64_t PeakRss() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // VmHWM is the high-water mark in kB. Skipping the 6 characters of the label leaves blanks
    // that stoull passes over, and 1024 turns kB into bytes.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Answers are kept up to 4 MiB and the rest is read and thrown away: a huge answer costs no
// memory, a decoded one fails its request, an undecoded one is an unexpected payload of its full
// length. Broken answers are errors that never repeat the answer's text.
TEST_F(ClientTest, LargeAndBrokenAnswers) {
  constexpr uint64_t kHuge = 64 << 20;
  // The peak never falls, so the later differences show only growth beyond this mark.
  uint64_t before = PeakRss();
  sink->PushReply({.status = 200, .body = "", .fill = "x", .fill_bytes = kHuge});
  Answer a = client->Agents.CheckIn(5, "qn-os-metrics", AgentStatus{});
  EXPECT_TRUE(a.error.ok()) << a.error.message();
  // A quarter of 64 MiB is 16 MiB: well above the 4 MiB that may be kept, well below the whole
  // answer.
  EXPECT_LT(PeakRss() - before, kHuge / 4);
  ASSERT_EQ(logger->lines.size(), 1u);
  EXPECT_EQ(logger->lines[0], fmt::format("POST /hosts/5/agents/qn-os-metrics/checkin unexpected "
                                          "payload[{}] \"{}\"",
                                          kHuge, std::string(50, 'x')));

  // 20 characters long, which the expected columns depend on: the 7 characters of {"a": " come
  // first, so the byte after the secret is in column 28.
  const std::string secret = "SECRET-in-the-answer";
  struct Case {
    std::string name;
    apisink::Reply reply;
    std::string error;
  };
  // "too large" exceeds the 4 MiB limit, while "too deep" stays below it with 3 MiB so that it
  // reaches the JSON reader, which stops at the 65th bracket. With the quote missing, the closing
  // brace in column 28 is part of the string and the input ends at column 29.
  const std::vector<Case> cases = {
      {"too large",
       {.body = "{", .fill = "[", .fill_bytes = 20 << 20},
       "answer larger than 4194304 bytes"},
      {"too deep",
       {.body = "", .fill = "[", .fill_bytes = 3 << 20},
       "invalid JSON at line 1, column 65: nested deeper than 64 levels"},
      {"control byte",
       {.body = R"({"a": ")" + secret + "\x01\"}"},
       "invalid JSON at line 1, column 28: control character in a string"},
      {"missing quote",
       {.body = R"({"a": ")" + secret + "}"},
       "invalid JSON at line 1, column 29: missing closing quote"},
      {"invalid UTF-8",
       {.body = R"({"a": ")" + secret + "\xff\"}"},
       "invalid JSON at line 1, column 28: invalid UTF-8 in a string"},
      {"secret key",
       {.body = R"({")" + secret + R"(": 5})"},
       "json: cannot unmarshal number into a text value"},
  };
  for (const Case& c : cases) {
    sink->PushReply(c.reply);
    ConfigAnswer b = client->Agents.GetConfig(5, "qn-os-metrics");
    EXPECT_EQ(b.error.message(), c.error) << c.name;
    EXPECT_TRUE(b.config.empty()) << c.name;
    // A queued reply serves one request, so it is pushed again. ReportConfig decodes its answer
    // too and must fail with the same text.
    sink->PushReply(c.reply);
    Answer r = client->Agents.ReportConfig(5, "qn-os-metrics", ConfigData{});
    EXPECT_EQ(r.error.message(), c.error) << c.name;
  }
  // Far below what decoding a 20 MiB array nest takes (gigabytes); the sanitizer's quarantine of
  // freed buffers accounts for most of what is there.
  EXPECT_LT(PeakRss() - before, kHuge);
  // Still only the warning from the huge answer: a failed decode is returned as an error and not
  // logged as well.
  EXPECT_EQ(logger->lines.size(), 1u);
}

// A header value with a control character would end the header line early and add headers of
// its own: such a request fails before anything is sent, and the error does not show the value.
TEST_F(ClientTest, HeaderValuesWithControlCharactersAreNeverSent) {
  // Besides line breaks, other control characters are refused too, including tab and DEL. The last
  // token needs an explicit length to keep its NUL.
  for (const std::string& token :
       std::vector<std::string>{"tok\r\nX-Injected: yes", "tok\n", "tok\x01x", "tok\x7f", "tok\tx",
                                std::string("tok\0x", 5)}) {
    // Creating the client accepts the token; the check happens when the request is made.
    auto injected = NewClient(token);
    Event e;
    Answer a = injected->Events.Create(e);
    EXPECT_FALSE(a.response);
    EXPECT_EQ(a.error.message(),
              fmt::format("Post \"{}/v2/events\": net/http: invalid header field value for "
                          "\"Authorization\"",
                          sink->BaseURL()));
  }
  // Headers set by the caller pass the same check as the token.
  client->Headers["X-Extra"] = "a\rb";
  EXPECT_THAT(client->Agents.CheckIn(5, "qn-os-metrics", AgentStatus{}).error.message(),
              HasSubstr("invalid header field value for \"X-Extra\""));
  EXPECT_EQ(sink->WaitForRecords(1, std::chrono::milliseconds(200)), 0u);
}

TEST_F(ClientTest, DryRunAnswersWritesLocally) {
  client->SetReadOnly(true);
  Event e;
  // Covers each writing endpoint, including calls with empty or absent data.
  std::vector<std::pair<const char*, Answer>> writes = {
      {"checkin", client->Agents.CheckIn(5, "a", AgentStatus{})},
      {"report", client->Agents.ReportConfig(5, "a", ConfigData{})},
      {"profile", client->Agents.SendProfile(5, "a", "heap", "x")},
      {"event", client->Events.Create(e)},
      {"variables", client->Hosts.ReportVariables(5, {})},
      {"tags", client->Hosts.ModifyTags(5, std::nullopt, std::nullopt)},
  };
  for (const auto& [name, a] : writes) {
    EXPECT_TRUE(a.error.ok()) << name;
    ASSERT_TRUE(a.response) << name;
    EXPECT_EQ(a.response->status_code, 200) << name;
    EXPECT_EQ(a.response->status, "200 OK") << name;
  }
  // Requests answered locally are not counted as sent.
  EXPECT_EQ(client->GetStats().requests, 0u);
  EXPECT_TRUE(sink->Records().empty());

  // Reads still go out.
  ConfigAnswer c = client->Agents.GetConfig(5, "a");
  EXPECT_TRUE(c.error.ok()) << c.error.message();
  EXPECT_EQ(c.config.size(), 2u);
  EXPECT_EQ(sink->Records().size(), 1u);
  EXPECT_EQ(client->GetStats().requests, 1u);
}

TEST_F(ClientTest, FailuresBeforeSendingCountNothing) {
  Event e;
  // JSON has no form for NaN, so encoding the body fails before there is anything to send.
  e.Score = std::nan("");
  Answer a = client->Events.Create(e);
  EXPECT_EQ(a.error.message(), "json: unsupported value: NaN");
  EXPECT_FALSE(a.response);

  // The port is not a number, so the URL does not parse. The next SetUp replaces this base URL.
  SetBaseURL("http://127.0.0.1:bad/api");
  Answer b = client->makeRequest("GET", "/events", {}, nullptr, nullptr);
  EXPECT_THAT(b.error.message(), HasSubstr("parse \"http://127.0.0.1:bad/api/v2/events\": "));
  EXPECT_FALSE(b.response);

  EXPECT_EQ(client->GetStats().requests, 0u);
  EXPECT_TRUE(sink->Records().empty());
}

TEST_F(ClientTest, TransportFailuresAreCountedAndNamed) {
  // Taken while the sink still runs, for the expected address below.
  uint16_t port = sink->port();
  sink->Stop();  // nothing listens there any more
  Event e;
  Answer a = client->Events.Create(e);
  EXPECT_FALSE(a.response);
  EXPECT_THAT(a.error.message(),
              HasSubstr(fmt::format("Post \"http://127.0.0.1:{}/api/v2/events\": ", port)));
  Stats s = client->GetStats();
  // Unlike the failures before sending, a refused connection counts as a request, and its
  // compressed body is added to the bytes.
  EXPECT_EQ(s.requests, 1u);
  EXPECT_GT(s.bytes_sent["events"], 0u);
}

TEST_F(ClientTest, QueryIsSortedAndEncoded) {
  // The query map puts a, b and c in order. In the values, & becomes %26, = becomes %3D, a space
  // becomes + and / becomes %2F; ü is escaped as its two UTF-8 bytes C3 BC, and ~ stays as it is.
  Answer a = client->makeRequest("GET", "/hosts/5/agents/x/config",
                                 {{"b", "x y"}, {"a", "1&2=3"}, {"c", "ü/~"}}, nullptr, nullptr);
  EXPECT_TRUE(a.error.ok()) << a.error.message();
  EXPECT_EQ(OnlyRecord()["query"], "a=1%262%3D3&b=x+y&c=%C3%BC%2F~");
}

TEST_F(ClientTest, SilentServerHitsTheResponseHeaderTimeout) {
  // Timeouts apply to the whole process, so they are saved here and restored right after the
  // request, before any check.
  xnet::Timeouts saved = xnet::GetTimeouts();
  xnet::Timeouts t = saved;
  t.response_header = std::chrono::milliseconds(300);
  xnet::SetTimeouts(t);
  // The sink holds its answer for 10 s, far beyond the 300 ms limit on response headers.
  sink->PushReply(apisink::Reply{200, "", {}, std::chrono::seconds(10)});
  auto start = std::chrono::steady_clock::now();
  Event e;
  Answer a = client->Events.Create(e);
  auto took = std::chrono::steady_clock::now() - start;
  xnet::SetTimeouts(saved);
  EXPECT_FALSE(a.response);
  EXPECT_THAT(a.error.message(), HasSubstr("timeout awaiting response headers"));
  // Finishing in under 5 s shows that the header limit ended the wait, not the sink's late answer
  // or the client's 60 s limit.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(client->GetStats().requests, 1u);
}

TEST_F(ClientTest, TokenTravelsOnlyInTheAuthorizationHeader) {
  // A wrong token is refused by the peer; no token is ever echoed in texts or URLs.
  Event e;
  auto stranger = NewClient("wrong-token");
  Answer refused = stranger->Events.Create(e);
  ASSERT_TRUE(refused.response);
  EXPECT_EQ(refused.response->status_code, 401);
  std::vector<std::string> texts = {refused.error.message()};

  Queue(302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}});
  texts.push_back(client->Events.Create(e).error.message());
  Queue(500, "boom");
  texts.push_back(client->Events.Create(e).error.message());
  Queue(200, "unexpected");
  EXPECT_TRUE(client->Events.Create(e).error.ok());
  // Fetched before the sink stops. It holds four requests: the stranger's and the three answered
  // with 302, 500 and 200.
  auto records = sink->Records();
  sink->Stop();
  texts.push_back(client->Events.Create(e).error.message());
  for (const auto& line : logger->lines) texts.push_back(line);
  // Four error texts (401, 302, 500 and the failed connection) plus one warning for the unexpected
  // payload. The exact count keeps the loop from passing on missing texts.
  ASSERT_EQ(texts.size(), 5u);
  for (const auto& text : texts) {
    EXPECT_FALSE(text.empty());
    EXPECT_THAT(text, Not(HasSubstr(kToken)));
    EXPECT_THAT(text, Not(HasSubstr("wrong-token")));
  }
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["authorized"], false);
  for (size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i]["authorized"], true);
  for (const auto& r : records) {
    // Searching the whole record as text covers its path, query, headers and body at once.
    std::string line = *EncodeJSON(r);
    EXPECT_THAT(line, Not(HasSubstr(kToken)));
    EXPECT_THAT(line, Not(HasSubstr("wrong-token")));
  }
}

}  // namespace
}  // namespace qn::api
