// Runs the real qn-os-metrics binary and checks what it prints and how it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "api-sink/sink.h"

namespace {

// Runs the agent binary as a child process and checks its exit code, its output and its error
// text. A test writes the configuration files it needs into its own directory, builds an
// environment with Env and hands it to RunAgent, which collects both streams until the agent ends
// or is killed. Errors are compared through Escape and FatalLine; where regex_match is used, the
// fatal line must be all of standard error. The tests expect code 3 for a missing token, 7 for a
// failed configuration fetch and 1 for other refused options.
constexpr char kToken[] = "tok-SECRET-4711";

struct Outcome {
  // Holds the exit code, or 128 plus the signal number: 137 after SIGKILL. It is 127 when the
  // binary could not be executed and stays -1 when the pipes could not be made.
  int code = -1;
  std::string out;
  std::string err;
  uint64_t peak_rss = 0;  // bytes
};

std::string Binary() {
  const char* dir = std::getenv("QN_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/bin/qn-os-metrics";
}

// Runs the agent with `args` and exactly the environment `env`; kills it after 10 seconds.
Outcome RunAgent(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv_s = {Binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // execve wants pointers to non-const characters, so the strings are copied; the copies have to
  // outlive the call.
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // All strings and pointer arrays are built before the fork, so the child only makes system calls
  // and does not touch the heap, whose locks another thread might have held.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and the stdio buffers inherited from the test process, which
    // exit would run and flush a second time.
    _exit(127);
  }
  // While the parent held a write end, its own reads would never reach end of file and each run
  // would last until the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome o;
  // Both pipes are drained in one loop: an agent that fills one pipe blocks, and would hang if the
  // parent were waiting on the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    // The 200 ms limit brings control back to the deadline check even when the agent prints
    // nothing.
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe with nothing left to read may report POLLHUP without POLLIN; the read then
      // returns 0 and the pipe is retired.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, and the clean-up after the loop skips them, so no
        // descriptor is closed twice.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  // A pipe still open here means that the deadline passed; without the kill, wait4 could block on
  // an agent that keeps running.
  if (open_fds > 0) kill(pid, SIGKILL);
  rusage usage{};
  // wait4 also gives the resource usage of this one child. Linux counts ru_maxrss in units of 1024
  // bytes, hence the factor below.
  wait4(pid, &status, 0, &usage);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.peak_rss = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  return o;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a
    // constant.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qn-cli-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    // An empty object is valid configuration that sets no option, so a test that names no file of
    // its own starts from the defaults.
    empty_conf_ = Write("empty.conf", "{}");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An existing file of the same name is overwritten, which lets a loop reuse one name for its
  // cases.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // The environment of every run: no QN_ variables of the caller, and configuration files
  // under the test's own directory so that /etc is never read.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    // The metadata addresses lead to a loopback port, so that a run does not depend on the cloud
    // the machine may be in. Entries of `extra` come last: a test that passes its own
    // QN_CONFIG_FILE leaves two in the list and counts on the later one winning.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QN_CONFIG_FILE=" + empty_conf_,
                                    "AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:1",
                                    "GCE_METADATA_HOST=127.0.0.1:1"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::string dir_;
  std::string empty_conf_;
};

// One log line: date, time, the level word and the process id.
std::regex FatalLine(const std::string& text) {
  // `text` is used as a regular expression, so callers pass literal text through Escape first and
  // may append a pattern such as ".+" for a part that varies.
  return std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[\d+\] )" + text + "\n");
}

std::string Escape(const std::string& s) {
  // In the replacement, $& stands for the matched character, so each special one gets a backslash:
  // "a.conf" becomes "a\.conf". Without it a dot would match anything and a parenthesis would open
  // a group.
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST_F(CliTest, RequiredOptions) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  // The token is checked before the host id: with neither given, the message is about the token
  // and the code is 3, while a missing host id gives 1.
  const std::vector<Case> cases = {
      {"nothing", {}, 3, "api-token flag required."},
      {"host id only", {"--host-id=5"}, 3, "api-token flag required."},
      {"token only", {"--api-token", kToken}, 1, "host-id flag required."},
      {"no room for a program",
       {"--api-token", kToken, "--host-id=5", "--max-processes=0"},
       1,
       "Illegal value for --max-processes: 0 (must be at least 1)"},
  };
  for (const auto& c : cases) {
    Outcome o = RunAgent(c.args, Env());
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_TRUE(std::regex_match(o.err, FatalLine(Escape(c.line)))) << c.name << ": " << o.err;
    EXPECT_EQ(o.out, "") << c.name;
  }
  // With both, the checks pass and start-up goes on to fetch the configuration, here from a
  // loopback port where nothing listens.
  Outcome o = RunAgent(
      {"-api-token=" + std::string(kToken), "-host-id", "42", "--api-uri=http://127.0.0.1:1/api"},
      Env());
  EXPECT_EQ(o.code, 7);
  // The reason after the colon is left open, and regex_search allows other log lines around the
  // fatal one.
  EXPECT_TRUE(std::regex_search(o.err, FatalLine("failed to get config from the API: .*")))
      << o.err;
  EXPECT_EQ(o.err.find(kToken), std::string::npos);
}

TEST_F(CliTest, UsageTexts) {
  Outcome help = RunAgent({"--help", "--api-token", kToken}, Env());
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  const std::string& h = help.out;
  EXPECT_TRUE(h.starts_with("qn-os-metrics is ")) << h;
  // The leading line end and two spaces tie each text to the start of a row, so a mention inside a
  // description does not count.
  for (const std::string& line : std::vector<std::string>{
           "\n  -api-token=\"\"                The token to use for API communications\n",
           "\n  -aggr-uri=\"/var/run/quenlo/qn-aggregator/ipc.gob,127.0.0.1:8034\"\n" +
               std::string(31, ' ') + "The URI of the Quenlo qn-aggregator agent\n",
           "\n  -log-level=\"4\"               Logging level (DISABLED, FATAL, ... DEBUG)\n",
           "\n  -cloud-tags-interval=\"30m0s\" Synchronization time interval before triggering "
           "another tag fetching\n",
           "\n\n  Flag                         Current value\n" + std::string(44, '-') + "\n",
           "\n  -api-token                   \"<sensitive>\"\n",
           "\n  -help                        \"true\"\n",
       }) {
    EXPECT_NE(h.find(line), std::string::npos) << line;
  }
  // "-h" is tried with "=" and with a space after it, because the bare letter would also match the
  // visible -help and -host-id.
  for (const std::string& hidden :
       std::vector<std::string>{"-dry-run", "-h=", "-h ", "-help-secret", "-build-version",
                                "-robust-rate", "-count-file-descriptors"}) {
    EXPECT_EQ(h.find("  " + hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(h.find(kToken), std::string::npos);

  Outcome secret = RunAgent({"--help-secret"}, Env());
  EXPECT_EQ(secret.code, 0);
  EXPECT_NE(secret.out.find("\n  -dry-run="), std::string::npos);
  EXPECT_NE(secret.out.find("\n  -h                           \"false\"\n"), std::string::npos);
  // Counts the line ends from the dashed line to the end of the text and takes off the one of the
  // dashed line itself: 37 line ends make 36 rows.
  auto rows = [](const std::string& text) {
    size_t dashes = text.find(std::string(44, '-'));
    return std::count(text.begin() + static_cast<long>(dashes), text.end(), '\n') - 1;
  };
  EXPECT_EQ(rows(h), 36);
  // The 17 rows more than in the plain help are the hidden options. The JSON form below lists 36
  // as well, so it leaves them out too.
  EXPECT_EQ(rows(secret.out), 53);

  Outcome json = RunAgent({"--help-json"}, Env());
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
  // ordered_json keeps the keys as they were printed; the plain json type sorts them, and the
  // checks of key order below would mean nothing.
  auto doc = nlohmann::ordered_json::parse(json.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "version", "synopsis", "buildVersion", "options"}));
  EXPECT_EQ(doc["name"], "qn-os-metrics");
  EXPECT_EQ(doc["version"], "1.8.284");
  ASSERT_EQ(doc["options"].size(), 36u);
  EXPECT_EQ(doc["options"][0].dump(),
            R"({"name":"aggr-bin-proto","description":"Use the binary protocol when sending to )"
            R"(qn-aggregator","default":"true"})");
}

