/*
 * Runs the option store against real temporary files, a made-up environment and a fake parameter
 * store, and checks values, recorded sources, error texts and printed output. Most tests build a
 * Store, fill its env member, and call Run, which parses a command line and turns the end of the
 * process into a return value. Output collects in the Store's out stream, and the bound variables
 * are read directly. The expected texts are exact, so a change of wording, order or column width
 * in the code shows up here.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qn::config {
namespace {

using namespace std::chrono_literals;

// Thrown by the Exit hook in place of ending the process. It unwinds out of Parse at the point
// where the program would have stopped, so nothing behind that call runs, and it carries the exit
// code to Run.
struct Exited {
  int code;
};

// A fresh directory for one test, deleted with its contents when the object goes out of scope.
// Paths handed out by it must not be used after that.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qn-config-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer it may change.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is returned. An existing file of that name is replaced.
    std::ofstream(p) << text;
    return p;
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A small store shaped like the agent's: a few options of each kind, a hidden and a sensitive one.
struct Store {
  Config c;
  std::ostringstream out;
  std::vector<std::string> env;
  int64_t log_level = 4;
  uint64_t host_id = 0;
  std::string proxy_uri;
  std::string log_dir = "/var/log/quenlo/";
  std::string api_token;
  StringSlice aggr_uri{{"/run/a.sock", "127.0.0.1:8034"}};
  std::chrono::nanoseconds robust_timeout = 5s;
  bool dry_run = false;

  // The hooks capture this and the options point at the members, so a Store has to stay where it
  // was built; Config cannot be copied, which rules out copies of the Store as well.
  explicit Store(std::string config_file = "") {
    c.Name = "qn-test";
    c.Version.text = "1.2.3";
    c.Synopsis = "a test agent";
    c.EnvPrefix = "QN";
    // Given as the variable's starting value, the path is a default and not a set option. A
    // missing file is therefore accepted, in contrast to a path passed with --config-file.
    c.ConfigFile = std::move(config_file);
    c.BuildVersion = "# Built today g++ abc123";
    c.Stdout = [this](std::string_view s) { out << s; };
    c.Exit = [](int code) { throw Exited{code}; };
    // Reads env at the time of parsing, so a test can fill it after the Store is built.
    c.Environ = [this] { return env; };
    c.Init();
    c.Add(&log_level, "log-level", "Logging level");
    c.Add(&host_id, "host-id", "Perform work related to this host ID");
    c.Add(&proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
    c.Add(&log_dir, "log-dir", "Directory of the log");
    c.Add(&api_token, "api-token", "The token to use for API communications");
    c.Add(&aggr_uri, "aggr-uri", "The URI of the aggregator");
    c.Add(&robust_timeout, "robust-timeout", "Maximum time");
    c.Add(&dry_run, "dry-run", "If enabled, writes to the API are muted");
    // One duration and one flag are hidden, which lets the usage tests look for their absence as
    // well as their presence.
    c.Hide({"robust-timeout", "dry-run"});
    c.Sensitive({"api-token"});
  }

  // Parses `args` as the process's command line; the exit code when the store ended the process.
  std::optional<int> Run(std::vector<std::string> args, Error* error = nullptr) {
    c.CommandLine = std::move(args);
    try {
      Error e = c.Parse();
      // With an error pointer the caller judges the result; without one a failed Parse fails the
      // test. When the store exits, the pointer's target is left untouched.
      if (error)
        *error = e;
      else
        EXPECT_TRUE(e.ok()) << e.message();
      return std::nullopt;
    } catch (const Exited& x) {
      return x.code;
    }
  }
};

// Parsing with nothing to read leaves the variables at their starting values and records no
// source, not even for the options that have a default text.
TEST(ConfigTest, NoSourcesKeepsDefaults) {
  Store s;
  EXPECT_EQ(s.Run({}), std::nullopt);
  EXPECT_TRUE(s.c.Sources().empty());
  EXPECT_EQ(s.log_level, 4);
  EXPECT_EQ(s.aggr_uri.String(), "/run/a.sock,127.0.0.1:8034");
}

TEST(ConfigTest, PrecedenceAndSources) {
  TempDir dir;
  // The two files overlap in log-dir, where the first must win. The host id is a string because a
  // bare number would pass through the float text form.
  std::string first = dir.Write("first.conf", R"({"log-level": 3, "log-dir": "/first/",
      "host-id": "77", "unknown-key": 1})");
  std::string second = dir.Write("second.conf", R"({"log-dir": "/second/", "proxy-uri": "p2",
      "dry-run": true})");
  Store s(first + "," + second);
  // Each entry tests one rule: QN_LOG_LEVEL loses to the command line, QN_Robust_Timeout shows
  // that case is folded, abc is no number, QN_NO_SUCH_OPTION names nothing, QN_DRY_RUN has no '=',
  // and QNX_HOST_ID does not begin with QN_.
  s.env = {"QN_LOG_LEVEL=2",      "QN_Robust_Timeout=1m", "QN_HOST_ID=abc",
           "QN_NO_SUCH_OPTION=1", "QN_DRY_RUN",           "QNX_HOST_ID=5"};
  // Covers one and two dashes, and a value joined by '=' or given as the next argument.
  ASSERT_EQ(s.Run({"--log-level=6", "-api-token", "secret"}), std::nullopt);
  // Of these four only aggr-uri is still open, so it is the only one the late source can change.
  s.c.SetMultipleWithSource(
      kSourceApi,
      {{"log-level", "1"}, {"proxy-uri", "api"}, {"host-id", "9"}, {"aggr-uri", "api:1"}});

  // Reading the store afterwards keeps the record of sources (the configuration report uses it).
  ASSERT_NE(s.c.Lookup("log-level"), nullptr);
  s.c.VisitAll([](const OptionEntry&) {});
  s.c.Add(&s.dry_run, "late", "registered after parsing");

  EXPECT_EQ(s.log_level, 6);
  EXPECT_EQ(s.robust_timeout, 1min);
  EXPECT_EQ(s.host_id, 77u);  // QN_HOST_ID=abc failed and was skipped
  EXPECT_EQ(s.log_dir, "/first/");
  EXPECT_EQ(s.proxy_uri, "p2");
  EXPECT_TRUE(s.dry_run);
  EXPECT_EQ(s.aggr_uri.String(), "api:1");
  // An unknown name in a file is recorded, while the unknown QN_NO_SUCH_OPTION from the
  // environment is not: the file reader records such keys itself, whereas SetMultipleWithSource
  // records successes only.
  const std::map<std::string, std::string, std::less<>> want = {
      {"log-level", "cmdline"}, {"api-token", "cmdline"},   {"robust-timeout", "environ"},
      {"host-id", "cfgfile"},   {"log-dir", "cfgfile"},     {"proxy-uri", "cfgfile"},
      {"dry-run", "cfgfile"},   {"unknown-key", "cfgfile"}, {"aggr-uri", "api"},
  };
  EXPECT_EQ(s.c.Sources(), want);
}

TEST(ConfigTest, CommandLineDetails) {
  Store s;
  // Neither entry may have an effect: both options are already set by the command line, so the
  // text abc is not even converted.
  s.env = {"QN_PROXY_URI=from-env", "QN_LOG_LEVEL=abc"};
  // The default text still records the source; an empty text is set but keeps no source.
  ASSERT_EQ(s.Run({"--log-level=4", "--proxy-uri="}), std::nullopt);
  EXPECT_EQ(s.c.Source("log-level"), "cmdline");
  EXPECT_EQ(s.c.Source("proxy-uri"), "");
  EXPECT_EQ(s.proxy_uri, "");

  Store args;
  // This list must be ignored once Parse gets arguments of its own, which is why log_level is
  // still 4 below.
  args.c.CommandLine = {"--log-level=5"};
  ASSERT_TRUE(args.c.Parse({"--host-id=3", "rest"}).ok());
  EXPECT_EQ(args.c.Source("host-id"), "args");
  EXPECT_EQ(args.log_level, 4);
  // An argument that is not an option stays available through Args.
  EXPECT_EQ(args.c.Args(), std::vector<std::string>{"rest"});
}

TEST(ConfigTest, EnvironmentNames) {
  Store s;
  // Log_Level and LOG_LEVEL both become log-level, and the later 7 wins. QN_X has no '=', XQN_Y
  // does not start with the prefix, and qn_lower fails because the prefix is compared with its
  // case. QN_=e passes with an empty name, which the option set is left to turn down later.
  auto m = s.c.Normalize({"QN_Log_Level=6", "QN_API_TOKEN=a=b", "QN_LOG_LEVEL=7", "QN_X", "XQN_Y=1",
                          "qn_lower=1", "QN_=e"});
  EXPECT_EQ(
      m, (std::map<std::string, std::string>{{"log-level", "7"}, {"api-token", "a=b"}, {"", "e"}}));

  Store bad;
  // With this prefix the entry below would look like a log level of 6, so the refusal has to come
  // before anything is applied.
  bad.c.EnvPrefix = "Q=N";
  bad.env = {"Q=N_LOG_LEVEL=6"};
  Error e;
  bad.Run({"--log-level=5"}, &e);
  EXPECT_EQ(e.message(), "invalid character in environment prefix: '='");
  EXPECT_EQ(bad.log_level, 4);  // nothing was parsed
}

TEST(ConfigTest, ConfigurationFiles) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string text;  // file content; "<dir>" makes a directory
    // True passes the path through --config-file, false makes it the default; the two missing
    // cases differ in nothing else.
    bool explicit_path;
    std::string error;  // "" for success; a leading "*" matches the end only
    std::string aggr;   // the aggr-uri after success
  };
  // The two uint cases differ only in quotes: a bare 1234567 is turned into float text and
  // refused, while the string is taken as it stands. The array and object cases send a nested
  // value to a list option to make its text form visible.
  const std::vector<Case> cases = {
      {"missing-default", "<missing>", false, "", "/run/a.sock,127.0.0.1:8034"},
      {"missing-explicit", "<missing>", true, "*: No such file or directory", ""},
      {"directory", "<dir>", true, "", "/run/a.sock,127.0.0.1:8034"},
      {"empty", "", false,
       "*: invalid JSON at line 1, column 1: unexpected end of input, expected '[', '{', or a "
       "literal",
       ""},
      {"malformed", "{\"host-id\":\n ", false,
       "*: invalid JSON at line 2, column 2: unexpected end of input, expected '[', '{', or a "
       "literal",
       ""},
      {"not-object", "[1, 2]", false, "*: the configuration is not a JSON object", ""},
      {"number-for-uint", R"({"host-id": 1234567})", false,
       "*: invalid value for option host-id: expected a 64-bit unsigned integer", ""},
      {"out-of-range", R"({"log-level": "99999999999999999999"})", false,
       "*: invalid value for option log-level: out of range", ""},
      {"string-for-uint", R"({"host-id": "1234567"})", false, "", "/run/a.sock,127.0.0.1:8034"},
      {"array", R"({"aggr-uri": ["a", 5, null, true, [1.5e6]]})", false, "",
       "[a 5 <nil> true [1.5e+06]]"},
      {"object", R"({"aggr-uri": {"b": 1, "a": "x"}})", false, "", "map[a:x b:1]"},
      {"list", R"({"aggr-uri": "a,b"})", false, "", "a,b"},
      {"empty-list", R"({"aggr-uri": ","})", false,
       "*: invalid value for option aggr-uri: expected a non-empty comma-separated list", ""},
      {"fifo", "<fifo>", true, "*: not a regular file", ""},
  };
  for (const auto& c : cases) {
    std::string path = dir.Path(c.name);
    if (c.text == "<dir>") {
      std::filesystem::create_directory(path);
    } else if (c.text == "<fifo>") {
      // Nobody opens the other end of this FIFO, so a blocking open for reading would hang the
      // test.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (c.text != "<missing>") {
      dir.Write(c.name, c.text);
    }
    Store s(c.explicit_path ? "" : path);
    Error e;
    std::vector<std::string> args;
    if (c.explicit_path) args = {"--config-file", path};
    s.Run(args, &e);
    if (c.error.empty()) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.message();
      // Shows whether the file reached the option: a file that is skipped or sets something else
      // leaves the default list in place.
      EXPECT_EQ(s.aggr_uri.String(), c.aggr) << c.name;
    } else if (c.error[0] == '*') {
      ASSERT_FALSE(e.ok()) << c.name;
      // The part behind "*" is compared with the end only, because the message begins with a path
      // that differs from run to run.
      EXPECT_TRUE(e.message().ends_with(c.error.substr(1))) << c.name << ": " << e.message();
      // A failure to open puts "open " before the path; the other errors start with the path
      // itself.
      EXPECT_TRUE(e.message().starts_with(path) || e.message().starts_with("open " + path))
          << c.name << ": " << e.message();
    } else {
      EXPECT_EQ(e.message(), c.error) << c.name;
    }
  }
}

// Hostile files: the error names the file and the position or option, never the text (a token
// with a stray byte must not reach the log); devices and oversized or deeply nested files are
// refused without reading them whole.
TEST(ConfigTest, HostileFilesAreRefusedWithoutQuotingThem) {
  TempDir dir;
  const std::string token = "SECRETTOKEN";
  struct Case {
    std::string name;
    std::string text;  // file content, or an existing path after "@"
    std::string error;
  };
  // The columns can be counted: the text up to the token's opening quote is 15 characters and the
  // token 11, so the next byte is in column 27. The control byte is reported there. Without the
  // closing quote, column 27 holds the brace and the input ends at 28. The byte C3 in column 27
  // needs a continuation byte, and the quote in column 28 is none. The deep file has 3145728
  // bytes, below the size limit, so the depth limit has to stop it.
  const std::vector<Case> cases = {
      {"control byte", R"({"api-token": ")" + token + "\x01\"}",
       "invalid JSON at line 1, column 27: control character in a string"},
      {"missing quote", R"({"api-token": ")" + token + "}",
       "invalid JSON at line 1, column 28: missing closing quote"},
      {"invalid UTF-8", R"({"api-token": ")" + token + "\xc3\"}",
       "invalid JSON at line 1, column 28: invalid UTF-8 in a string"},
      {"secret as a number", R"({"log-level": ")" + token + "\"}",
       "invalid value for option log-level: expected a 64-bit integer"},
      {"secret as a duration", R"({"robust-timeout": ")" + token + "\"}",
       "invalid value for option robust-timeout: expected a duration such as 1m30s"},
      {"too large", std::string(20 << 20, '['), "larger than 4194304 bytes"},
      {"too deep", std::string(3 << 20, '['),
       "invalid JSON at line 1, column 65: nested deeper than 64 levels"},
      {"zero device", "@/dev/zero", "not a regular file"},
      {"null device", "@/dev/null", "not a regular file"},
  };
  for (const Case& c : cases) {
    // Cases with text reuse one file name, each write replacing the text before it.
    std::string path = c.text.starts_with("@") ? c.text.substr(1) : dir.Write("c.conf", c.text);
    Store s(path);
    Error e;
    s.Run({}, &e);
    // The whole message is compared, so text added to it from the file would fail here even if it
    // were not the token.
    EXPECT_EQ(e.message(), path + ": " + c.error) << c.name;
    EXPECT_EQ(e.message().find(token), std::string::npos) << c.name;
    EXPECT_EQ(s.api_token, "") << c.name;
  }
}

TEST(ConfigTest, EmptyPieceOfAnExplicitListFails) {
  TempDir dir;
  std::string good = dir.Write("good.conf", R"({"log-level": 5})");
  Store s;
  // The trailing comma adds an empty second path. The list comes from the environment and so
  // counts as set, which makes the failed open an error. The first file has been applied by then.
  s.env = {"QN_CONFIG_FILE=" + good + ","};
  Error e;
  s.Run({}, &e);
  EXPECT_EQ(e.message(), "open : No such file or directory");
  EXPECT_EQ(s.log_level, 5);  // values set before the error stay
}

// Answers for the path "/qn/" alone and gives an empty page for others. The second argument is
// ignored, so each request for that path gets the same page.
class FakeStore : public ParameterStoreClient {
 public:
  Result<std::optional<ParameterPage>> GetParametersByPath(const std::string& path,
                                                           const std::string&) override {
    if (path != "/qn/") return std::optional<ParameterPage>(ParameterPage{});
    ParameterPage page;
    // One parameter per outcome: log-level is open and gets set, log-dir is already taken by the
    // file, host-id does not convert, and proxy-uri is taken by the environment.
    page.parameters = {Parameter{"/qn/log-level", "2"}, Parameter{"/qn/log-dir", "/ps/"},
                       Parameter{"/qn/host-id", "x"}, Parameter{"/qn/proxy-uri", "ps"}};
    return std::optional<ParameterPage>(page);
  }
};

TEST(ConfigTest, ParameterStore) {
  TempDir dir;
  std::string file = dir.Write("c.conf", R"({"log-dir": "/file/"})");
  Store s(file);
  // The prefix itself arrives through the environment, which shows that it is looked at after that
  // source. It has no slash at its end, yet the fake store is asked for "/qn/".
  s.env = {"QN_PARAMETER_STORE_PREFIX=/qn", "QN_PROXY_URI=env"};
  s.c.MakeParameterStoreClient = []() -> Result<std::unique_ptr<ParameterStoreClient>> {
    return std::unique_ptr<ParameterStoreClient>(std::make_unique<FakeStore>());
  };
  ASSERT_EQ(s.Run({}), std::nullopt);
  EXPECT_EQ(s.log_level, 2);
  EXPECT_EQ(s.c.Source("log-level"), "awsps");
  EXPECT_EQ(s.log_dir, "/file/");
  EXPECT_EQ(s.proxy_uri, "env");
  EXPECT_EQ(s.host_id, 0u);  // a failed conversion is skipped
  EXPECT_EQ(s.c.Source("host-id"), "");

  // Without a way to reach the store, a configured prefix fails rather than being skipped.
  Store none;
  Error e;
  // This Store keeps the constructor's default hook, which returns an error.
  none.Run({"--parameter-store-prefix=/qn"}, &e);
  EXPECT_EQ(e.message(), "Failed to create ssm client");
}

TEST(ConfigTest, VersionExitsBeforeOtherSources) {
  TempDir dir;
  // Reading this file would give an error and no exit code, so an exit with 0 proves that it was
  // not opened for parsing.
  std::string file = dir.Write("c.conf", "not json");
  for (auto [arg, want] : std::vector<std::pair<std::string, std::string>>{
           {"--version", "qn-test version 1.2.3\n"},
           {"-build-version", "# Built today g++ abc123\n"}}) {
    Store s(file);
    s.env = {"QN_LOG_LEVEL=2"};
    EXPECT_EQ(s.Run({arg}), 0) << arg;
    EXPECT_EQ(s.out.str(), want);
    // The value 2 from env must not have arrived, since version is answered before the
    // environment.
    EXPECT_EQ(s.log_level, 4);
  }
}

// Options appear in name order. The upper part shows the default texts and the lower part the
// current values, so log-level is 4 above and 6 below. The text of aggr-uri is longer than 30
// characters, which moves its help to a line of its own.
constexpr char kUsage[] =
    "qn-test is a test agent\n"
    "\n"
    "  -aggr-uri=\"/run/a.sock,127.0.0.1:8034\"\n"
    "                               The URI of the aggregator\n"
    "  -api-token=\"\"                The token to use for API communications\n"
    "  -config-file=\"\"              Read configuration from this array of files\n"
    "  -help=\"false\"                Show this usage message\n"
    "  -help-json=\"false\"           Show this usage message as JSON\n"
    "  -host-id=\"0\"                 Perform work related to this host ID\n"
    "  -log-dir=\"/var/log/quenlo/\"  Directory of the log\n"
    "  -log-level=\"4\"               Logging level\n"
    "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
    "  -proxy-uri=\"\"                The URI for a http, https or socks5 proxy\n"
    "  -version=\"false\"             Show version and exit\n"
    "\n"
    "  Flag                         Current value\n"
    "--------------------------------------------\n"
    "  -aggr-uri                    \"/run/a.sock,127.0.0.1:8034\"\n"
    "  -api-token                   \"<sensitive>\"\n"
    "  -config-file                 \"\"\n"
    "  -help                        \"true\"\n"
    "  -help-json                   \"false\"\n"
    "  -host-id                     \"12\"\n"
    "  -log-dir                     \"/var/log/quenlo/\"\n"
    "  -log-level                   \"6\"\n"
    "  -parameter-store-prefix      \"\"\n"
    "  -proxy-uri                   \"a\\\"b\\n\"\n"
    "  -version                     \"false\"\n";

TEST(ConfigTest, HelpAfterAllSources) {
  Store s;
  // The quote and the line end in the proxy text must come out escaped, so that one value cannot
  // spread over two lines of the table.
  s.env = {"QN_HOST_ID=12", "QN_API_TOKEN=hunter2", "QN_PROXY_URI=a\"b\n"};
  // The test passes -h, but the expected text shows help as "true": the two names share one
  // variable, and h is hidden.
  EXPECT_EQ(s.Run({"-h", "--log-level=6"}), 0);
  EXPECT_EQ(s.out.str(), kUsage);
  EXPECT_EQ(s.out.str().find("hunter2"), std::string::npos);
}

TEST(ConfigTest, UsageColumnsAndHidden) {
  Store s;
  std::string a30 = std::string(24, 'a');  // "  -" + 24 + "=\"\"" = 30 characters
  std::string a31 = std::string(25, 'b');  // 31 characters
  std::string quoted;
  s.c.Add(&quoted, a30, "thirty");
  s.c.Add(&quoted, a31, "thirty-one");
  std::string with_quote = "say \"hi\"\n";
  s.c.Add(&with_quote, "q", "quoted default");
  quoted = "";
  s.c.Usage(true);
  std::string out = s.out.str();
  EXPECT_NE(out.find("  -" + a30 + "=\"\" thirty\n"), std::string::npos) << out;
  // The 31 blanks are the 30 of the column and the one that stands before each help text.
  EXPECT_NE(out.find("  -" + a31 + "=\"\"\n" + std::string(31, ' ') + "thirty-one\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  -q=\"say \\\"hi\\\"\\n\""), std::string::npos) << out;
  // Hidden options appear when asked for, in both sections.
  EXPECT_NE(out.find("  -dry-run=\"false\""), std::string::npos);
  // The name is padded to 27 characters and one blank follows, so 27 blanks stand between h and
  // its value.
  EXPECT_NE(out.find("  -h                           \"false\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  -build-version="), std::string::npos);
}

TEST(ConfigTest, Json) {
  Store s;
  s.c.Synopsis = "a <b> & c\xE2\x80\xA8";
  EXPECT_EQ(s.Run({"--help-json"}), 0);
  std::string one_line = s.out.str();
  // The single line end is the one added after the document.
  EXPECT_EQ(std::count(one_line.begin(), one_line.end(), '\n'), 1);
  EXPECT_TRUE(one_line.starts_with(
      R"({"name":"qn-test","version":"1.2.3","synopsis":"a <b> & c\u2028",)"
      R"("buildVersion":"# Built today g++ abc123","options":[{"name":"aggr-uri",)"
      R"("description":"The URI of the aggregator","default":"/run/a.sock,127.0.0.1:8034"},)"))
      << one_line;
  EXPECT_EQ(one_line.find("scope"), std::string::npos);
  EXPECT_EQ(one_line.find("dry-run"), std::string::npos);

  auto full = s.c.MarshalJSON();
  ASSERT_TRUE(full.ok());
  // Parsed as ordered_json so that dump gives the members back in the order in which they were
  // written, which the comparison below depends on.
  auto doc = nlohmann::ordered_json::parse(*full);
  // Eight options of the Store and seven built-in ones, hidden ones included. In name order
  // dry-run follows aggr-uri, api-token, build-version and config-file, which gives it index 4.
  ASSERT_EQ(doc["options"].size(), 15u);
  EXPECT_EQ(doc["options"][4].dump(),
            R"({"name":"dry-run","description":"If enabled, writes to the API are muted",)"
            R"("default":"false","scope":"hidden"})");
  EXPECT_EQ(doc["options"][0]["scope"], "public");

  // An empty synopsis is left out altogether, so buildVersion directly follows version in the
  // expected text.
  s.c.Synopsis = "";
  std::ostringstream indented;
  s.c.Stdout = [&indented](std::string_view s) { indented << s; };
  s.c.UsageJSON(false, true);
  EXPECT_TRUE(indented.str().starts_with(
      "{\n  \"name\": \"qn-test\",\n  \"version\": \"1.2.3\",\n  \"buildVersion\""))
      << indented.str();
  EXPECT_TRUE(indented.str().ends_with("    }\n  ]\n}\n"));
}

TEST(ConfigTest, AddMultipleAndSetMultiple) {
  Store s;
  int64_t a = 1;
  std::string b = "x";
  // The two records hold pointers of different types, and each is converted to a VarPtr on the way
  // in.
  s.c.AddMultiple({{"m-a", {.Usage = "a", .VarPtr = &a, .Hidden = true}},
                   {"m-b", {.Usage = "b", .VarPtr = &b, .Sensitive = true}}});
  EXPECT_TRUE(s.c.IsHidden("m-a"));
  EXPECT_FALSE(s.c.IsHidden("m-b"));
  EXPECT_TRUE(s.c.IsSensitive("m-b"));
  ASSERT_NE(s.c.Lookup("m-a"), nullptr);
  EXPECT_EQ(s.c.Lookup("m-a")->default_value, "1");

  // Set marks the option as set, so the 6 in the next call is passed over and a stays 5.
  ASSERT_TRUE(s.c.Set("m-a", "5").ok());
  // Neither the unknown name nor the negative number for an unsigned option stops the call; the
  // valid m-b is still applied.
  s.c.SetMultiple({{"m-a", "6"}, {"m-b", "y"}, {"nope", "1"}, {"host-id", "-1"}});
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, "y");
  EXPECT_EQ(s.host_id, 0u);
  // SetMultiple passes an empty source name, so the changed option reads as if no source had set
  // it.
  EXPECT_EQ(s.c.Source("m-b"), "");
}

TEST(ConfigTest, CurrentConfigReportsEveryOptionWithItsSource) {
  Store s;
  s.env = {"QN_PROXY_URI=http://127.0.0.1:3128"};
  // log-level set to its default text still counts as set on the command line.
  ASSERT_EQ(s.Run({"--log-level=4", "--api-token=tok", "--aggr-uri=/a,/b"}), std::nullopt);
  // Arrives after parsing: log-dir is still open and takes the value, log-level is not.
  s.c.SetMultipleWithSource(kSourceApi, {{"log-dir", "/api/"}, {"log-level", "1"}});

  CurrentOptions got = s.c.CurrentConfig();
  struct Want {
    std::string name, value, source;
    bool sensitive;
  };
  // The token is expected in plain text together with its mark, because the report does not mask
  // values as the usage text does.
  for (const Want& w : std::vector<Want>{
           {"log-level", "4", "cmdline", false},
           {"api-token", "tok", "cmdline", true},
           {"aggr-uri", "/a,/b", "cmdline", false},
           {"proxy-uri", "http://127.0.0.1:3128", "environ", false},
           {"log-dir", "/api/", "api", false},
           {"host-id", "0", "", false},          // default only
           {"robust-timeout", "5s", "", false},  // hidden options are listed too
           {"dry-run", "false", "", false},
       }) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(got.contains(w.name));
    EXPECT_EQ(got[w.name].Value, w.value);
    EXPECT_EQ(got[w.name].Source, w.source);
    EXPECT_EQ(got[w.name].Sensitive, w.sensitive);
  }
  size_t registered = 0;
  s.c.VisitAll([&](const OptionEntry&) { ++registered; });
  // Equal counts show that the report neither leaves out an option nor invents one; the table
  // above checks just some of them by name.
  EXPECT_EQ(got.size(), registered);
  // Building the report leaves the record of sources as it was.
  EXPECT_EQ(s.c.Source("log-dir"), "api");
  // A second report must give the same source, which would fail if building one went through Init.
  EXPECT_EQ(s.c.CurrentConfig()["api-token"].Source, "cmdline");
}

}  // namespace
}  // namespace qn::config