TEST_F(CliTest, VersionAndLicense) {
  // Parsing this lone brace would be fatal, so code 0 and an empty standard error show that the
  // file played no part.
  std::string broken = Write("broken.conf", "{");
  // The version options end before the environment and the files are read.
  Outcome v = RunAgent({"--version"}, Env({"QN_CONFIG_FILE=" + broken}));
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "qn-os-metrics version 1.8.284\n");
  EXPECT_EQ(v.err, "");

  Outcome b = RunAgent({"-build-version"}, Env());
  EXPECT_EQ(b.code, 0);
  // The last field is either a full 40-digit hexadecimal hash or the word "unknown", so a build
  // without a known revision passes too.
  EXPECT_TRUE(std::regex_match(b.out, std::regex("# Built \\S+ \\S+ ([0-9a-f]{40}|unknown)\n")))
      << b.out;

  Outcome l = RunAgent({"--license"}, Env());
  EXPECT_EQ(l.code, 0);
  EXPECT_TRUE(l.out.starts_with("qn-os-metrics")) << l.out;
  for (const char* part : {"mbed TLS", "http-parser", "zlib", "nlohmann", "{fmt}"}) {
    EXPECT_NE(l.out.find(part), std::string::npos) << part;
  }
}

TEST_F(CliTest, SourcesCombineInOrder) {
  // The command line beats the environment, which beats the files, and of two files the one named
  // first wins. So log-level is 3 in the file, 2 in the environment and ends as 6 from the flag,
  // while lock-dir stays "/first-lock" and tags-sync-mode comes from the second file, the only one
  // to set it.
  std::string first = Write("first.conf", R"({"log-level": 3, "log-dir": "/first/",
      "proxy-uri": "http://127.0.0.1:3128", "max-processes": 7, "lock-dir": "/first-lock"})");
  std::string second =
      Write("second.conf", R"({"lock-dir": "/second-lock", "tags-sync-mode": "mirror"})");
  // Variable names match in any case, as QN_Log_Dir shows. A value that does not parse is passed
  // over, so max-processes keeps the 7 of the file, and an unknown QN_ name does not stop the
  // agent.
  Outcome o = RunAgent({"--log-level=6", "-h"},
                       Env({"QN_CONFIG_FILE=" + first + "," + second, "QN_LOG_LEVEL=2",
                            "QN_Log_Dir=/env/", "QN_MAX_PROCESSES=abc", "QN_NO_SUCH_OPTION=1"}));
  ASSERT_EQ(o.code, 0) << o.err;
  for (const std::string& row : std::vector<std::string>{
           "  -log-level                   \"6\"\n",
           "  -log-dir                     \"/env/\"\n",
           "  -proxy-uri                   \"http://127.0.0.1:3128\"\n",
           "  -max-processes               \"7\"\n",
           "  -lock-dir                    \"/first-lock\"\n",
           "  -tags-sync-mode              \"mirror\"\n",
       }) {
    EXPECT_NE(o.out.find(row), std::string::npos) << row;
  }
}

TEST_F(CliTest, BadInputEndsWithItsError) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string file;  // configuration file content; empty for none
    std::string line;  // the fatal line's text
  };
  // A bare JSON number is refused for host-id even though its digits would fit the type. An "@" at
  // the start of a line stands for the path of the case's file, which is known only once the loop
  // has written it.
  const std::vector<Case> cases = {
      {"unknown flag", {"--bogus"}, "", "flag provided but not defined: -bogus"},
      {"missing argument", {"--api-token"}, "", "flag needs an argument: -api-token"},
      {"bad syntax", {"---x"}, "", "bad flag syntax: ---x"},
      {"wrong type",
       {"--host-id=x1"},
       "",
       R"(invalid value "x1" for flag -host-id: strconv.ParseUint: parsing "x1": invalid syntax)"},
      {"bad choice",
       {"--count-file-descriptors=maybe"},
       "",
       R"(invalid value "maybe" for flag -count-file-descriptors: value not allowed)"},
      {"number for an unsigned option",
       {},
       R"({"host-id": 1234567})",
       "@: invalid value for option host-id: expected a 64-bit unsigned integer"},
      {"bad duration in a file",
       {},
       R"({"fault-interlude": "2x"})",
       "@: invalid value for option fault-interlude: expected a duration such as 1m30s"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = Env();
    std::string path = Write("case.conf", c.file);
    // Without file content the variable is not added, and the agent reads the empty configuration
    // from Env.
    if (!c.file.empty()) env.push_back("QN_CONFIG_FILE=" + path);
    std::string line = c.line.starts_with("@") ? path + c.line.substr(1) : c.line;
    Outcome o = RunAgent(c.args, env);
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_TRUE(std::regex_match(o.err, FatalLine(Escape(line)))) << c.name << ": " << o.err;
  }

  // The text breaks off where a value should follow. Only the path is checked exactly; the
  // parser's wording is left open.
  std::string malformed = Write("malformed.conf", "{\"host-id\": ");
  Outcome o = RunAgent({}, Env({"QN_CONFIG_FILE=" + malformed}));
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(std::regex_match(o.err, FatalLine(Escape(malformed) + ": .+"))) << o.err;

  std::string missing = dir_ + "/missing.conf";
  // The flag has to win over QN_CONFIG_FILE, which still names the empty configuration here.
  o = RunAgent({"--config-file", missing}, Env());
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(
      std::regex_match(o.err, FatalLine(Escape("open " + missing + ": No such file or directory"))))
      << o.err;
}

// Configuration files an attacker or a slip could leave: the fatal line names the file and the
// position or option, never the token next to the fault; devices, FIFOs and huge files end
// start-up at once instead of blocking it or exhausting memory.
TEST_F(CliTest, HostileConfigurationFilesEndClearly) {
  const std::string token = "SECRETTOKEN";
  std::string fifo = dir_ + "/fifo.conf";
  // Nothing ever opens the other end, so an agent that simply opened the FIFO for reading would
  // block until RunAgent kills it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string path;
    std::string line;  // after the path and ": "
  };
  // Columns count from 1. In the first case the text before the token takes 15 columns and the
  // token 11, so the control byte is at 27. In the second, 16 columns, the token and the brace put
  // the end of the text at 29. The 20 MB file is over the 4194304 byte limit and is refused for
  // its size; the 3 MB one is under it and reaches the parser, which stops at the 65th bracket.
  const std::vector<Case> cases = {
      {"control byte", Write("a.conf", R"({"api-token": ")" + token + "\x01\"}"),
       "invalid JSON at line 1, column 27: control character in a string"},
      {"missing quote", Write("b.conf", "{\n  \"api-token\": \"" + token + "}"),
       "invalid JSON at line 2, column 29: missing closing quote"},
      {"invalid UTF-8", Write("c.conf", R"({"api-token": ")" + token + "\xff\", \"host-id\": 1}"),
       "invalid JSON at line 1, column 27: invalid UTF-8 in a string"},
      {"fifo", fifo, "not a regular file"},
      {"zero device", "/dev/zero", "not a regular file"},
      {"20 MB of [", Write("d.conf", std::string(20 << 20, '[')), "larger than 4194304 bytes"},
      {"3 MB of [", Write("e.conf", std::string(3 << 20, '[')),
       "invalid JSON at line 1, column 65: nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    Outcome o = RunAgent({}, Env({"QN_CONFIG_FILE=" + c.path}));
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_TRUE(std::regex_match(o.err, FatalLine(Escape(c.path + ": " + c.line))))
        << c.name << ": " << o.err;
    EXPECT_EQ(o.err.find(token), std::string::npos) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
  }
}

// A token with a line end would add headers of its own to every request: refused at start-up,
// from any source, without showing it.
TEST_F(CliTest, TokenWithControlCharactersIsRefused) {
  const std::string line =
      "api-token holds a control character (such as a line end), which cannot be sent in an "
      "HTTP header";
  struct Case {
    std::vector<std::string> args, env;
  };
  // The cases cover the environment, the command line and a file. In the file, \t is a JSON escape
  // that becomes a tab only after parsing; a raw tab would already fail as a control character in
  // a string.
  for (const Case& c : std::vector<Case>{
           {{"--host-id=1"}, {"QN_API_TOKEN=SECRETTOKEN\r\nX-Injected: yes"}},
           {{"--host-id=1", "--api-token=SECRETTOKEN\x7f"}, {}},
           {{"--host-id=1"},
            {"QN_CONFIG_FILE=" + Write("t.conf", R"({"api-token": "SECRET\tTOKEN"})")}},
       }) {
    Outcome o = RunAgent(c.args, Env(c.env));
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_TRUE(std::regex_match(o.err, FatalLine(Escape(line)))) << o.err;
    // Only the first part of the token is searched for, because in the last case a tab splits the
    // word.
    EXPECT_EQ(o.err.find("SECRET"), std::string::npos);
    EXPECT_EQ(o.err.find("X-Injected"), std::string::npos);
  }
}

// The configuration fetch counts only 200 as success, and a huge or hostile answer fails it
// (code 7) without the agent growing with the answer.
TEST_F(CliTest, ConfigurationFetchFailures) {
  const std::string token = "fetch-token-2718";
  // The sink runs inside the test process and expects the same token that the agent is given, so
  // the failures come from the replies and not from a refused token.
  auto sink = qn::apisink::Server::Start({.token = token});
  ASSERT_TRUE(sink.ok()) << sink.error().message();
  struct Case {
    std::string name;
    qn::apisink::Reply reply;
    std::string text;
  };
  // The 201 carries a usable body and still has to fail. The 512 MB answer is one brace followed
  // by spaces, which a parser would go on skipping, so the size limit has to end it. In the last
  // case 15 columns and the 16 of the token put the control byte at column 32.
  const std::vector<Case> cases = {
      {"201 with a body",
       {.status = 201, .body = R"({"log-level": "6"})"},
       "HTTP Status Code: 201 Created"},
      {"204", {.status = 204}, "HTTP Status Code: 204 No Content"},
      {"512 MB answer",
       {.body = "{", .fill = " ", .fill_bytes = uint64_t{512} << 20},
       "answer larger than 4194304 bytes"},
      {"20 MB of [", {.fill = "[", .fill_bytes = 20 << 20}, "answer larger than 4194304 bytes"},
      {"3 MB of [",
       {.fill = "[", .fill_bytes = 3 << 20},
       "invalid JSON at line 1, column 65: nested deeper than 64 levels"},
      {"token in a broken answer",
       {.body = R"({"log-level": ")" + token + "\x01\"}"},
       "invalid JSON at line 1, column 32: control character in a string"},
  };
  for (const Case& c : cases) {
    (*sink)->PushReply(c.reply);
    // The lock directory is the test's own, so a run does not meet the lock of an agent installed
    // on the machine.
    Outcome o = RunAgent({"--host-id=7", "--api-token=" + token, "--log-type=stderr",
                          "--api-uri=" + (*sink)->BaseURL(), "--lock-dir=" + dir_},
                         Env());
    EXPECT_EQ(o.code, 7) << c.name << ": " << o.err;
    EXPECT_TRUE(
        std::regex_match(o.err, FatalLine(Escape("failed to get config from the API: " + c.text))))
        << c.name << ": " << o.err;
    EXPECT_EQ(o.err.find(token), std::string::npos) << c.name;
    // The limit of 160 MiB is less than a third of the largest answer, so an agent that kept the
    // whole answer in memory would exceed it.
    EXPECT_LT(o.peak_rss, uint64_t{160} << 20) << c.name;
  }
}

}  // namespace
